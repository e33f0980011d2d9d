#include "delta/tree/file_system.h"
#include "delta/tree/release_limits.h"
#include "delta/tree/tree_dir_posix.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovan::delta::tree_fs {
namespace {

EntryType type_from_mode(mode_t mode) {
    if (S_ISREG(mode)) {
        return EntryType::regular;
    }
    if (S_ISDIR(mode)) {
        return EntryType::directory;
    }
    if (S_ISLNK(mode)) {
        return EntryType::symlink;
    }
    return EntryType::other;
}

}  // namespace

// lstat stands in for the attribute and reparse-tag query. A symbolic link is
// the only kind of link POSIX has; the junction type never occurs here.
std::optional<EntryType> entry_type_no_follow(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return type_from_mode(st.st_mode);
}

// The reparse-point attribute maps to "lstat reports a symbolic link".
bool has_reparse_attribute(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// stat follows links like the status query on Windows.
bool status_following_links(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

struct InputFile::Handle {
    ScopedFd fd;
};

InputFile::InputFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

std::optional<std::size_t> InputFile::read(void* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(handle_->fd.get(), buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

namespace {

std::optional<EntryType> type_from_dirent(unsigned char type) {
    switch (type) {
        case DT_REG:
            return EntryType::regular;
        case DT_DIR:
            return EntryType::directory;
        case DT_LNK:
            return EntryType::symlink;
        case DT_UNKNOWN:
            return std::nullopt;
        default:
            return EntryType::other;
    }
}

}  // namespace

TreeDir::TreeDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
TreeDir::TreeDir(TreeDir&&) noexcept = default;
TreeDir& TreeDir::operator=(TreeDir&&) noexcept = default;
TreeDir::~TreeDir() = default;

namespace {
constexpr int kTreeDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}  // namespace

// "/" is the root of the one tree of names POSIX has, and the one directory
// opened by name.
std::optional<TreeDir> TreeDir::open_volume_root(const std::filesystem::path& path) {
    if (!path.has_root_directory()) {
        return std::nullopt;
    }
    ScopedFd fd(::open("/", kTreeDirFlags));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    auto state = std::make_unique<State>();
    state->fd = std::move(fd);
    return TreeDir(std::move(state));
}

// A directory that may be passed through but not read (mode 0711 above a
// user's trees) is opened O_PATH: names beneath it still resolve from the
// descriptor, and O_DIRECTORY still refuses a link; only listing it fails.
std::optional<TreeDir> TreeDir::open_child(const std::filesystem::path& name) const {
    ScopedFd fd(::openat(state_->fd.get(), name.c_str(), kTreeDirFlags));
    if (fd.get() < 0 && errno == EACCES) {
        fd = ScopedFd(::openat(state_->fd.get(), name.c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (fd.get() < 0) {
        return std::nullopt;
    }
    auto state = std::make_unique<State>();
    state->fd = std::move(fd);
    return TreeDir(std::move(state));
}

// mkdirat never follows a link at the name (an existing one fails it with
// EEXIST), and the open that follows refuses one with O_NOFOLLOW.
std::optional<TreeDir> TreeDir::make_child(const std::filesystem::path& name,
                                           bool existing_ok) const {
    if (::mkdirat(state_->fd.get(), name.c_str(), 0777) != 0 && !(existing_ok && errno == EEXIST)) {
        return std::nullopt;
    }
    return open_child(name);
}

// The entries are read with getdents64 straight from the held descriptor
// (Linux; FindFirstFileW/FindNextFileW on Windows): a DIR stream would cost a
// duplicate of the descriptor, its checks and its close for every directory
// of the tree. The directory is read from its start whatever was read
// through the descriptor before.
bool TreeDir::list(std::vector<DirectoryEntry>& entries) const {
    entries.clear();
    if (state_->listed && ::lseek(state_->fd.get(), 0, SEEK_SET) != 0) {
        return false;
    }
    state_->listed = true;
    alignas(dirent64) char buffer[32768];
    for (;;) {
        const ssize_t got = ::getdents64(state_->fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return true;
        }
        for (ssize_t offset = 0; offset < got;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += d->d_reclen;
            const std::string_view name(d->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            DirectoryEntry& entry = entries.emplace_back();
            entry.name = std::filesystem::path(std::string(name));
            entry.type = type_from_dirent(d->d_type);
        }
    }
}

// fstatat without following stands in for the attribute query of the entry.
std::optional<EntryType> TreeDir::entry_type(const std::filesystem::path& name) const {
    struct stat st {};
    if (::fstatat(state_->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::nullopt;
    }
    return type_from_mode(st.st_mode);
}

// POSIX has no reparse attribute: its one kind of link shows in the entry's
// type, which every caller checks beside this, and every open below a
// TreeDir refuses a link with O_NOFOLLOW. No second query of the entry.
bool TreeDir::is_reparse_point(const std::filesystem::path&) const {
    return false;
}

// O_NOFOLLOW refuses a link at the name, O_NONBLOCK keeps a FIFO from
// blocking the open; type, link count and size then come from the opened
// file itself, so they describe exactly what is read.
std::optional<InputFile> TreeDir::open_file(const std::filesystem::path& name,
                                            OpenedFileInfo& info) const {
    ScopedFd fd(
        ::openat(state_->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || st.st_size < 0) {
        return std::nullopt;
    }
    info.type = type_from_mode(st.st_mode);
    info.links = static_cast<std::uint64_t>(st.st_nlink);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.permissions = static_cast<std::uint32_t>(st.st_mode & 07777);
    // The change time moves with every write, truncation, rename or change
    // of mode the file takes, so with device and inode it tells a file
    // rewritten in place from the one that was hashed.
    info.identity.volume = static_cast<std::uint64_t>(st.st_dev);
    info.identity.file = static_cast<std::uint64_t>(st.st_ino);
    info.identity.change_time =
        static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    auto handle = std::make_unique<InputFile::Handle>();
    handle->fd = std::move(fd);
    return InputFile(std::move(handle));
}

// realpath resolves every link of an existing path, like GetFinalPathNameByHandleW.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) {
        return std::nullopt;
    }
    return std::filesystem::path(resolved.get());
}

// The working directory joined with a relative path, as GetFullPathNameW does.
std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path,
                                                   std::error_code& error) {
    error.clear();
    if (path.empty()) {
        error = std::make_error_code(std::errc::invalid_argument);
        return std::nullopt;
    }
    if (path.is_absolute()) {
        return path;
    }
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    return std::filesystem::path(cwd.get()) / path;
}

// POSIX names are bytes; they must form valid UTF-8 to be converted.
std::string component_to_utf8(const std::filesystem::path& component) {
    const std::string& bytes = component.native();
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        std::size_t length = b < 0x80           ? 1
                             : (b >> 5) == 0x6  ? 2
                             : (b >> 4) == 0xE  ? 3
                             : (b >> 3) == 0x1E ? 4
                                                : 0;
        bool valid = length != 0 && i + length <= bytes.size();
        std::uint32_t code = length == 1 ? b : (b & (0x7F >> length));
        for (std::size_t k = 1; valid && k < length; ++k) {
            auto c = static_cast<unsigned char>(bytes[i + k]);
            valid = (c & 0xC0) == 0x80;
            code = (code << 6) | (c & 0x3F);
        }
        // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && code >= kMinimum[length] && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF);
        if (!valid) {
            throw std::system_error(EILSEQ, std::generic_category(),
                                    "Could not convert path to UTF-8");
        }
        i += length;
    }
    return bytes;
}

std::string display_text(const std::filesystem::path& path) {
    return escape_control_bytes(path.native());
}

}  // namespace kestrovan::delta::tree_fs
