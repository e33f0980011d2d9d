// The lock's mutex carries its own descriptor: this user and SYSTEM, nothing
// inherited, so that no other account can open the lock to hold or wait on it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "updater/lock.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

// Returns "?" for a SID that cannot be converted, so that a bad entry shows up in the compared set
// instead of ending the test.
std::wstring sidText(PSID sid) {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return L"?";
    std::wstring result = text;
    LocalFree(text);
    return result;
}

std::wstring currentUser() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    // This call is expected to fail: without a buffer it only reports the size that the second
    // call needs.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    EXPECT_TRUE(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
    // The SID lies inside `buffer`, not in the token, so it is still readable after the token is
    // closed.
    return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

TEST(InstallationLockWinTest, MutexGrantsOnlyThisUserAndSystem) {
    const std::wstring key = testing::randomHex64();
    // The Windows constructor ignores the state directory, so it can be empty.
    InstallationLock lock(key, L"");
    ASSERT_EQ(lock.acquire(0), LockResult::Acquired);

    // READ_CONTROL is the right needed to read the DACL. Opening by name also shows that the mutex
    // exists under the name installationLockName gives.
    HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, installationLockName(key).c_str());
    ASSERT_NE(mutex, nullptr) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &dacl, nullptr, &descriptor),
              ERROR_SUCCESS);
    CloseHandle(mutex);
    ASSERT_NE(dacl, nullptr) << "a null DACL grants everyone everything";

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "the DACL inherits nothing";

    std::set<std::wstring> granted;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(GetAce(dacl, i, &ace));
        auto* header = static_cast<ACE_HEADER*>(ace);
        // The type is checked before the cast below, since other ACE types can place the SID
        // elsewhere. In this type SidStart is the first word of the SID itself, so its address
        // serves as the PSID.
        ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
        granted.insert(sidText(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
    }
    // Counted apart from the set, which would hide a duplicate entry.
    EXPECT_EQ(dacl->AceCount, 2u);
    // `dacl` points into this block, so it is freed only after the last use of the entries;
    // `granted` holds copies.
    LocalFree(descriptor);
    EXPECT_EQ(granted, (std::set<std::wstring>{L"S-1-5-18", currentUser()}));
}

}  // namespace
}  // namespace kestrovan::updater
