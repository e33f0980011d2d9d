#include <windows.h>

#include "updater/lock.h"

namespace kestrovan::updater {
namespace {

HANDLE toHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

}  // namespace

InstallationLock::InstallationLock(const std::wstring& installKey) {
    const std::wstring name = installationLockName(installKey);
    if (name.empty())
        return;
    HANDLE mutex =
        CreateMutexW(/*lpMutexAttributes=*/nullptr, /*bInitialOwner=*/FALSE, name.c_str());
    if (mutex != nullptr)
        handle_ = reinterpret_cast<std::intptr_t>(mutex);
}

LockResult InstallationLock::acquire(std::int64_t timeoutMs) {
    if (handle_ == -1 || owned_ || timeoutMs < 0)
        return LockResult::Failed;
    if (timeoutMs > 4294967294LL)
        timeoutMs = 4294967294LL;  // never INFINITE
    const DWORD wait = WaitForSingleObject(toHandle(handle_), static_cast<DWORD>(timeoutMs));
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
        owned_ = true;
        return LockResult::Acquired;
    }
    return wait == WAIT_TIMEOUT ? LockResult::Busy : LockResult::Failed;
}

void InstallationLock::release() {
    if (handle_ == -1)
        return;
    if (owned_) {
        ReleaseMutex(toHandle(handle_));
        owned_ = false;
    }
    CloseHandle(toHandle(handle_));
    handle_ = -1;
}

}  // namespace kestrovan::updater
