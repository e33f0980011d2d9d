#pragma once

// Helpers shared by the POSIX platform files of the launcher; never included by shared code.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error_codes.h"

namespace kestrovan::launcher {

// UTF-8 <-> wide text (UTF-32 wchar_t), without loss in either direction for what a POSIX
// program can be given: a byte that is not part of valid UTF-8 decodes to the lone surrogate
// U+DC80 + (byte - 0x80), which to_utf8 turns back into that byte, so that any argument or
// file name survives the round trip byte for byte. to_utf8 allocates once, so a secret
// converted with it leaves no partial copy in freed memory.
std::wstring from_utf8(const std::string& text);
std::string to_utf8(const std::wstring& text);
// Whether to_utf8 gives `text` its own bytes: false for any other lone surrogate and for
// values above U+10FFFF, which have no UTF-8 form (to_utf8 writes U+FFFD for them).
bool has_utf8_form(const std::wstring& text);

// The Win32 code for the same condition as an errno value (kErrorGenFailure when none fits).
ErrorCode error_from_errno(int error);

// The interactive user a root process acts for: the login user id of its session
// (/proc/self/loginuid, which sudo and su keep), when the process runs as root and that user
// is not root. Nothing otherwise (no login session, or root's own).
std::optional<uid_t> desktop_user_for_root();

// Who a spawned program runs as.
struct SpawnIdentity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// Looks up `uid` (or the account named `name` when uid is not given) in the user database and
// fills the identity, home directory, shell and name. Returns false when there is no such
// account.
struct AccountInfo {
    SpawnIdentity identity;
    std::string name;
    std::string home;
    std::string shell;
};
bool lookup_account(const std::string& name, AccountInfo& account);
bool lookup_account(uid_t uid, AccountInfo& account);

// A login session around a started program (PAM on the logon path). It is opened in a
// process of its own that outlives the program and closes the session once the program ended,
// as a login does; that process runs after fork in a single-threaded copy of the caller.
class ProgramSession {
  public:
    virtual ~ProgramSession() = default;
    // Opens the session and adds its variables to `environment` (replacing ones of the same
    // name). 0 or the Win32 code; on failure the program is not started.
    virtual ErrorCode open(std::vector<std::string>& environment) = 0;
    // Called once the program has ended, also when it could not be started.
    virtual void close() = 0;
};

struct SpawnPlan {
    // An absolute path, or with search_path a bare name (no "/"). Any other relative path is
    // refused with kErrorBadPathname: it would be resolved against a working directory.
    std::string program;
    // Look a bare name up like a shell, in the PATH of the program's environment (the
    // caller's when `environment` is absent), never in another.
    bool search_path = false;
    std::vector<std::string> arguments;    // argv, program name first
    std::optional<std::string> directory;  // working directory; unchanged when absent
    std::optional<std::vector<std::string>> environment;  // inherited when absent
    std::optional<SpawnIdentity> identity;                // the caller's identity when absent
    // Start from the system's defaults instead of the caller's: the resource limits of
    // process 1, nice 0, the normal scheduling policy, no I/O class and oom_score_adj 0 (each
    // where this process may set it); the session (pam_limits) may set its own after that.
    bool system_defaults = false;
    ProgramSession* session = nullptr;  // no session when null
};

// Starts the program detached: in a new process session, not a child of the caller (double
// fork, so nothing is left to wait for). The program gets descriptors 0-2 on /dev/null and no
// other, default signal handling, umask 022 (unless the session sets another), a fresh session
// keyring, and, with an identity, exactly that group list, group and user id. The session
// process that waits for the program holds what the session modules keep: it is not dumpable
// and its own core limit is 0 once the session is open (the program gets the session's
// limit back). Returns 0 once
// the program image is running, otherwise the Win32 code of the step that failed (the program
// path (kErrorBadPathname), the limits, the session, changing the identity, the working
// directory (kErrorDirectory), or the exec). Works also when the caller's descriptors 0-2 are
// closed.
ErrorCode spawn_detached(const SpawnPlan& plan);

// A clean environment for `account`, as a login shell starts with: HOME, USER, LOGNAME,
// SHELL and a standard PATH, plus the caller's variables named in `kept` (where set). Nothing
// else of the caller's environment is passed on.
std::vector<std::string> environment_for(const AccountInfo& account,
                                         const std::vector<std::string>& kept = {});

// Opens /dev/null on each of the descriptors 0-2 that is closed, so that no descriptor the
// process opens later takes the place of a standard stream. A closed standard input stays
// unreadable (/dev/null write-only: a read fails with ERROR_INVALID_HANDLE).
void open_missing_standard_streams();

// Sets NAME=value in `environment`, replacing an entry of the same name.
void set_variable(std::vector<std::string>& environment, const std::string& entry);

}  // namespace kestrovan::launcher
