#include <algorithm>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <utility>

#include "delta/rooted_dir.h"
#include "delta/tree/nt_file_win.h"
#include "delta/tree/tree_dir_win.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// NtCreateFile disposition (ntifs.h) and the status of a name already taken.
constexpr ULONG kFileCreate = 2;
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

}  // namespace

struct RootedFile::Handle {
    explicit Handle(nt::Handle file) : handle(std::move(file)) {}
    nt::Handle handle;
};

// FILE_CREATE fails for any existing name, a link or junction included; the
// file is created relative to its held parent and shares nothing while open.
// Windows files carry no permission bits: the new file inherits the access
// list of its directory.
RootedFile RootedFile::create_in(const tree_fs::TreeDir& dir, const std::filesystem::path& name,
                                 std::uint32_t, const std::string& release_path) {
    nt::OpenRequest request;
    request.access = GENERIC_READ | GENERIC_WRITE;
    request.disposition = kFileCreate;
    request.directory = false;
    nt::Handle file;
    const NTSTATUS status =
        nt::open_relative(dir.native().handle.get(), name.native(), request, file);
    if (!NT_SUCCESS(status)) {
        fail((status == kStatusObjectNameCollision ? "Target file already exists: "
                                                   : "Could not create target file: ") +
             release_path);
    }
    return RootedFile(std::make_unique<Handle>(std::move(file)));
}

// A handle that reports another place than its name gives (a host's link
// Wine followed) is refused unread.
RootedFile RootedFile::open_in(const tree_fs::TreeDir& dir, const std::filesystem::path& name,
                               std::uint64_t max_bytes, std::uint64_t* size,
                               const std::string& release_path) {
    const std::string message = "Could not read file: " + release_path;
    nt::OpenRequest request;
    request.access = GENERIC_READ;
    request.share = FILE_SHARE_READ;
    request.directory = false;
    nt::Handle file;
    if (!NT_SUCCESS(nt::open_relative(dir.native().handle.get(), name.native(), request, file)) ||
        !nt::reports_path(file.get(), dir.native().path, name.native())) {
        fail(message);
    }
    const std::optional<nt::HandleInfo> info = nt::query(file.get());
    if (!info || nt::is_reparse(info->attributes) || info->directory || info->size > max_bytes) {
        fail(message);
    }
    *size = info->size;
    return RootedFile(std::make_unique<Handle>(std::move(file)));
}

RootedFile::RootedFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RootedFile::RootedFile(RootedFile&&) noexcept = default;
RootedFile& RootedFile::operator=(RootedFile&&) noexcept = default;
RootedFile::~RootedFile() = default;

std::optional<std::size_t> RootedFile::read(void* buffer, std::size_t size) {
    DWORD n = 0;
    if (!ReadFile(handle_->handle.get(), buffer,
                  static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n,
                  /*lpOverlapped=*/nullptr)) {
        return std::nullopt;
    }
    return n;
}

bool RootedFile::write(const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle_->handle.get(), at, chunk, &written, /*lpOverlapped=*/nullptr) ||
            written == 0) {
            return false;
        }
        at += written;
        size -= written;
    }
    return true;
}

bool RootedFile::discard() {
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle_->handle.get(), start, /*lpNewFilePointer=*/nullptr,
                            FILE_BEGIN) &&
           SetEndOfFile(handle_->handle.get());
}

bool RootedFile::close() {
    return handle_->handle.close();
}

}  // namespace kestrovan::delta
