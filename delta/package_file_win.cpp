#include <windows.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "delta/package_file.h"

namespace kestrovan::delta {
namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

std::size_t read_handle_at(HANDLE handle, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        OVERLAPPED at = at_offset(offset + done);
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(handle, out + done, chunk, &n, &at)) {
            if (GetLastError() == ERROR_HANDLE_EOF) {
                break;
            }
            throw std::runtime_error("Could not read delta package");
        }
        if (n == 0) {
            break;
        }
        done += n;
    }
    return done;
}

class FilePackageSource final : public PackageSource {
  public:
    FilePackageSource(HANDLE handle, std::uint64_t size) : handle_(handle), size_(size) {}
    ~FilePackageSource() override { CloseHandle(handle_); }
    FilePackageSource(const FilePackageSource&) = delete;
    FilePackageSource& operator=(const FilePackageSource&) = delete;

    std::uint64_t size() const override { return size_; }

    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
        return read_handle_at(handle_, offset, buffer, size);
    }

  private:
    HANDLE handle_;
    std::uint64_t size_;
};

}  // namespace

// Read sharing only: while the handle is open no one can open the file for
// writing or deleting (and so neither rename nor replace it). The reparse
// point is opened itself rather than followed, then refused by its attribute.
bool package_file_excludes_writers() {
    return true;
}

std::unique_ptr<PackageSource> open_package_file(const std::filesystem::path& path) {
    const HANDLE handle =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, /*lpSecurityAttributes=*/nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, /*hTemplateFile=*/nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("Could not open delta package");
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        info.nNumberOfLinks != 1 || GetFileType(handle) != FILE_TYPE_DISK) {
        CloseHandle(handle);
        throw std::runtime_error("Could not inspect delta package");
    }
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return std::make_unique<FilePackageSource>(handle, size);
}

namespace {

class WinNewPackageFile final : public NewPackageFile {
  public:
    WinNewPackageFile(HANDLE handle, std::filesystem::path path)
        : handle_(handle), path_(std::move(path)) {}
    // The handle shares nothing, so until it is closed the name leads to this
    // file; it is then deleted by name.
    void remove() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
        }
        DeleteFileW(path_.c_str());
    }
    ~WinNewPackageFile() override {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
        return read_handle_at(handle_, offset, buffer, size);
    }
    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override {
        const auto* in = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < size) {
            OVERLAPPED at = at_offset(offset + done);
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
            DWORD n = 0;
            if (!WriteFile(handle_, in + done, chunk, &n, &at) || n == 0) {
                return false;
            }
            done += n;
        }
        size_ = std::max<std::uint64_t>(size_, offset + size);
        return true;
    }
    bool close() override { return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0; }

  private:
    HANDLE handle_;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

}  // namespace

// CREATE_NEW fails for any existing name, a link or junction included, so
// nothing planted at the name is followed. Read access lets the package be
// verified through the same handle; nothing is shared while it is written.
std::unique_ptr<NewPackageFile> NewPackageFile::create(const std::filesystem::path& path) {
    const HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      /*dwShareMode=*/0, /*lpSecurityAttributes=*/nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::make_unique<WinNewPackageFile>(handle, path);
}

}  // namespace kestrovan::delta
