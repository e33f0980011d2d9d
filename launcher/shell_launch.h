#pragma once

#include <string>

#include "error_codes.h"
#include "launch_request.h"

namespace kestrovan::launcher {

// Asks the desktop shell of the logged-on user to start `file` with the command-line
// `parameters` (built with join_arguments). The program runs with the shell's rights, not
// the caller's. Returns as soon as the shell accepted the request, without waiting for the
// program: S_OK (0) or the failing HRESULT (E_FAIL when there is no desktop window). On
// Windows the calling thread must be in a COM apartment.
ShellResult shell_execute_from_desktop(const std::wstring& file, const std::wstring& parameters);

// Starts the broker copy of the launcher, `file` being its absolute path. Windows starts it
// through the desktop shell (shell_execute_from_desktop), so that it runs unelevated; where
// changing the identity needs the caller's rights (POSIX), it keeps them. Same results as
// shell_execute_from_desktop.
ShellResult start_broker(const std::wstring& file, const std::wstring& parameters);

// Starts `request.application` with `request.arguments` under the local account
// `request.user_name`, authenticated with `request.password`, in `request.current_directory`,
// without waiting for it. Returns 0 or the Win32 error code (never 0 on failure);
// ERROR_BAD_ARGUMENTS, before any logon, for a batch file with an argument that cmd.exe would
// interpret (join_batch_arguments). Every
// character of `request.password` is zero afterwards, on every path.
ErrorCode launch_with_logon(LaunchRequest& request);

}  // namespace kestrovan::launcher
