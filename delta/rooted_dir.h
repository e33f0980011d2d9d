// A directory held open, beneath which files are created and read by
// release path ('/'-separated components, already validated) without ever
// following a link, in whatever way the names are swapped meanwhile: every
// step starts from a handle this object holds, never from a name resolved
// afresh from the top.
//
// The directories are the tree layer's held directories (tree_fs::TreeDir):
// each component is opened or made relative to its parent's handle
// (POSIX: openat(O_NOFOLLOW | O_DIRECTORY), mkdirat; Windows: NtCreateFile
// with FILE_OPEN_REPARSE_POINT, the handle checked to be a plain directory
// where its name puts it, held without delete sharing); files are created
// exclusively relative to the held parent (rooted_dir_posix.cpp,
// rooted_dir_win.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delta/tree/file_system.h"

namespace kestrovan::delta {

// One file opened below a RootedDir, read or written through its own handle
// only; closed when the object goes.
class RootedFile {
  public:
    RootedFile(RootedFile&&) noexcept;
    RootedFile& operator=(RootedFile&&) noexcept;
    ~RootedFile();

    // Up to `size` bytes into `buffer`; 0 at the end of the file; nothing
    // when reading fails.
    std::optional<std::size_t> read(void* buffer, std::size_t size);
    // Writes all `size` bytes; false when that fails.
    bool write(const void* data, std::size_t size);
    // Cuts the file to length 0, for content that turned out wrong after it
    // was written; false when that fails.
    bool discard();
    // Closes the handle; false when the system reports an error.
    bool close();

    struct Handle;  // the platform's handle

  private:
    friend class RootedDir;
    explicit RootedFile(std::unique_ptr<Handle> handle);
    // The platform's halves of RootedDir::create_file and open_file: the
    // entry `name` of the held directory `dir`; `release_path` names it in
    // messages.
    static RootedFile create_in(const tree_fs::TreeDir& dir, const std::filesystem::path& name,
                                std::uint32_t permissions, const std::string& release_path);
    static RootedFile open_in(const tree_fs::TreeDir& dir, const std::filesystem::path& name,
                              std::uint64_t max_bytes, std::uint64_t* size,
                              const std::string& release_path);
    std::unique_ptr<Handle> handle_;
};

// The POSIX permission bits a new file takes unless told otherwise.
// Windows has no such bits and ignores them.
inline constexpr std::uint32_t kNewFilePermissions = 0644;

class RootedDir {
  public:
    // Creates `name` (one component) as a new directory in the held
    // directory `parent` and holds it from the handle of its creation.
    // Throws std::runtime_error("Could not create delta output directory") when
    // anything exists there or it cannot be created or opened as created.
    static RootedDir create_new(const tree_fs::TreeDir& parent, const std::filesystem::path& name);
    // The same in the parent of `path`, reached from the volume's root by
    // tree_fs::open_directory_from_root.
    static RootedDir create_new(const std::filesystem::path& path);
    // Opens the existing directory `path`, reached from the volume's root by
    // tree_fs::open_directory_from_root: a link at any element is refused.
    // Throws std::runtime_error("Could not open directory: " + path).
    static RootedDir open_existing(const std::filesystem::path& path);

    RootedDir(RootedDir&&) noexcept;
    RootedDir& operator=(RootedDir&&) noexcept;
    ~RootedDir();

    // Creates the missing directories above the file at `release_path`, then
    // the file itself, exclusively, with exactly the POSIX `permissions`
    // (whatever the umask), and writes `bytes` through that handle.
    // Throws std::runtime_error: "Target file already exists: ",
    // "Could not create target directory: ", "Could not create target file: "
    // or "Could not finish target file: ", each followed by `release_path`.
    void write_new_file(const std::string& release_path, std::span<const std::uint8_t> bytes,
                        std::uint32_t permissions = kNewFilePermissions);

    // The content of the ordinary file at `release_path`, reached without
    // following any link; refuses one longer than `max_bytes`. Throws
    // std::runtime_error("Could not read file: " + release_path).
    std::vector<std::uint8_t> read_file(const std::string& release_path, std::uint64_t max_bytes);

    // The ordinary file at `release_path`, reached as read_file reaches it and
    // open for reading; `*size` receives its length at the time it was
    // opened. Throws what read_file throws.
    RootedFile open_file(const std::string& release_path, std::uint64_t max_bytes,
                         std::uint64_t* size);
    // The new, empty file at `release_path`, made as write_new_file makes it
    // and open for writing. Throws what write_new_file throws before writing.
    RootedFile create_file(const std::string& release_path,
                           std::uint32_t permissions = kNewFilePermissions);

    // The directory itself, held since it was made or opened: what is in
    // it is read again (the final scan) only through this.
    const tree_fs::TreeDir& root() const;

    struct State;

  private:
    explicit RootedDir(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The components of a '/'-separated release path.
std::vector<std::string> release_path_components(const std::string& release_path);

}  // namespace kestrovan::delta
