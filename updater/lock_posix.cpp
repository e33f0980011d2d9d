#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "updater/lock.h"
#include "updater/lock_directory_posix.h"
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

// Every element of `path` opened without following links, so that no element
// can be a link another user planted.
int openDirectoryNoFollow(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return -1;
    int current = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 1;
    while (current >= 0 && at < path.size()) {
        std::size_t next = path.find('/', at);
        if (next == std::string::npos)
            next = path.size();
        const std::string element = path.substr(at, next - at);
        at = next + 1;
        if (element.empty() || element == ".")
            continue;
        if (element == "..") {
            close(current);
            return -1;
        }
        const int child = openNoFollow(current, element.c_str(), O_RDONLY | O_DIRECTORY);
        close(current);
        current = child;
    }
    return current;
}

// A base may hold our directory if no other user can replace what we create
// in it: owned by root or by us, and writable by others only with the sticky
// bit (which keeps them from renaming or deleting our entries).
bool isTrustedBase(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (info.st_uid != 0 && info.st_uid != geteuid())
        return false;
    const bool othersWrite = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !othersWrite || (info.st_mode & S_ISVTX) != 0;
}

bool isPrivateDirectory(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
           (info.st_mode & 0777) == 0700;
}

int openInBase(const std::string& base, const std::string& fileName) {
    const int baseFd = openDirectoryNoFollow(base);
    if (baseFd < 0)
        return -1;
    int result = -1;
    if (isTrustedBase(baseFd)) {
        const std::string name = "kestrovan-" + std::to_string(geteuid());
        if (mkdirat(baseFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
            close(baseFd);
            return -1;
        }
        const int directory = openNoFollow(baseFd, name.c_str(), O_RDONLY | O_DIRECTORY);
        if (directory >= 0 && isPrivateDirectory(directory)) {
            const int fd = openNoFollow(directory, fileName.c_str(), O_RDWR | O_CREAT, 0600);
            struct stat info {};
            if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                info.st_uid == geteuid()) {
                result = fd;
            } else if (fd >= 0) {
                close(fd);
            }
        }
        if (directory >= 0)
            close(directory);
    }
    close(baseFd);
    return result;
}

bool tryLock(int fd) {
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

std::vector<std::string> lockDirectoryBases() {
    const uid_t uid = geteuid();
    if (uid == 0)
        return {"/run"};
    std::vector<std::string> bases = {"/run/user/" + std::to_string(uid)};
    // The home directory from the password database, not from $HOME, which
    // the caller controls.
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        bases.emplace_back(found->pw_dir);
    }
    bases.emplace_back("/tmp");
    return bases;
}

int openLockFile(const std::vector<std::string>& bases, const std::string& fileName) {
    if (fileName.empty() || fileName.find('/') != std::string::npos || fileName == "." ||
        fileName == "..") {
        return -1;
    }
    for (const std::string& base : bases) {
        const int fd = openInBase(base, fileName);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// The named mutex maps to flock(2) on "<lock name>.lock" (the backslash of
// the "Local\" prefix becomes "-") in the private directory that
// openLockFile finds (lock_directory_posix.h). Like a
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
    const int fd = openLockFile(lockDirectoryBases(), wideToUtf8(name) + ".lock");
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
