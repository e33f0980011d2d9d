#pragma once

#include <string>

#include "command_line.h"
#include "error_codes.h"
#include "launch_request.h"

namespace kestrovan::launcher {

// Asks the desktop shell of the logged-on user to start `file` with the command-line
// `parameters` (built with join_arguments). The program runs with the shell's rights, not
// the caller's. Returns as soon as the shell accepted the request, without waiting for the
// program: S_OK (0) or the failing HRESULT (E_FAIL when there is no desktop window). On
// Windows the calling thread must be in a COM apartment.
ShellResult shell_execute_from_desktop(const std::wstring& file, const std::wstring& parameters);

// What the desktop shell runs `file` as, decided on what the name resolves to. Windows: a full
// path, or one with an extension of PATHEXT added, that exists; a shortcut (".lnk") by its
// target; kBatch for ".bat" and ".cmd", kProgram for ".exe" and ".com". A relative name (the
// shell resolves it in its own directory and search path), a file that is not found, a
// shortcut that cannot be read or carries arguments of its own, candidates of different kinds,
// and any other extension give kUnknown. POSIX runs no command interpreter for a name: a full
// path has the kind by its name (program_kind_by_name), which shell_execute_from_desktop
// splits by; a bare name, searched in the PATH, is kUnknown as on Windows.
ProgramKind shell_program_kind(const std::wstring& file);

// Whether `path` is a full path, one that names the same file from any working directory:
// POSIX: it begins with "/". Windows: a drive letter, a colon and a separator, or two
// separators (UNC and device paths).
bool is_full_path(const std::wstring& path);

// Whether text of a launch request reaches the started program exactly as given: always on
// Windows, where it stays UTF-16; on POSIX, where it becomes UTF-8 bytes, only text without a
// lone surrogate (which has no UTF-8 form).
bool request_text_passes_unchanged(const std::wstring& text);

// Whether launch_with_logon can start a program at all in this process: always on Windows
// (the secondary logon service changes the identity); on POSIX only as root.
bool logon_available();

// Starts the broker copy of the launcher, `file` being its absolute path. Windows starts it
// through the desktop shell (shell_execute_from_desktop), so that it runs unelevated; where
// changing the identity needs the caller's rights (POSIX), it keeps them. Same results as
// shell_execute_from_desktop.
ShellResult start_broker(const std::wstring& file, const std::wstring& parameters);

// Starts `request.application` with `request.arguments` under the local account
// `request.user_name`, authenticated with `request.password`, in `request.current_directory`,
// without waiting for it. Returns 0 or the Win32 error code (never 0 on failure); before any
// logon, what refuse_launch_request finds (a relative application or working directory, text
// that cannot pass unchanged), and ERROR_BAD_ARGUMENTS for a batch file with an argument that
// cmd.exe would interpret (join_batch_arguments). POSIX without root: ERROR_PRIVILEGE_NOT_HELD
// before anything is checked. Every
// character of `request.password` is zero afterwards, on every path.
ErrorCode launch_with_logon(LaunchRequest& request);

}  // namespace kestrovan::launcher
