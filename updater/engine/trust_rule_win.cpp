// The trust rule read from a Windows security descriptor: the owner and every
// allowed ACE of the object's DACL, through GetSecurityInfo on the handle.
#include <windows.h>
// windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "updater/engine/trust_rule_win.h"

namespace kestrovan::updater {
namespace {

// Rights that let an account replace or remove what a directory holds, or
// take the directory over: removing any entry, deleting or renaming the
// directory itself, changing its DACL or owner.
constexpr DWORD kReplaceRights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
// ... and, in a directory the updater works in, also adding entries (a
// planted file or directory under a name the updater will use) or writing a
// file's data.
constexpr DWORD kWriteRights = kReplaceRights | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;

class LocalMemory {
  public:
    explicit LocalMemory(void* memory = nullptr) noexcept : memory_(memory) {}
    ~LocalMemory() {
        if (memory_ != nullptr)
            LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

  private:
    void* memory_;
};

// The accounts the rule trusts besides nobody: the updater's own user,
// Administrators, SYSTEM, TrustedInstaller; and the two placeholders that
// stand for the owner itself (OWNER RIGHTS) or only matter when inherited
// (CREATOR OWNER).
class TrustedAccounts {
  public:
    TrustedAccounts() {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            DWORD size = 0;
            GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            user_.resize(size);
            if (size == 0 || !GetTokenInformation(token, TokenUser, user_.data(), size, &size)) {
                user_.clear();
            }
            CloseHandle(token);
        }
        for (const wchar_t* text : {L"S-1-5-32-544", L"S-1-5-18",
                                    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-"
                                    L"2271478464",
                                    L"S-1-3-4", L"S-1-3-0"}) {
            PSID sid = nullptr;
            if (ConvertStringSidToSidW(text, &sid)) {
                const DWORD length = GetLengthSid(sid);
                const auto* bytes = static_cast<const unsigned char*>(sid);
                others_.emplace_back(bytes, bytes + length);
                LocalFree(sid);
            }
        }
    }

    bool contains(PSID sid) const {
        if (sid == nullptr || !IsValidSid(sid))
            return false;
        if (!user_.empty() &&
            EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid)) {
            return true;
        }
        for (const std::vector<unsigned char>& other : others_) {
            if (EqualSid(sid, const_cast<unsigned char*>(other.data())))
                return true;
        }
        return false;
    }

  private:
    std::vector<unsigned char> user_;  // TOKEN_USER
    std::vector<std::vector<unsigned char>> others_;
};

const TrustedAccounts& trustedAccounts() {
    static const TrustedAccounts accounts;
    return accounts;
}

}  // namespace

TrustProblem trustOfHandle(HANDLE handle, TrustScope scope) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(
            handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
            /*ppsidGroup=*/nullptr, &dacl, /*ppSacl=*/nullptr, &descriptor) != ERROR_SUCCESS) {
        return TrustProblem::SecurityUnreadable;
    }
    const LocalMemory freed(descriptor);
    const TrustedAccounts& trusted = trustedAccounts();
    if (!trusted.contains(owner))
        return TrustProblem::OwnedByAnotherAccount;
    if (dacl == nullptr)
        return TrustProblem::WritableByAnotherAccount;  // a NULL DACL lets anyone do anything
    const DWORD rights = scope == TrustScope::Above ? kReplaceRights : kWriteRights;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return TrustProblem::SecurityUnreadable;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;  // for children only
        if (header->AceType == ACCESS_DENIED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            header->AceType == SYSTEM_AUDIT_ACE_TYPE ||
            header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
            continue;  // grants nothing
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            // An allowing ACE of a layout this check does not read: refused.
            return TrustProblem::WritableByAnotherAccount;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & rights) == 0)
            continue;
        if (!trusted.contains(const_cast<DWORD*>(&allowed->SidStart)))
            return TrustProblem::WritableByAnotherAccount;
    }
    return TrustProblem::None;
}

}  // namespace kestrovan::updater
