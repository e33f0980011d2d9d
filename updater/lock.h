// The installation lock: at most one updater works on one installation.
#pragma once

#include <cstdint>
#include <string>

namespace kestrovan::updater {

enum class LockResult { Acquired = 0, Busy = 1, Failed = 2 };

// "Local\KestrovanUpdater-Installation-" followed by the key, or empty when the
// key is not 64 lowercase hexadecimal digits.
std::wstring installationLockName(const std::wstring& installKey);

// A named lock per installation key, created unowned. Creating it never fails
// visibly: without a usable name or system object, acquire() returns Failed.
// The system object is released and closed by release() or the destructor.
// `stateDirectory` is the installation's state directory (the canonical
// "<...>/<installKey>" of the request): POSIX keeps the lock file there, in
// the directory the trust rule guards, so that every account's updater of
// the installation meets the same lock; Windows names a mutex in the session
// namespace and does not use it.
class InstallationLock {
  public:
    InstallationLock(const std::wstring& installKey, const std::wstring& stateDirectory);
    ~InstallationLock();
    InstallationLock(const InstallationLock&) = delete;
    InstallationLock& operator=(const InstallationLock&) = delete;

    // Waits up to `timeoutMs` (negative: Failed at once; above 4294967294 ms:
    // lowered to that, so the wait is never infinite). A lock abandoned by a
    // holder that ended without releasing it is Acquired. Acquiring while
    // already owned is Failed.
    LockResult acquire(std::int64_t timeoutMs);

    // Releases the lock if owned and closes the system object.
    void release();

    bool owned() const { return owned_; }

  private:
    // The mutex HANDLE on Windows; the lock file descriptor on POSIX.
    std::intptr_t handle_ = -1;
    bool owned_ = false;
};

}  // namespace kestrovan::updater
