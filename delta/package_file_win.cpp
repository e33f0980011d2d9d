#include <algorithm>
#include <stdexcept>
#include <utility>

#include "delta/package_file.h"
#include "delta/tree/nt_file_win.h"
#include "delta/tree/tree_dir_win.h"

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
    FilePackageSource(nt::Handle handle, std::uint64_t size)
        : handle_(std::move(handle)), size_(size) {}

    std::uint64_t size() const override { return size_; }

    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
        return read_handle_at(handle_.get(), offset, buffer, size);
    }

  private:
    nt::Handle handle_;
    std::uint64_t size_;
};

}  // namespace

// Read sharing only: while the handle is open no one can open the file for
// writing or deleting (and so neither rename nor replace it).
bool package_file_excludes_writers() {
    return true;
}

// Opened relative to the held directory with FILE_OPEN_REPARSE_POINT: a
// reparse point at the name is opened itself and refused by its attribute,
// and a handle that reports another place than its name gives (a host's
// link that Wine followed) is refused unread.
std::unique_ptr<PackageSource> open_package_file(const tree_fs::TreeDir& parent,
                                                 const std::filesystem::path& name,
                                                 std::uint64_t& links) {
    nt::OpenRequest request;
    request.access = GENERIC_READ;
    request.share = FILE_SHARE_READ;
    request.directory = false;
    nt::Handle file;
    if (!NT_SUCCESS(
            nt::open_relative(parent.native().handle.get(), name.native(), request, file))) {
        throw std::runtime_error("Could not open delta package");
    }
    const std::optional<nt::HandleInfo> info = nt::query(file.get());
    if (!info || nt::is_reparse(info->attributes) || info->directory ||
        GetFileType(file.get()) != FILE_TYPE_DISK ||
        !nt::reports_path(file.get(), parent.native().path, name.native())) {
        throw std::runtime_error("Could not inspect delta package");
    }
    links = info->links;
    const std::uint64_t size = info->size;
    return std::make_unique<FilePackageSource>(std::move(file), size);
}

namespace {

constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;

// The new package below its parent directory, which is held from before the
// creation to the end: the file is created relative to that handle, and a
// removal deletes through the file's own handle, or, once that is closed,
// through a handle opened relative to the parent and checked to be the same
// file. No name is resolved from the top again.
class WinNewPackageFile final : public NewPackageFile {
  public:
    WinNewPackageFile(tree_fs::TreeDir parent, std::wstring name, nt::Handle file,
                      std::uint64_t index)
        : parent_(std::move(parent)),
          name_(std::move(name)),
          file_(std::move(file)),
          index_(index) {}
    void remove() override {
        if (!file_.valid()) {
            nt::OpenRequest request;
            request.access = DELETE | FILE_READ_ATTRIBUTES;
            request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
            request.disposition = kFileOpen;
            request.directory = false;
            if (!NT_SUCCESS(
                    nt::open_relative(parent_.native().handle.get(), name_, request, file_)) ||
                !nt::reports_path(file_.get(), parent_.native().path, name_) ||
                nt::file_index(file_.get()) != index_) {
                file_ = nt::Handle();
                return;
            }
        }
        nt::delete_open(file_.get());
        file_ = nt::Handle();
    }
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
        return read_handle_at(file_.get(), offset, buffer, size);
    }
    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override {
        const auto* in = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < size) {
            OVERLAPPED at = at_offset(offset + done);
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
            DWORD n = 0;
            if (!WriteFile(file_.get(), in + done, chunk, &n, &at) || n == 0) {
                return false;
            }
            done += n;
        }
        size_ = std::max<std::uint64_t>(size_, offset + size);
        return true;
    }
    bool close() override { return file_.close(); }

  private:
    tree_fs::TreeDir parent_;
    std::wstring name_;
    nt::Handle file_;
    std::uint64_t index_;
    std::uint64_t size_ = 0;
};

}  // namespace

// FILE_CREATE fails for any existing name, a link or junction included, so
// nothing planted at the name is followed. Read access lets the package be
// verified through the same handle, delete access lets a failed run take it
// back through it; nothing is shared while it is written.
std::unique_ptr<NewPackageFile> NewPackageFile::create(tree_fs::TreeDir parent,
                                                       const std::filesystem::path& name) {
    nt::OpenRequest request;
    request.access = GENERIC_READ | GENERIC_WRITE | DELETE;
    request.disposition = kFileCreate;
    request.directory = false;
    nt::Handle file;
    if (!NT_SUCCESS(
            nt::open_relative(parent.native().handle.get(), name.native(), request, file))) {
        return nullptr;
    }
    const std::optional<std::uint64_t> index = nt::file_index(file.get());
    if (!index) {
        // Made but not known by its identity: taken back through its handle.
        nt::delete_open(file.get());
        return nullptr;
    }
    return std::make_unique<WinNewPackageFile>(std::move(parent), name.native(), std::move(file),
                                               *index);
}

}  // namespace kestrovan::delta
