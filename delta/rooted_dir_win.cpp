#include <algorithm>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <utility>

#include "delta/file_system.h"
#include "delta/rooted_dir.h"
#include "delta/tree/held_walk.h"
#include "delta/tree/nt_file_win.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// NtCreateFile dispositions (ntifs.h) and the status of a name already taken.
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);

// Held directories share read and write but not delete: on Windows none of
// them can be renamed or removed while it is held.
constexpr ULONG kHeldShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// One directory held open, with the place on the volume its handle reported
// when it was opened: entries are accepted below it only where their names
// put them.
struct Dir {
    nt::Handle handle;
    std::wstring path;
};

// The handle as a held directory: a plain directory, no reparse point.
bool hold(nt::Handle handle, Dir& dir) {
    const std::optional<nt::HandleInfo> info =
        handle.valid() ? nt::query(handle.get()) : std::nullopt;
    if (!info || nt::is_reparse(info->attributes) || !info->directory) {
        return false;
    }
    dir.path = nt::volume_path(handle.get());
    dir.handle = std::move(handle);
    return !dir.path.empty();
}

// The directory `name` below `at`, created first when `disposition` asks
// for it. FILE_OPEN_REPARSE_POINT keeps a reparse point at the name from
// being followed on Windows; Wine follows a host's symbolic link anyway, and
// the place the handle reports then refuses it.
bool open_directory(const Dir& at, const std::wstring& name, ULONG disposition, Dir& out) {
    nt::OpenRequest request;
    request.access = nt::kReadDirectoryAccess;
    request.share = kHeldShare;
    request.disposition = disposition;
    request.directory = true;
    nt::Handle handle;
    return NT_SUCCESS(nt::open_relative(at.handle.get(), name, request, handle)) &&
           nt::reports_path(handle.get(), at.path, name) && hold(std::move(handle), out);
}

std::wstring wide(const std::string& component) {
    return path_from_utf8(component).native();
}

}  // namespace

struct RootedDir::State {
    Dir root;
    HeldWalk<Dir> held;  // on the way to the last parent reached
};

RootedDir::RootedDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
RootedDir::RootedDir(RootedDir&&) noexcept = default;
RootedDir& RootedDir::operator=(RootedDir&&) noexcept = default;
RootedDir::~RootedDir() = default;

// The parent is opened by name and held; the new directory is created
// relative to it, and the handle of the creation is the one held from then
// on, so no name is resolved again.
RootedDir RootedDir::create_new(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        fail("Could not create delta output directory");
    }
    Dir parent;
    auto state = std::make_unique<State>();
    if (!hold(nt::open_path(std::filesystem::absolute(path).parent_path(), nt::kReadDirectoryAccess,
                            kHeldShare),
              parent) ||
        !open_directory(parent, name.native(), kFileCreate, state->root)) {
        fail("Could not create delta output directory");
    }
    return RootedDir(std::move(state));
}

RootedDir RootedDir::open_existing(const std::filesystem::path& path) {
    auto state = std::make_unique<State>();
    if (!hold(nt::open_path(path, nt::kReadDirectoryAccess, kHeldShare), state->root)) {
        fail("Could not open directory: " + path_to_utf8(path));
    }
    return RootedDir(std::move(state));
}

namespace {

// The held directory `prefix` ("" for the root), walked to from the held
// one nearest on its way; missing directories are created when `create` is
// set. Null on failure.
const Dir* directory_of(RootedDir::State& state, const std::string& prefix, bool create) {
    return state.held.reach(
        state.root, prefix,
        [create](const Dir& at, std::string_view component) -> std::optional<Dir> {
            Dir next;
            if (!open_directory(at, wide(std::string(component)), create ? kFileOpenIf : kFileOpen,
                                next)) {
                return std::nullopt;
            }
            return next;
        });
}

// The directory holding the file at `release_path`, and the file's name.
const Dir* parent_of(RootedDir::State& state, const std::string& release_path, bool create,
                     std::wstring& name) {
    const std::size_t slash = release_path.rfind('/');
    name = wide(release_path.substr(slash == std::string::npos ? 0 : slash + 1));
    const std::string prefix =
        slash == std::string::npos ? std::string() : release_path.substr(0, slash);
    return directory_of(state, prefix, create);
}

}  // namespace

struct RootedFile::Handle {
    explicit Handle(nt::Handle file) : handle(std::move(file)) {}
    nt::Handle handle;
};

// FILE_CREATE fails for any existing name, a link or junction included; the
// file is created relative to its held parent and shares nothing while open.
// Windows files carry no permission bits: the new file inherits the access
// list of its directory.
RootedFile RootedDir::create_file(const std::string& release_path, std::uint32_t) {
    std::wstring name;
    const Dir* parent = parent_of(*state_, release_path, true, name);
    if (parent == nullptr) {
        fail("Could not create target directory: " + release_path);
    }
    nt::OpenRequest request;
    request.access = GENERIC_READ | GENERIC_WRITE;
    request.disposition = kFileCreate;
    request.directory = false;
    nt::Handle file;
    const NTSTATUS status = nt::open_relative(parent->handle.get(), name, request, file);
    if (!NT_SUCCESS(status)) {
        fail((status == kStatusObjectNameCollision ? "Target file already exists: "
                                                   : "Could not create target file: ") +
             release_path);
    }
    return RootedFile(std::make_unique<RootedFile::Handle>(std::move(file)));
}

RootedFile RootedDir::open_file(const std::string& release_path, std::uint64_t max_bytes,
                                std::uint64_t* size) {
    std::wstring name;
    const Dir* parent = parent_of(*state_, release_path, false, name);
    const std::string message = "Could not read file: " + release_path;
    if (parent == nullptr) {
        fail(message);
    }
    nt::OpenRequest request;
    request.access = GENERIC_READ;
    request.share = FILE_SHARE_READ;
    request.directory = false;
    nt::Handle file;
    if (!NT_SUCCESS(nt::open_relative(parent->handle.get(), name, request, file)) ||
        !nt::reports_path(file.get(), parent->path, name)) {
        fail(message);
    }
    const std::optional<nt::HandleInfo> info = nt::query(file.get());
    if (!info || nt::is_reparse(info->attributes) || info->directory || info->size > max_bytes) {
        fail(message);
    }
    *size = info->size;
    return RootedFile(std::make_unique<RootedFile::Handle>(std::move(file)));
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
