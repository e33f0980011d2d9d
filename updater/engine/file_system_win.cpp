// The real file system on Windows: the Win32 calls and flags the engine relies
// on. Error codes are GetLastError values in std::system_category, whose
// message is the system's description of the code.
#include <windows.h>
#include <winternl.h>

#include <utility>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/final_path_win.h"
#include "updater/engine/rooted_directory.h"
#include "updater/scoped_handle_win.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

bool isMissingPathCode(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_BAD_NETPATH:
        case ERROR_NETNAME_DELETED:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_DIRECTORY:
            return true;
        default:
            return false;
    }
}

// The final path of an existing file or directory, in its usual drive-letter
// or UNC form. Returns false with the error code when it cannot be opened.
bool finalPath(const std::wstring& path, std::wstring& result, DWORD& error) {
    ScopedHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, /*hTemplateFile=*/nullptr));
    if (!handle.valid()) {
        error = GetLastError();
        return false;
    }
    std::wstring text;
    if (!finalPathOfHandle(handle.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, text, error)) {
        if (error != ERROR_PATH_NOT_FOUND ||
            !finalPathOfHandle(handle.get(), FILE_NAME_NORMALIZED | VOLUME_NAME_NT, text, error)) {
            return false;
        }
        text = LR"(\\?\GLOBALROOT)" + text;
    }
    if (text.rfind(LR"(\\?\UNC\)", 0) == 0) {
        text = LR"(\\)" + text.substr(8);
    } else if (text.rfind(LR"(\\?\)", 0) == 0 && text.size() >= 6 && text[5] == L':') {
        text = text.substr(4);
    }
    result = std::move(text);
    return true;
}

}  // namespace

bool finalPathOfHandle(HANDLE handle, DWORD flags, std::wstring& out, DWORD& error) {
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
    if (length != 0) {
        out.assign(length, L'\0');
        length = GetFinalPathNameByHandleW(handle, out.data(), length, flags);
        if (length != 0 && length < out.size()) {
            out.resize(length);
            return true;
        }
    }
    error = GetLastError();
    if (length != 0)
        error = ERROR_MORE_DATA;  // the name grew between the two calls
    if (error != ERROR_MORE_DATA || (flags & VOLUME_NAME_NT) != 0)
        return false;
    // Wine (8) builds the name in a buffer of MAX_PATH characters and reports
    // a longer one as ERROR_MORE_DATA whatever the caller's buffer. It derives
    // the name from the handle's object name, "\??\X:\..." or
    // "\??\UNC\...", which NtQueryObject gives in full: that is what the
    // call would have returned. Windows itself names files by device
    // ("\Device\HarddiskVolume1\..."), never reaches here with a long
    // enough buffer, and any other form stays a failure.
    std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) + 65536);
    ULONG returned = 0;
    if (!NT_SUCCESS(NtQueryObject(handle, ObjectNameInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &returned))) {
        return false;
    }
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    const std::wstring text(name->Buffer, name->Length / sizeof(WCHAR));
    const bool drive =
        text.size() >= 7 && text.rfind(LR"(\??\)", 0) == 0 && text[5] == L':' && text[6] == L'\\';
    if (!drive && text.rfind(LR"(\??\UNC\)", 0) != 0)
        return false;
    out = LR"(\\?\)" + text.substr(4);
    return true;
}

namespace {

// Every mutating operation and every open goes through rooted directories
// (rooted_directory_win.cpp); the canonical form needs the final path of a
// handle.
class WindowsFileSystem final : public RootedFileSystem {
  public:
    // GetFinalPathNameByHandleW on the whole path, or on its longest existing
    // leading part with the missing elements appended.
    fs::path weaklyCanonical(const fs::path& path, std::error_code& ec) override {
        const fs::path normal = fs::path(path).make_preferred().lexically_normal();
        std::vector<fs::path> missing;
        fs::path existing = normal;
        for (;;) {
            std::wstring resolved;
            DWORD error = 0;
            if (finalPath(toExtendedLengthPath(existing).native(), resolved, error)) {
                fs::path result(resolved);
                for (auto it = missing.rbegin(); it != missing.rend(); ++it)
                    result /= *it;
                ec.clear();
                return result.lexically_normal();
            }
            if (!isMissingPathCode(error) || !existing.has_relative_path()) {
                ec = {static_cast<int>(error), std::system_category()};
                return {};
            }
            fs::path name = existing.filename();
            if (!name.empty())
                missing.push_back(name);
            existing = existing.parent_path();
        }
    }
};

}  // namespace

std::unique_ptr<FileSystem> makeRealFileSystem() {
    return std::make_unique<WindowsFileSystem>();
}

bool isNotFoundError(const std::error_code& ec) noexcept {
    if (ec.category() == std::system_category() &&
        (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND)) {
        return true;
    }
    return ec == std::errc::no_such_file_or_directory;
}

bool isDirectoryNotEmptyError(const std::error_code& ec) noexcept {
    if (ec.category() == std::system_category() && ec.value() == ERROR_DIR_NOT_EMPTY)
        return true;
    return ec == std::errc::directory_not_empty;
}

std::error_code diskFullError() noexcept {
    return {ERROR_DISK_FULL, std::system_category()};
}
std::error_code accessDeniedError() noexcept {
    return {ERROR_ACCESS_DENIED, std::system_category()};
}
std::error_code sharingViolationError() noexcept {
    return {ERROR_SHARING_VIOLATION, std::system_category()};
}
std::error_code writeFaultError() noexcept {
    return {ERROR_WRITE_FAULT, std::system_category()};
}
std::error_code deviceNotReadyError() noexcept {
    return {ERROR_NOT_READY, std::system_category()};
}
std::error_code sizeChangedError(bool longer) noexcept {
    return {longer ? ERROR_FILE_TOO_LARGE : ERROR_HANDLE_EOF, std::system_category()};
}

}  // namespace kestrovan::updater
