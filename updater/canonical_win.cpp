#include <windows.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "updater/canonical.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/final_path_win.h"
#include "updater/scoped_handle_win.h"

namespace kestrovan::updater {
namespace {

bool isMissingError(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:   // 2
        case ERROR_PATH_NOT_FOUND:   // 3
        case ERROR_BAD_NETPATH:      // 53
        case ERROR_NETNAME_DELETED:  // 64
        case ERROR_INVALID_NAME:     // 123
        case ERROR_BAD_PATHNAME:     // 161
        case ERROR_DIRECTORY:        // 267
            return true;
        default:
            return false;
    }
}

// Paths are opened by name only here, each made absolute and put in the
// extended-length form, so that a path beyond MAX_PATH opens whether or not
// the system has long paths enabled. Such a path skips Win32's
// normalisation, which the callers have done lexically already, and every
// name of it has passed the name rule.
std::wstring openable(const std::wstring& path) {
    std::filesystem::path full = nativePath(path);
    if (!full.is_absolute()) {
        std::error_code ec;
        std::filesystem::path absolute = std::filesystem::absolute(full, ec);
        if (!ec)
            full = std::move(absolute);
    }
    return toExtendedLengthPath(full).native();
}

}  // namespace

PathStyle nativePathStyle() {
    return PathStyle::Windows;
}
wchar_t nativeSeparator() {
    return L'\\';
}
bool namesIgnoreCase() {
    return true;
}

FinalPathLookup resolveFinalPath(const std::wstring& path, std::wstring& resolved,
                                 std::uint32_t& error) {
    // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open directories.
    ScopedHandle file(CreateFileW(openable(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, /*hTemplateFile=*/nullptr));
    if (!file.valid()) {
        error = GetLastError();
        return isMissingError(error) ? FinalPathLookup::Missing : FinalPathLookup::Failed;
    }
    std::wstring name;
    DWORD code = 0;
    if (!finalPathOfHandle(file.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, name, code)) {
        // A volume without a drive letter: name it through the object namespace.
        if (code != ERROR_PATH_NOT_FOUND ||
            !finalPathOfHandle(file.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_NT, name, code)) {
            error = code;
            return FinalPathLookup::Failed;
        }
        name = L"\\\\?\\GLOBALROOT" + name;
    }
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        name = L"\\\\" + name.substr(8);
    } else if (name.size() >= 6 && name.rfind(L"\\\\?\\", 0) == 0 && name[5] == L':' &&
               ((name[4] >= L'A' && name[4] <= L'Z') || (name[4] >= L'a' && name[4] <= L'z'))) {
        name = name.substr(4);
    }
    resolved = name;
    error = 0;
    return FinalPathLookup::Resolved;
}

bool isRegularFile(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (GetFileAttributesExW(openable(path).c_str(), GetFileExInfoStandard, &data)) {
        attributes = data.dwFileAttributes;
    } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
        // A file held open without sharing still shows up in its directory listing.
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileW(openable(path).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return false;
        FindClose(search);
        attributes = found.dwFileAttributes;
    } else {
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return true;
    // A link: look at what it points to.
    ScopedHandle file(CreateFileW(openable(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, /*hTemplateFile=*/nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info))
        return false;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace kestrovan::updater
