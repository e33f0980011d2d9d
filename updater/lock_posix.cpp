#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "updater/lock.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace {

// A directory that only this user can enter: <base>/kestrovan-<uid>, mode
// 0700, where base is the user's runtime directory /run/user/<uid> when it
// exists and belongs to the user, else /tmp. An existing directory is used
// only if it is a real directory owned by the user with mode 0700, so another
// user cannot plant or hold our lock files.
bool ownsPrivateDirectory(const std::string& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == getuid() && (info.st_mode & 0777) == 0700;
}

std::string lockDirectory() {
    const std::string uid = std::to_string(getuid());
    std::string base = "/run/user/" + uid;
    if (!ownsPrivateDirectory(base))
        base = "/tmp";
    const std::string directory = base + "/kestrovan-" + uid;
    if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return ownsPrivateDirectory(directory) ? directory : std::string();
}

bool tryLock(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

// The named mutex maps to flock(2) on "<lock name>.lock" (the backslash of
// the "Local\" prefix becomes "-") in the private directory above. Like a
// mutex in the session namespace it excludes the same user's updaters for one
// key. The kernel drops a flock when its holder dies, so a crashed holder
// leaves the lock free: the next acquire succeeds, which is the abandoned
// mutex case of Windows (also Acquired).
InstallationLock::InstallationLock(const std::wstring& installKey) {
    std::wstring name = installationLockName(installKey);
    if (name.empty())
        return;
    for (wchar_t& c : name) {
        if (c == L'\\')
            c = L'-';
    }
    const std::string directory = lockDirectory();
    if (directory.empty())
        return;
    const std::string file = directory + "/" + wideToUtf8(name) + ".lock";
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
