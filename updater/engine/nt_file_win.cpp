/*
 * Opens names relative to a held directory handle, examines what was opened and turns failures
 * into system-category error codes. openRelative returns the raw NTSTATUS, so a caller can test it
 * before ntError converts it. Because it opens a link itself, attributesOfHandle and reportsPlace
 * are the means to find out what the new handle stands for.
 */
#include "updater/engine/nt_file_win.h"

#include "updater/engine/final_path_win.h"
#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater::nt {

std::error_code lastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

std::error_code win32Error(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

std::error_code ntError(NTSTATUS status) {
    // RtlNtStatusToDosError would give ERROR_ALREADY_EXISTS here, so the collision is handled
    // before it.
    if (status == kStatusObjectNameCollision)
        return win32Error(ERROR_FILE_EXISTS);
    return win32Error(RtlNtStatusToDosError(status));
}

bool classUnsupported(NTSTATUS status) {
    return status == kStatusInvalidInfoClass || status == kStatusNotImplemented ||
           status == kStatusInvalidParameter || status == kStatusNotSupported;
}

NTSTATUS openRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, ScopedHandle& opened) {
    // With a 2-byte wchar_t the limit is 16383 characters, or 32766 bytes, so the USHORT length
    // below cannot wrap. A longer name leaves `opened` untouched.
    if (name.size() > 32767 / sizeof(wchar_t))
        return kStatusInvalidParameter;
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, directory,
                               /*SecurityDescriptor=*/nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, so it is added whatever the caller
    // asks for.
    const NTSTATUS status =
        NtCreateFile(&handle, access | SYNCHRONIZE, &attributes, &io, /*AllocationSize=*/nullptr,
                     FILE_ATTRIBUTE_NORMAL, share, disposition,
                     options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT,
                     /*EaBuffer=*/nullptr, /*EaLength=*/0);
    // The assignment closes any handle `opened` held before, also when the open failed.
    opened = ScopedHandle(succeeded(status) ? handle : INVALID_HANDLE_VALUE);
    return status;
}

bool attributesOfHandle(HANDLE handle, DWORD& attributes, std::error_code& ec) {
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info))) {
        ec = lastError();
        return false;
    }
    attributes = info.FileAttributes;
    ec.clear();
    return true;
}

std::wstring reportedPlace(HANDLE handle) {
    std::wstring text;
    DWORD error = 0;
    if (finalPathOfHandle(handle, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, text, error))
        return text;
    // Covers a volume that has no drive letter.
    if (finalPathOfHandle(handle, FILE_NAME_NORMALIZED | VOLUME_NAME_NT, text, error))
        return text;
    return {};
}

bool reportsPlace(HANDLE parent, HANDLE child, const std::wstring& name, std::error_code& ec) {
    std::wstring expected = reportedPlace(parent);
    const std::wstring actual = reportedPlace(child);
    if (!expected.empty() && expected.back() != L'\\')
        expected += L'\\';
    expected += name;
    // CompareStringOrdinal takes int lengths, hence the size limits. A handle that reports no
    // place is refused, not assumed to match.
    if (actual.empty() || expected.size() > 0x7FFFFFFF || actual.size() > 0x7FFFFFFF ||
        CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()), actual.c_str(),
                             static_cast<int>(actual.size()), /*bIgnoreCase=*/TRUE) != CSTR_EQUAL) {
        ec = linkRefusedError();
        return false;
    }
    return true;
}

}  // namespace kestrovan::updater::nt
