#pragma once

// Helpers shared by the POSIX platform files of the launcher; never included by shared code.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "error_codes.h"

namespace kestrovan::launcher {

// UTF-8 <-> wide text (UTF-32 wchar_t). Invalid sequences decode to U+FFFD. to_utf8 allocates
// once, so a secret converted with it leaves no partial copy in freed memory.
std::wstring from_utf8(const std::string& text);
std::string to_utf8(const std::wstring& text);

// The Win32 code for the same condition as an errno value (kErrorGenFailure when none fits).
ErrorCode error_from_errno(int error);

// The interactive user a root process acts for: the login user id of its session
// (/proc/self/loginuid, which sudo and su keep), when the process runs as root and that user
// is not root. Nothing otherwise, and then the process acts as itself.
std::optional<uid_t> desktop_user_for_root();

// The user whose processes may talk to this one over the request socket, besides root: the
// desktop user a root process acts for, otherwise the process's own effective user.
uid_t own_account_uid();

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

struct SpawnPlan {
    std::string program;
    bool search_path = false;              // look `program` up in PATH like a shell
    std::vector<std::string> arguments;    // argv, program name first
    std::optional<std::string> directory;  // working directory; unchanged when absent
    std::optional<std::vector<std::string>> environment;  // inherited when absent
    std::optional<SpawnIdentity> identity;                // the caller's identity when absent
};

// Starts the program detached: in a new session, its standard streams on /dev/null, not a
// child of the caller (double fork, so nothing is left to wait for). Returns 0 once the
// program image is running, otherwise the Win32 code of the step that failed (changing the
// identity, the working directory (kErrorDirectory), or the exec).
ErrorCode spawn_detached(const SpawnPlan& plan);

// The environment of the calling process with HOME, USER, LOGNAME and SHELL set for `account`.
std::vector<std::string> environment_for(const AccountInfo& account, bool inherit);

}  // namespace kestrovan::launcher
