// The real file system on Windows: the Win32 calls and flags the engine relies
// on. Error codes are GetLastError values in std::system_category, whose
// message is the system's description of the code.
#include <windows.h>

#include <utility>

#include "updater/engine/durable_file.h"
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
    auto query = [&](DWORD flags, std::wstring& out) {
        DWORD length = GetFinalPathNameByHandleW(handle.get(), nullptr, 0, flags);
        if (length == 0)
            return false;
        out.assign(length, L'\0');
        length = GetFinalPathNameByHandleW(handle.get(), out.data(), length, flags);
        if (length == 0 || length >= out.size())
            return false;
        out.resize(length);
        return true;
    };
    std::wstring text;
    if (!query(FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, text)) {
        error = GetLastError();
        if (error != ERROR_PATH_NOT_FOUND || !query(FILE_NAME_NORMALIZED | VOLUME_NAME_NT, text)) {
            error = GetLastError();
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

FileSystem& realFileSystem() {
    static WindowsFileSystem instance;
    return instance;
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
