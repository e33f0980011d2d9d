/*
 * Makes symbolic links and junctions through Win32 calls and removes them again, leaving the
 * reason for a failed creation in `why`. A junction is an empty directory that is then given
 * mount-point reparse data, so each later failure removes that directory before returning. Removal
 * goes through the extended-length form of the path.
 */
#include <cstddef>
#include <cstring>
#include <vector>

#include <windows.h>
#include <winioctl.h>

#include "delta/tree/test_support.h"

namespace kestrovan::delta::testing {
namespace {

// Reads the calling thread's last error, so it has to run before any clean-up call that could
// overwrite the code.
std::string last_error_text(const char* what) {
    return std::string(what) + " failed with error " + std::to_string(GetLastError());
}

// The mount-point layout of REPARSE_DATA_BUFFER, which only the driver kit
// headers declare.
struct MountPointReparseBuffer {
    DWORD ReparseTag;
    WORD ReparseDataLength;
    WORD Reserved;
    WORD SubstituteNameOffset;
    WORD SubstituteNameLength;
    WORD PrintNameOffset;
    WORD PrintNameLength;
    WCHAR PathBuffer[1];
};

}  // namespace

bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                  bool to_directory, std::string& why) {
    DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE |
                  (to_directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0);
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
        why = last_error_text("CreateSymbolicLinkW");
        return false;
    }
    // Some environments create an ordinary entry in place of the link.
    DWORD attributes = GetFileAttributesW(link.c_str());
    // Success of the call is not enough: the entry itself must carry the reparse attribute,
    // otherwise it is removed and the test skips.
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        remove_link(link);
        why = "CreateSymbolicLinkW made no reparse point on this system";
        return false;
    }
    return true;
}

bool make_junction(const std::filesystem::path& target, const std::filesystem::path& link,
                   std::string& why) {
    if (!CreateDirectoryW(link.c_str(), /*lpSecurityAttributes=*/nullptr)) {
        why = last_error_text("CreateDirectoryW");
        return false;
    }
    // Backup semantics are required to open a directory at all; the reparse flag opens the entry
    // itself instead of following it.
    HANDLE dir =
        CreateFileW(link.c_str(), GENERIC_WRITE, 0, /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                    /*hTemplateFile=*/nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        why = last_error_text("CreateFileW");
        RemoveDirectoryW(link.c_str());
        return false;
    }
    // The substitute name is what the system resolves, hence the NT namespace prefix; the print
    // name is only for display.
    std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).native();
    std::wstring print = std::filesystem::absolute(target).native();
    // Both names are stored with a terminator. For C:\t they have 8 and 4 characters, so this
    // gives (8 + 1 + 4 + 1) * 2 = 28 bytes.
    std::size_t names_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(WCHAR);
    std::vector<std::byte> storage(offsetof(MountPointReparseBuffer, PathBuffer) + names_bytes);
    auto* buffer = reinterpret_cast<MountPointReparseBuffer*>(storage.data());
    buffer->ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    // Counts only what follows the 8-byte header of tag, length and reserved field: 36 of 44 bytes
    // for C:\t.
    buffer->ReparseDataLength =
        static_cast<WORD>(storage.size() - offsetof(MountPointReparseBuffer, SubstituteNameOffset));
    buffer->SubstituteNameOffset = 0;
    // Offsets and lengths are in bytes, and the lengths leave out the terminators: 16 here and 8
    // for the print name at offset 18.
    buffer->SubstituteNameLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
    buffer->PrintNameOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
    buffer->PrintNameLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
    std::memcpy(buffer->PathBuffer, substitute.c_str(), (substitute.size() + 1) * sizeof(WCHAR));
    std::memcpy(buffer->PathBuffer + substitute.size() + 1, print.c_str(),
                (print.size() + 1) * sizeof(WCHAR));
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(dir, FSCTL_SET_REPARSE_POINT, storage.data(),
                              static_cast<DWORD>(storage.size()), /*lpOutBuffer=*/nullptr, 0,
                              &returned, /*lpOverlapped=*/nullptr);
    if (!ok) {
        why = last_error_text("FSCTL_SET_REPARSE_POINT");
    }
    CloseHandle(dir);
    // The directory can be removed only after CloseHandle, since the handle was opened without
    // sharing.
    if (!ok) {
        RemoveDirectoryW(link.c_str());
        return false;
    }
    return true;
}

// The extended-length prefix turns off Win32 name normalization.
std::filesystem::path verbatim(const std::filesystem::path& path) {
    return std::filesystem::path(L"\\\\?\\" + std::filesystem::absolute(path).native());
}

void remove_link(const std::filesystem::path& path) {
    const std::filesystem::path link = verbatim(path);
    DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    // A junction or directory symlink has the directory attribute, and RemoveDirectoryW deletes
    // the link, not its target.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        RemoveDirectoryW(link.c_str());
    } else {
        // DeleteFileW refuses a read-only file, so the attributes are reset first.
        SetFileAttributesW(link.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(link.c_str());
    }
}

}  // namespace kestrovan::delta::testing
