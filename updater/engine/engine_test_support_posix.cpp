/*
 * Implements the test helpers with plain POSIX calls. Links report errno, host paths are the paths
 * themselves, and shell scripts run synchronously. runUnprivileged needs more: as root it finds or
 * creates the test account, lets the caller prepare files for it, and runs the body in a forked
 * child whose exit code carries the answer back.
 */
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "updater/engine/engine_test_support.h"

namespace kestrovan::updater::testing {

std::error_code createSymbolicLink(const std::filesystem::path& target,
                                   const std::filesystem::path& link, bool /*directory*/) {
    if (::symlink(target.c_str(), link.c_str()) != 0)
        return {errno, std::generic_category()};
    return {};
}

std::error_code createHardLink(const std::filesystem::path& target,
                               const std::filesystem::path& link) {
    if (::link(target.c_str(), link.c_str()) != 0)
        return {errno, std::generic_category()};
    return {};
}

std::string hostPathOf(const std::filesystem::path& path) {
    return path.string();
}

bool runHostShell(const std::string& script, const std::filesystem::path& /*marker*/) {
    // std::system returns only once the shell has ended, so the marker is not needed here.
    return std::system(script.c_str()) == 0;
}

void giveTree(const std::filesystem::path& root, const UnprivilegedAccount& account) {
    if (::geteuid() != 0)
        return;
    (void)::lchown(root.c_str(), account.uid, account.gid);
    // The iterator does not descend into linked directories by default, and an error ends the walk
    // quietly.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        (void)::lchown(it->path().c_str(), account.uid, account.gid);
    }
}

namespace {

constexpr const char* kTestAccount = "kestrovan-tester";

bool findOrCreateAccount(UnprivilegedAccount& account, std::string& reason) {
    const passwd* entry = ::getpwnam(kTestAccount);
    if (entry == nullptr) {
        const std::string command = std::string("useradd --system --no-create-home --shell ") +
                                    "/usr/sbin/nologin " + kTestAccount + " >/dev/null 2>&1";
        // The lookup is repeated after useradd, since the first one found no entry to read the ids
        // from.
        if (std::system(command.c_str()) != 0 || (entry = ::getpwnam(kTestAccount)) == nullptr) {
            reason = "cannot create the unprivileged account (useradd failed)";
            return false;
        }
    }
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    return true;
}

}  // namespace

bool runUnprivileged(const std::function<void(const UnprivilegedAccount&)>& prepare,
                     const std::function<bool()>& body, bool& result, std::string& reason) {
    if (::geteuid() != 0) {
        prepare(UnprivilegedAccount{::geteuid(), ::getegid()});
        result = body();
        return true;
    }
    UnprivilegedAccount account;
    if (!findOrCreateAccount(account, reason))
        return false;
    prepare(account);
    const pid_t child = ::fork();
    if (child < 0) {
        reason = "fork failed";
        return false;
    }
    if (child == 0) {
        // The groups go first: once setuid has given up root, the process may no longer change
        // them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0) {
            ::_exit(3);
        }
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    // A signal can interrupt the wait, which is then simply resumed.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) {
        reason = "cannot switch to the unprivileged account";
        return false;
    }
    // Exit code 0 means true. Code 1, or a child killed by a signal, counts as false.
    result = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return true;
}

}  // namespace kestrovan::updater::testing
