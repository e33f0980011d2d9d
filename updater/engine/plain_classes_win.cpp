/*
 * Deletes a file through an already open handle, trying the extended disposition class first and
 * taking the plain one only when the system reports that class as unsupported. On the plain path
 * the caller's callback decides first, then the read-only bit is lifted, the delete is set, and
 * the bit is put back where the code expects the file to remain. The identity helpers compare two
 * open handles, which lets a caller check that a path still names the object it holds.
 */
#include "updater/engine/plain_classes_win.h"

namespace kestrovan::updater::nt {

NTSTATUS setAttributes(HANDLE handle, DWORD attributes) {
    FILE_BASIC_INFORMATION basic{};
    // Zero in this field means "leave unchanged", so lifting the read-only bit from a file that
    // has no other must be sent as FILE_ATTRIBUTE_NORMAL to take effect.
    basic.FileAttributes = attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
    IO_STATUS_BLOCK io{};
    return NtSetInformationFile(handle, &io, &basic, sizeof(basic), FileBasicInformation);
}

ULONG linkCountOf(HANDLE handle) {
    FILE_STANDARD_INFORMATION standard{};
    IO_STATUS_BLOCK io{};
    if (!succeeded(NtQueryInformationFile(handle, &io, &standard, sizeof(standard),
                                          FileStandardInformation))) {
        return 1;
    }
    return standard.NumberOfLinks;
}

std::error_code deleteOpened(HANDLE handle, DWORD attributes,
                             const std::function<bool(std::error_code&)>& mayUsePlainClass) {
    IO_STATUS_BLOCK io{};
    ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
    NTSTATUS status =
        NtSetInformationFile(handle, &io, &flags, sizeof(flags), kFileDispositionInformationEx);
    if (succeeded(status))
        return {};
    if (!classUnsupported(status))
        return ntError(status);
    std::error_code refused;
    if (!mayUsePlainClass(refused))
        return refused;
    const bool readOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    const DWORD kept =
        attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                      FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY);
    if (readOnly) {
        status = setAttributes(handle, kept & ~FILE_ATTRIBUTE_READONLY);
        if (!succeeded(status))
            return ntError(status);
    }
    FILE_DISPOSITION_INFORMATION disposition{};
    disposition.DoDeleteFile = TRUE;
    status = NtSetInformationFile(handle, &io, &disposition, sizeof(disposition),
                                  FileDispositionInformation);
    if (readOnly && (!succeeded(status) || linkCountOf(handle) > 1))
        setAttributes(handle, kept);
    if (!succeeded(status))
        return ntError(status);
    return {};
}

bool sameObject(HANDLE first, HANDLE second) {
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    // A file index is unique only within its volume, hence the serial number. If either query
    // fails the objects count as different.
    return GetFileInformationByHandle(first, &a) && GetFileInformationByHandle(second, &b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool nameLeadsTo(const std::wstring& path, HANDLE held) {
    // Without backup semantics CreateFileW opens no directory.
    ScopedHandle byName(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                    /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    /*hTemplateFile=*/nullptr));
    return byName.valid() && sameObject(byName.get(), held);
}

}  // namespace kestrovan::updater::nt
