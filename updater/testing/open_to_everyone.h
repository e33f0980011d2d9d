// Opens a directory to every account, as the attacker's side of a trust test
// needs: POSIX: mode 0777; Windows: an Everyone ACE granting full access,
// which Wine turns into Unix mode 0777 and reads back as such.
#pragma once

#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <aclapi.h>
#include <sddl.h>
#endif

namespace kestrovan::updater::testing {

inline bool openToEveryone(const std::filesystem::path& directory) {
#ifdef _WIN32
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;WD)", SDDL_REVISION_1, &descriptor,
            nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    const DWORD result =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(directory.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    return result == ERROR_SUCCESS;
#else
    std::error_code ec;
    std::filesystem::permissions(directory, std::filesystem::perms::all, ec);
    return !ec;
#endif
}

}  // namespace kestrovan::updater::testing
