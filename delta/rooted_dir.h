// A directory opened once, beneath which files are created and read by
// release path ('/'-separated components, already validated) without ever
// following a link, in whatever way the names are swapped meanwhile: every
// step starts from a handle this object holds, never from a name resolved
// afresh from the top.
//
// POSIX: each component is opened with openat(O_NOFOLLOW | O_DIRECTORY)
// relative to its parent's descriptor and created with mkdirat/openat(O_EXCL).
// Windows: each component is opened with NtCreateFile relative to its
// parent's handle (FILE_OPEN_REPARSE_POINT, the handle checked to be a plain
// directory where its name puts it) and held without delete sharing; files
// are created with FILE_CREATE relative to the held parent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
    std::unique_ptr<Handle> handle_;
};

// The POSIX permission bits a new file takes unless told otherwise.
// Windows has no such bits and ignores them.
inline constexpr std::uint32_t kNewFilePermissions = 0644;

class RootedDir {
  public:
    // Creates `path` as a new directory (its parent must exist) and opens it.
    // Throws std::runtime_error("Could not create delta output directory") when
    // anything exists there or it cannot be created or opened as created.
    static RootedDir create_new(const std::filesystem::path& path);
    // Opens the existing directory `path`, refusing a link at its last
    // component. Throws std::runtime_error("Could not open directory: " + path).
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

    struct State;  // the platform's handles

  private:
    explicit RootedDir(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The components of a '/'-separated release path.
std::vector<std::string> release_path_components(const std::string& release_path);

}  // namespace kestrovan::delta
