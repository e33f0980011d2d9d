#pragma once

// Windows-only: the COM sequence behind shell_execute_from_desktop, taking the shell-window
// collection as a parameter so that a test can stand in for a missing desktop.

#include <windows.h>
#include <exdisp.h>

#include <string>

namespace kestrovan::launcher {

// Runs the sequence from FindWindowSW on: desktop window, its top-level browser, the active
// shell view, the view's background dispatch object, its Application object as
// IShellDispatch2, and ShellExecute. Returns the first failing HRESULT, E_FAIL when
// FindWindowSW finds no desktop window, or the result of ShellExecute.
HRESULT shell_execute_through(IShellWindows* windows, const std::wstring& file,
                              const std::wstring& parameters);

}  // namespace kestrovan::launcher
