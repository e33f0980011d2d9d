// The final path of an open handle, for the two places of the updater that
// canonicalise a path (request validation and the engine).
#pragma once

#include <windows.h>

#include <string>

namespace kestrovan::updater {

// GetFinalPathNameByHandleW(`handle`, `flags`) into a buffer as long as the
// name needs; `out` receives the result as the call gives it (with its
// "\\?\" prefix). Returns false with the Windows error code in `error`.
bool finalPathOfHandle(HANDLE handle, DWORD flags, std::wstring& out, DWORD& error);

}  // namespace kestrovan::updater
