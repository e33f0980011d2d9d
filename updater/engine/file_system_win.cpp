// The real file system on Windows: the Win32 calls and flags the engine relies
// on. Error codes are GetLastError values in std::system_category, whose
// message is the system's description of the code.
#include <windows.h>

#include <utility>

#include "updater/engine/file_system.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

std::error_code lastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    ScopedHandle& operator=(ScopedHandle&&) = delete;
    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void reset() noexcept {
        if (valid())
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE handle_;
};

class WindowsFileHandle final : public FileHandle {
  public:
    explicit WindowsFileHandle(ScopedHandle handle) : handle_(std::move(handle)) {}

    void read(void* buffer, std::size_t capacity, std::size_t& bytesRead,
              std::error_code& ec) override {
        DWORD got = 0;
        const DWORD ask = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
        if (!ReadFile(handle_.get(), buffer, ask, &got, /*lpOverlapped=*/nullptr)) {
            bytesRead = 0;
            ec = lastError();
            return;
        }
        bytesRead = got;
        ec.clear();
    }

    // One WriteFile call; a short write is left for the caller to notice.
    void write(const void* data, std::size_t size, std::size_t& bytesWritten,
               std::error_code& ec) override {
        DWORD put = 0;
        const DWORD ask = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
        if (!WriteFile(handle_.get(), data, ask, &put, /*lpOverlapped=*/nullptr)) {
            bytesWritten = put;
            ec = lastError();
            return;
        }
        bytesWritten = put;
        ec.clear();
    }

    void flush(std::error_code& ec) override {
        if (!FlushFileBuffers(handle_.get())) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    void rewind(std::error_code& ec) override {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(handle_.get(), zero, /*lpNewFilePointer=*/nullptr, FILE_BEGIN)) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    HandleAttributes queryAttributes(std::error_code& ec) override {
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (!GetFileInformationByHandleEx(handle_.get(), FileAttributeTagInfo, &info,
                                          sizeof(info))) {
            ec = lastError();
            return {};
        }
        ec.clear();
        return {(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }

    std::uint64_t queryLinkCount(std::error_code& ec) override {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle_.get(), &info)) {
            ec = lastError();
            return 0;
        }
        ec.clear();
        return info.nNumberOfLinks;
    }

    std::uint64_t querySize(std::error_code& ec) override {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_.get(), &size)) {
            ec = lastError();
            return 0;
        }
        if (size.QuadPart < 0) {
            ec = {ERROR_INVALID_DATA, std::system_category()};
            return 0;
        }
        ec.clear();
        return static_cast<std::uint64_t>(size.QuadPart);
    }

  private:
    ScopedHandle handle_;
};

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

class WindowsFileSystem final : public StandardFileSystem {
  public:
    std::unique_ptr<FileHandle> openFile(
        const fs::path& path, OpenMode mode, std::error_code& ec,
        std::uint32_t /*permissionBits: none on Windows*/) override {
        DWORD access = GENERIC_READ;
        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        DWORD disposition = OPEN_EXISTING;
        DWORD flags = FILE_ATTRIBUTE_NORMAL;
        switch (mode) {
            case OpenMode::ReadShared:
                break;
            case OpenMode::ReadLocked:
                // Other readers only: no writer, deleter or renamer while open.
                share = FILE_SHARE_READ;
                flags = FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT |
                        FILE_ATTRIBUTE_NORMAL;
                break;
            case OpenMode::ReadWriteExisting:
                access = GENERIC_READ | GENERIC_WRITE;
                share = FILE_SHARE_READ;
                break;
            case OpenMode::CreateTruncate:
                access = GENERIC_WRITE;
                disposition = CREATE_ALWAYS;
                break;
            case OpenMode::CreateExclusive:
                access = GENERIC_WRITE;
                share = 0;
                disposition = CREATE_NEW;
                break;
        }
        ScopedHandle handle(CreateFileW(path.c_str(), access, share,
                                        /*lpSecurityAttributes=*/nullptr, disposition, flags,
                                        /*hTemplateFile=*/nullptr));
        if (!handle.valid()) {
            ec = lastError();
            return nullptr;
        }
        ec.clear();
        return std::make_unique<WindowsFileHandle>(std::move(handle));
    }

    void moveReplacing(const fs::path& from, const fs::path& to, std::error_code& ec) override {
        if (!MoveFileExW(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    void removeFile(const fs::path& path, std::error_code& ec) override {
        if (!DeleteFileW(path.c_str())) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    PathAttributes attributes(const fs::path& path, std::error_code& ec) override {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            ec = lastError();
            return {};
        }
        ec.clear();
        return {(attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }

    void copyFile(const fs::path& from, const fs::path& to, std::error_code& ec) override {
        if (!CopyFileW(from.c_str(), to.c_str(), /*bFailIfExists=*/FALSE)) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    // GetFinalPathNameByHandleW on the whole path, or on its longest existing
    // leading part with the missing elements appended.
    fs::path weaklyCanonical(const fs::path& path, std::error_code& ec) override {
        const fs::path normal = fs::path(path).make_preferred().lexically_normal();
        std::vector<fs::path> missing;
        fs::path existing = normal;
        for (;;) {
            std::wstring resolved;
            DWORD error = 0;
            if (finalPath(existing.native(), resolved, error)) {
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

}  // namespace kestrovan::updater
