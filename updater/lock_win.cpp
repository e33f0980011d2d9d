#include <windows.h>
#include <sddl.h>

#include <string>

#include "updater/lock.h"

namespace kestrovan::updater {
namespace {

HANDLE toHandle(std::intptr_t value) {
    return reinterpret_cast<HANDLE>(value);
}

// The SID of the user this process runs as, in string form, or empty.
std::wstring currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    std::wstring result;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    LPWSTR text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        result = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return result;
}

// The lock's object grants access to this process's user and SYSTEM only, and
// is protected from inheriting anything: with the default descriptor, other
// accounts that can reach the namespace could open it and hold it (keeping
// every update away) or wait on it. Null when the descriptor cannot be made;
// the lock is then not created at all.
PSECURITY_DESCRIPTOR makeLockDescriptor() {
    const std::wstring user = currentUserSid();
    if (user.empty())
        return nullptr;
    const std::wstring text = L"D:P(A;;GA;;;SY)(A;;GA;;;" + user + L")";
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr))
        return nullptr;
    return descriptor;
}

}  // namespace

InstallationLock::InstallationLock(const std::wstring& installKey,
                                   const std::wstring& /*stateDirectory: POSIX only*/) {
    const std::wstring name = installationLockName(installKey);
    if (name.empty())
        return;
    PSECURITY_DESCRIPTOR descriptor = makeLockDescriptor();
    if (descriptor == nullptr)
        return;
    SECURITY_ATTRIBUTES attributes{sizeof(attributes), descriptor, /*bInheritHandle=*/FALSE};
    HANDLE mutex = CreateMutexW(&attributes, /*bInitialOwner=*/FALSE, name.c_str());
    LocalFree(descriptor);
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
