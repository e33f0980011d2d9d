// Thin platform layer of the release tree model: every file-system call of
// this directory goes through here. file_system_win.cpp holds the Win32
// calls, file_system_posix.cpp the nearest POSIX mechanisms; each function
// of the POSIX file says how it maps the Windows facility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace kestrovan::delta::tree_fs {

enum class EntryType { regular, directory, symlink, junction, other };

// The type of the entry itself, links not followed. Empty when the query
// fails, including when nothing is at the path.
std::optional<EntryType> entry_type_no_follow(const std::filesystem::path& path);

// True when the entry's attributes can be read and mark it as a reparse point.
bool has_reparse_attribute(const std::filesystem::path& path);

// True when the status of the path can be read with links followed.
bool status_following_links(const std::filesystem::path& path);

// A file opened for reading raw bytes relative to a held directory
// (TreeDir::open_file), sharing read and write access. Closed when destroyed.
class InputFile {
  public:
    InputFile(InputFile&&) noexcept;
    InputFile& operator=(InputFile&&) noexcept;
    ~InputFile();

    // Reads up to `size` bytes. Returns the count read, 0 at end of file,
    // empty on a read error.
    std::optional<std::size_t> read(void* buffer, std::size_t size);

  private:
    friend class TreeDir;
    struct Handle;
    explicit InputFile(std::unique_ptr<Handle> handle);
    std::unique_ptr<Handle> handle_;
};

// One directory's entries, without "." and "..", in the platform's order.
struct DirectoryEntry {
    std::filesystem::path name;     // one component
    std::optional<EntryType> type;  // as the enumeration reported it, if it did
};

// Which file an open one is, and when its metadata last changed: equal
// identities of two opens (with equal lengths) mean the same file, not
// replaced or rewritten in between. POSIX: st_dev, st_ino and st_ctim of
// fstat on the open descriptor. All zero where the platform layer does not
// report them, which makes every identity equal.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::int64_t change_time = 0;  // nanoseconds since the platform's epoch
    bool operator==(const FileIdentity&) const = default;
};

// What the opened file itself reports: its type, hard-link count, length,
// identity and permission bits.
struct OpenedFileInfo {
    EntryType type = EntryType::other;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
    FileIdentity identity;
    std::uint32_t permissions = 0;  // POSIX: st_mode & 07777; Windows has none: 0
};

// One directory held open, from which its entries are reached by name
// without following a link, however the names above it are swapped
// meanwhile. Every one is reached from its volume's root, element by element
// (open_directory_from_root): POSIX: a descriptor, each opened with
// openat(O_DIRECTORY | O_NOFOLLOW) relative to its parent's. Windows: a
// handle, each opened with NtCreateFile relative to its parent's
// (FILE_OPEN_REPARSE_POINT, checked on the handle).
class TreeDir {
  public:
    // The root directory of the volume the absolute `path` lies on, opened by
    // its name: "/" on POSIX, "\\?\X:\" on Windows (a path on no drive
    // letter is refused). The one by-name open of the walk from the root
    // (open_directory_from_root): every other directory is reached from it.
    static std::optional<TreeDir> open_volume_root(const std::filesystem::path& path);
    TreeDir(TreeDir&&) noexcept;
    TreeDir& operator=(TreeDir&&) noexcept;
    ~TreeDir();

    // The subdirectory `name` (one component); empty when it is not an
    // ordinary directory or cannot be opened.
    std::optional<TreeDir> open_child(const std::filesystem::path& name) const;
    // The directory `name` (one component) made in this one and held, checked
    // as open_child checks it. Empty when it cannot be made or opened, or
    // when the name is taken, unless `existing_ok` and it is an ordinary
    // directory, which is then opened.
    std::optional<TreeDir> make_child(const std::filesystem::path& name, bool existing_ok) const;
    // Every entry, without "." and "..", in the platform's order, read at once
    // so that nothing stays open; false when enumeration fails.
    bool list(std::vector<DirectoryEntry>& entries) const;
    // The type of the entry `name` itself, links not followed, and whether it
    // carries the reparse-point attribute; empty when the query fails.
    std::optional<EntryType> entry_type(const std::filesystem::path& name) const;
    bool is_reparse_point(const std::filesystem::path& name) const;
    // The entry `name` opened for reading, never through a link, with what
    // the opened file reports in `info`; empty when it cannot be opened.
    std::optional<InputFile> open_file(const std::filesystem::path& name,
                                       OpenedFileInfo& info) const;

    // The platform's handle and what it knows of it (tree_dir_posix.h,
    // tree_dir_win.h), for the platform files that create and read entries
    // in a held directory.
    struct State;
    const State& native() const { return *state_; }

  private:
    explicit TreeDir(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The directory `dir` (made absolute against the working directory and
// normalized lexically) reached from the root of its volume one element at a
// time, each opened relative to the one before as open_child opens it: a
// link at any element, swapped in at any moment before the walk passes it,
// fails the walk rather than redirect it, and what is held afterwards stays
// the directory reached whatever its names become. Empty on failure.
std::optional<TreeDir> open_directory_from_root(const std::filesystem::path& dir);

// That walk, kept where it stops: `dir` is the deepest directory reached
// (empty when not even the volume's root could be opened) and `blocked` the
// absolute path of the element below it that could not be opened, empty
// when the walk reached its end. `blocked_by_link` tells whether `dir`
// lists that element as a link or reparse point.
struct RootWalk {
    std::optional<TreeDir> dir;
    std::filesystem::path blocked;
    bool blocked_by_link = false;
};
RootWalk walk_from_root(const std::filesystem::path& dir);

// The absolute form of `path` (absolute_path); throws
// std::filesystem::filesystem_error("absolute") when it cannot be made.
std::filesystem::path absolute_or_throw(const std::filesystem::path& path);

// The directory of an input or an output, held from before anything is
// checked, read or written: `path` made absolute (absolute_or_throw), its
// parent reached by the walk from the root. An input is then opened, and an
// output made, relative to `dir` under `name`.
struct HeldParent {
    explicit HeldParent(const std::filesystem::path& path);
    // Whether anything has the name in the held parent, a link included
    // (never followed); false when the parent is not held. A name ending in
    // a separator names the parent itself.
    bool name_is_taken() const;

    std::filesystem::path parent_path;  // absolute
    std::filesystem::path name;         // one element; empty after a trailing separator
    std::optional<TreeDir> dir;         // empty when the walk failed
    // When the walk failed at a link or reparse point: that element's path.
    std::filesystem::path link;
};

// The path with every link resolved, as the file system reports it for the
// existing entry. Empty when the entry cannot be opened or resolved.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);

// The absolute form of the path, made without touching the entry itself.
// On failure sets `error` and returns an empty optional.
std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path,
                                                   std::error_code& error);

// One path component as UTF-8, strictly: throws std::system_error with the
// platform's conversion error when the name is not valid text.
std::string component_to_utf8(const std::filesystem::path& component);

// The path as narrow text for messages (never throws).
std::string display_text(const std::filesystem::path& path);

}  // namespace kestrovan::delta::tree_fs
