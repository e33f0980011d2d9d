// The engine's file-operation seam.
//
// Every file operation of the transaction engine goes through a FileSystem.
// The real implementation is the platform layer (file_system_win.cpp,
// file_system_posix.cpp). The engine has no file system of its own: every
// entry point and every lower function that touches a file takes the instance
// it acts through (the updater's run makes one and passes it to all of them,
// the same one that holds its directories), and a test passes another one,
// typically a FileSystemWrapper that overrides a few calls and forwards the
// rest (see fault_injection.h), so that it can fail the Nth operation or cut
// power.
//
// Links: no operation follows a link or reparse point in the path it is given,
// neither the final element nor any parent (see rooted_directory.h), the
// queries included.
// A link met where none is expected fails with linkRefusedError().
//
// Durability: every operation that changes a directory entry (move, removal,
// directory creation) returns only once the change is on the disk (POSIX:
// fsync of the changed directories); a file created by openFile or copyFile is
// durable by name only once it is moved, its directory changes again durably,
// or its directory is synced with syncDirectory.
//
// Error reporting: operations never throw (except SimulatedCrash from a test
// implementation); they report failure through `ec`, cleared on success. Error
// codes are the platform's own (Win32 error codes in std::system_category on
// Windows, errno values on POSIX), so a std::system_error built from one reads
// exactly as the system describes it. Operations that mirror a std::filesystem
// operation ("the standard remove", "create directories", "status") keep its
// semantics and its error codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace kestrovan::updater {

// Modes of what the engine creates on POSIX, set exactly (the umask never
// applies): directories of the installation, and the engine's own private
// directories and files (transaction and backup directories, journal slots).
inline constexpr std::uint32_t kPublicDirectoryBits = 0755;
inline constexpr std::uint32_t kPrivateDirectoryBits = 0700;
inline constexpr std::uint32_t kPrivateFileBits = 0600;

// FileSystem::copyFile: copy as many bytes as the source has when opened.
inline constexpr std::uint64_t kSizeWhenOpened = ~std::uint64_t{0};

// Kinds of operation, for fault injection and counting.
enum class FileOperation : std::int32_t {
    Open,               // FileSystem::openFile
    Read,               // FileHandle::read
    Write,              // FileHandle::write
    Flush,              // FileHandle::flush (FlushFileBuffers / fsync)
    Rewind,             // FileHandle::rewind
    Query,              // FileHandle::queryAttributes / queryLinkCount / querySize
    Move,               // FileSystem::moveReplacing
    RemoveFile,         // FileSystem::removeFile
    Remove,             // FileSystem::remove
    RemoveAll,          // FileSystem::removeAll
    CreateDirectories,  // FileSystem::createDirectories
    Status,             // FileSystem::status / symlinkStatus / fileSize / attributes
    List,               // FileSystem::listDirectory / listTree
    Copy,               // FileSystem::copyFile
    SyncDirectory,      // FileSystem::syncDirectory
};

const char* fileOperationName(FileOperation operation) noexcept;

enum class OpenMode : std::int32_t {
    // Reading, every kind of sharing allowed, existing file (journal slots, digests).
    ReadShared,
    // Reading a release file so that no writer, deleter or renamer can get in while
    // the handle is open; a link is opened itself, not followed.
    // Windows: GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING,
    //          FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT.
    ReadLocked,
    // Reading and writing an existing file, sharing reading only (flushing a file).
    ReadWriteExisting,
    // Writing a new file, no sharing restriction (journal temporary): whatever
    // holds the name (a link itself, never its target) is removed first, then
    // the file is created exclusively.
    CreateTruncate,
    // Writing a new file that must not exist yet, no sharing (copy temporary):
    // O_CREAT | O_EXCL | O_NOFOLLOW / CREATE_NEW; a planted link fails it.
    CreateExclusive,
    // Reading back a file of the updater's own state (journal slots, backups,
    // markers), sharing like ReadShared: the opened file must be a regular
    // file with one name that meets the trust rule (rooted_directory.h) on
    // the handle read from, else the open fails (untrustedError(), or an
    // invalid-argument error for another type or a second name).
    ReadBack,
};

// What the source of FileSystem::copyFile must be.
enum class CopySource : std::int32_t {
    // Any regular file (an original of the installation).
    Any,
    // A file of the updater's own state, opened as OpenMode::ReadBack checks.
    ReadBack,
};

// Attributes read through an open handle.
struct HandleAttributes {
    bool directory = false;
    bool reparsePoint = false;  // POSIX: a symbolic link
};

// Attributes of a path, not following a final link (GetFileAttributesW).
struct PathAttributes {
    bool directory = false;
    bool reparsePoint = false;  // POSIX: a symbolic link
    bool special = false;       // POSIX: a device, a FIFO or a socket
};

struct DirectoryEntry {
    std::filesystem::path path;       // the directory's path joined with the name
    std::filesystem::file_type type;  // not following links
    std::uintmax_t size = 0;          // a regular file's size as listed; else 0
};

// An entry of a tree listing (FileSystem::listTree).
struct TreeEntry {
    // Below the listed directory, in the native form with the preferred
    // separator (a plain string: a deep path costs no element list).
    std::filesystem::path::string_type relativePath;
    std::filesystem::file_type type;  // not following links
    std::uintmax_t size = 0;          // a regular file's size as listed; else 0
};

// An open file. Closed when destroyed. Reads and writes work at the file position.
class FileHandle {
  public:
    virtual ~FileHandle() = default;
    FileHandle() = default;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // Reads up to `capacity` bytes; `bytesRead` is 0 at end of file.
    virtual void read(void* buffer, std::size_t capacity, std::size_t& bytesRead,
                      std::error_code& ec) = 0;
    // Writes; `bytesWritten` may be less than `size` only together with an error or
    // when the device accepted fewer bytes (a short write).
    virtual void write(const void* data, std::size_t size, std::size_t& bytesWritten,
                       std::error_code& ec) = 0;
    // Puts the file's data on the disk (FlushFileBuffers / fsync).
    virtual void flush(std::error_code& ec) = 0;
    // Moves the file position back to the start.
    virtual void rewind(std::error_code& ec) = 0;
    virtual HandleAttributes queryAttributes(std::error_code& ec) = 0;
    virtual std::uint64_t queryLinkCount(std::error_code& ec) = 0;
    virtual std::uint64_t querySize(std::error_code& ec) = 0;
    // POSIX permission bits of the open file (0 where the platform has none).
    virtual std::uint32_t permissionBits() const noexcept { return 0; }
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // Opens `path`. On success returns the handle and clears `ec`; on failure
    // returns nullptr. With CreateExclusive or CreateTruncate and a non-zero
    // `permissionBits`, a POSIX platform gives the new file those bits (Windows
    // has none and ignores them).
    virtual std::unique_ptr<FileHandle> openFile(const std::filesystem::path& path, OpenMode mode,
                                                 std::error_code& ec,
                                                 std::uint32_t permissionBits = 0) = 0;

    // Replaces `to` by `from` atomically and returns only once the replacement is
    // on the disk. Windows: MoveFileExW(MOVEFILE_REPLACE_EXISTING |
    // MOVEFILE_WRITE_THROUGH). POSIX: rename, then fsync of the destination's
    // directory.
    virtual void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                               std::error_code& ec) = 0;

    // Deletes one file or link itself (DeleteFileW), read-only or not. A missing
    // file is an error
    // (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND; POSIX: ENOENT / ENOTDIR),
    // see isNotFoundError.
    virtual void removeFile(const std::filesystem::path& path, std::error_code& ec) = 0;

    // The standard remove: a file or an empty directory; a missing path is not an
    // error. Returns whether something was removed.
    virtual bool remove(const std::filesystem::path& path, std::error_code& ec) = 0;

    // The recursive remove, by the project's own walk: a link or reparse point
    // is removed itself and never descended through. Returns the number of
    // entries removed; a missing path is not an error.
    virtual std::uintmax_t removeAll(const std::filesystem::path& path, std::error_code& ec) = 0;

    // Create-directories, one element at a time without following links; an
    // existing link or file among the elements is an error. Every directory
    // created gets exactly `permissionBits` on POSIX, never what the umask
    // leaves (Windows: the ACL its parent passes on). Returns whether a
    // directory was created.
    virtual bool createDirectories(const std::filesystem::path& path, std::error_code& ec,
                                   std::uint32_t permissionBits = kPublicDirectoryBits) = 0;

    // The standard status queries. The real file system follows no link in
    // either (a link is file_type::symlink); a test's may. A missing path
    // gives file_type::not_found together with an error code.
    virtual std::filesystem::file_status status(const std::filesystem::path& path,
                                                std::error_code& ec) = 0;
    virtual std::filesystem::file_status symlinkStatus(const std::filesystem::path& path,
                                                       std::error_code& ec) = 0;

    // Size of a regular file (a link is an error).
    virtual std::uintmax_t fileSize(const std::filesystem::path& path, std::error_code& ec) = 0;

    // GetFileAttributesW; POSIX: lstat.
    virtual PathAttributes attributes(const std::filesystem::path& path, std::error_code& ec) = 0;

    // The entries of one directory (no "." or ".."), in no particular order.
    virtual std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path,
                                                      std::error_code& ec) = 0;

    // Every entry below the directory `path`, recursively, each directory
    // before the entries beneath it. The walk goes from handle to handle: each
    // directory is opened once, by name from its parent, without following a
    // link, and a link or reparse point is listed (file_type::symlink) but
    // never entered. Its cost grows linearly with the number of entries, and
    // a chain of nested directories holds only a few handles open at a time.
    // Any failure ends the walk with `ec` set and nothing returned.
    virtual std::vector<TreeEntry> listTree(const std::filesystem::path& path,
                                            std::error_code& ec) = 0;

    // Copies a file to `to`, which must not exist (created exclusively), handle
    // to handle, then flushes the copy's data. Exactly `size` bytes are copied
    // (kSizeWhenOpened: the size the source has when it is opened); a source
    // that turns out longer or shorter fails the copy (sizeChangedError), so a
    // growing or sparse file never makes a copy larger than planned. The copy
    // takes the source's permission bits without write for the group and
    // others (POSIX: never set-user-ID, set-group-ID or sticky either), or its
    // read-only, hidden and system attributes (Windows). A link as source or
    // destination is refused; `source` says what the source must be.
    virtual void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                          std::error_code& ec, std::uint64_t size = kSizeWhenOpened,
                          CopySource source = CopySource::Any) = 0;

    // Makes the entries of the directory `path` durable: the files created in
    // it since its last sync keep their names through a power cut. POSIX:
    // fsync of the directory. Windows: nothing to do (see RootedDirectory::sync).
    virtual void syncDirectory(const std::filesystem::path& path, std::error_code& ec) = 0;

    // Names directories that the following operations work beneath (the
    // target, the transaction directory, the source, the workspace), in
    // addition to those already held; each stays held until released as
    // often as it was held. An implementation may open each one once, by the
    // same link-free walk as every other path (at once when it exists, else
    // when an operation first needs it), and resolve later paths beneath it
    // from that handle: the elements below it are still opened one by one
    // without following links, but the elements above it are not walked
    // again. A held directory that an operation moves or removes (or whose
    // ancestor it moves or removes) is closed first and opened again when
    // next needed. The default holds nothing.
    virtual void holdDirectories(const std::vector<std::filesystem::path>& directories) {
        (void)directories;
    }
    // Releases one hold of each of `directories` (see holdDirectories).
    virtual void releaseDirectories(const std::vector<std::filesystem::path>& directories) {
        (void)directories;
    }
};

// Holds `directories` in `fileSystem` for the life of the scope (see
// FileSystem::holdDirectories); releases them on destruction. Scopes nest.
class HeldDirectories {
  public:
    HeldDirectories(FileSystem& fileSystem, std::vector<std::filesystem::path> directories)
        : fileSystem_(fileSystem), directories_(std::move(directories)) {
        fileSystem_.holdDirectories(directories_);
    }
    ~HeldDirectories() { fileSystem_.releaseDirectories(directories_); }
    HeldDirectories(const HeldDirectories&) = delete;
    HeldDirectories& operator=(const HeldDirectories&) = delete;

  private:
    FileSystem& fileSystem_;
    std::vector<std::filesystem::path> directories_;
};

// Forwards every call to another FileSystem; derive and override what a test needs.
class FileSystemWrapper : public FileSystem {
  public:
    explicit FileSystemWrapper(FileSystem& target) : target_(target) {}
    FileSystem& target() const noexcept { return target_; }

    std::unique_ptr<FileHandle> openFile(const std::filesystem::path& path, OpenMode mode,
                                         std::error_code& ec,
                                         std::uint32_t permissionBits = 0) override {
        return target_.openFile(path, mode, ec, permissionBits);
    }
    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec) override {
        target_.moveReplacing(from, to, ec);
    }
    void removeFile(const std::filesystem::path& path, std::error_code& ec) override {
        target_.removeFile(path, ec);
    }
    bool remove(const std::filesystem::path& path, std::error_code& ec) override {
        return target_.remove(path, ec);
    }
    std::uintmax_t removeAll(const std::filesystem::path& path, std::error_code& ec) override {
        return target_.removeAll(path, ec);
    }
    bool createDirectories(const std::filesystem::path& path, std::error_code& ec,
                           std::uint32_t permissionBits = kPublicDirectoryBits) override {
        return target_.createDirectories(path, ec, permissionBits);
    }
    std::filesystem::file_status status(const std::filesystem::path& path,
                                        std::error_code& ec) override {
        return target_.status(path, ec);
    }
    std::filesystem::file_status symlinkStatus(const std::filesystem::path& path,
                                               std::error_code& ec) override {
        return target_.symlinkStatus(path, ec);
    }
    std::uintmax_t fileSize(const std::filesystem::path& path, std::error_code& ec) override {
        return target_.fileSize(path, ec);
    }
    PathAttributes attributes(const std::filesystem::path& path, std::error_code& ec) override {
        return target_.attributes(path, ec);
    }
    std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path,
                                              std::error_code& ec) override {
        return target_.listDirectory(path, ec);
    }
    std::vector<TreeEntry> listTree(const std::filesystem::path& path,
                                    std::error_code& ec) override {
        return target_.listTree(path, ec);
    }
    void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec, std::uint64_t size = kSizeWhenOpened,
                  CopySource source = CopySource::Any) override {
        target_.copyFile(from, to, ec, size, source);
    }
    void syncDirectory(const std::filesystem::path& path, std::error_code& ec) override {
        target_.syncDirectory(path, ec);
    }
    void holdDirectories(const std::vector<std::filesystem::path>& directories) override {
        target_.holdDirectories(directories);
    }
    void releaseDirectories(const std::vector<std::filesystem::path>& directories) override {
        target_.releaseDirectories(directories);
    }

  private:
    FileSystem& target_;
};

// A new instance of the platform's real file system, holding no directory.
// There is no process-wide one: the updater's run makes its instance and
// passes it to everything it calls.
std::unique_ptr<FileSystem> makeRealFileSystem();

// True when `ec` says that a path or one of its parents does not exist
// (Win32: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND; POSIX: ENOENT, ENOTDIR).
bool isNotFoundError(const std::error_code& ec) noexcept;

// True when `ec` says that a directory could not be removed because it is not
// empty (Win32: ERROR_DIR_NOT_EMPTY, 145; POSIX: ENOTEMPTY, EEXIST).
bool isDirectoryNotEmptyError(const std::error_code& ec) noexcept;

// Platform error codes the fault injector produces, so that injected failures
// read exactly like real ones.
std::error_code diskFullError() noexcept;          // ERROR_DISK_FULL / ENOSPC
std::error_code accessDeniedError() noexcept;      // ERROR_ACCESS_DENIED / EACCES
std::error_code sharingViolationError() noexcept;  // ERROR_SHARING_VIOLATION / EBUSY
// What a write that stored fewer bytes than asked reports when the system gave
// no error code: ERROR_WRITE_FAULT (29) / EIO.
std::error_code writeFaultError() noexcept;
// What every operation reports after a simulated power cut: ERROR_NOT_READY / EIO.
std::error_code deviceNotReadyError() noexcept;
// A copy's source that held more bytes than planned (ERROR_FILE_TOO_LARGE /
// EFBIG) or fewer (ERROR_HANDLE_EOF / ENODATA).
std::error_code sizeChangedError(bool longer) noexcept;

}  // namespace kestrovan::updater
