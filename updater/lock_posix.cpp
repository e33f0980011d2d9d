#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>

#include "updater/lock.h"
#include "updater/engine/rooted_directory.h"
#include "updater/engine/trust_rule_posix.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace {

int openNoFollow(int directory, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = openat(directory, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The lock file `fileName` in the held state directory, created for the
// effective user alone (0600): anyone who could open it could hold the lock
// and keep every updater away. An existing entry must be a regular file with
// one name that meets the rule; one of the effective user's own is made
// private again should its mode have changed.
int openLockFileIn(int directory, const std::string& fileName) {
    const int fd =
        openNoFollow(directory, fileName.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0)
        return -1;
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1 ||
        trustOfDescriptor(fd, TrustScope::Acted) != TrustProblem::None ||
        ((info.st_mode & 077) != 0 && (info.st_uid != geteuid() || fchmod(fd, 0600) != 0))) {
        close(fd);
        return -1;
    }
    return fd;
}

bool tryLock(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

// The named mutex maps to flock(2) on "<lock name>.lock" (the backslash of
// the "Local\" prefix becomes "-") in the installation's own state
// directory. Whatever account runs the updater, one installation has that
// one lock file: root and a user updater exclude each other as two updaters
// of one account do. The trust rule guards the directory (checked again here
// on the descriptors that reach it), so only the updater's own account and
// root can create the name, and no other account can take it first; nothing
// is made in a runtime, home or temporary directory. The kernel drops a
// flock when its holder dies, so a crashed holder leaves the lock free: the
// next acquire succeeds, which is the abandoned mutex case of Windows (also
// Acquired).
InstallationLock::InstallationLock(const std::wstring& installKey,
                                   const std::wstring& stateDirectory) {
    std::wstring name = installationLockName(installKey);
    if (name.empty())
        return;
    for (wchar_t& c : name) {
        if (c == L'\\')
            c = L'-';
    }
    std::string directoryPath;
    try {
        directoryPath = wideToUtf8(stateDirectory);
    } catch (const std::exception&) {
        return;
    }
    // The state directory through the engine's one walk from the root: every
    // element opened without following links and checked on its descriptor
    // by the trust rule, so the lock file is made only where no other account
    // can take its name first.
    if (directoryPath.empty() || directoryPath[0] != '/')
        return;
    std::error_code ec;
    const std::unique_ptr<RootedDirectory> directory = RootedDirectory::open(directoryPath, ec);
    if (!directory)
        return;
    const int fd = openLockFileIn(descriptorOf(*directory), wideToUtf8(name) + ".lock");
    if (fd >= 0)
        handle_ = fd;
}

// WaitForSingleObject on the mutex maps to polling flock(LOCK_NB) until the
// timeout ends; flock has no timed form.
LockResult InstallationLock::acquire(std::int64_t timeoutMs) {
    if (handle_ == -1 || owned_ || timeoutMs < 0)
        return LockResult::Failed;
    if (timeoutMs > 4294967294LL)
        timeoutMs = 4294967294LL;
    const int fd = static_cast<int>(handle_);
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (tryLock(fd)) {
            owned_ = true;
            return LockResult::Acquired;
        }
        if (errno != EWOULDBLOCK && errno != EINTR)
            return LockResult::Failed;
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t elapsed =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000LL;
        if (elapsed >= timeoutMs)
            return LockResult::Busy;
        const std::int64_t pause = std::min<std::int64_t>(10, timeoutMs - elapsed);
        poll(nullptr, 0, static_cast<int>(pause));
    }
}

void InstallationLock::release() {
    if (handle_ == -1)
        return;
    const int fd = static_cast<int>(handle_);
    if (owned_) {
        flock(fd, LOCK_UN);
        owned_ = false;
    }
    close(fd);
    handle_ = -1;
}

}  // namespace kestrovan::updater
