// A rooted directory: a directory opened once, without following links, beneath
// which files are opened, created, moved and removed by name, never following a
// link that an entry name or an element of the directory's own path may be.
//
// Every element of the path given to open() is opened in turn without following
// links, by one walk written once (rooted_directory.cpp) from the volume root
// through openDirectory (POSIX: openat with O_NOFOLLOW | O_DIRECTORY from "/"
// or the working directory; Windows: NtCreateFile relative to the parent's
// handle with FILE_OPEN_REPARSE_POINT, a check of the attributes and of the
// place each element's handle reports, every element's handle held without
// FILE_SHARE_DELETE so that none of them can be renamed while the rooted
// directory lives). A link or reparse
// point anywhere in the path fails the open; an element that is swapped for a
// link after the open changes nothing, because the operations work from the
// directory's handle on both platforms.
//
// Names given to the operations are single path elements ("a.txt", never
// "a/b" or ".."); anything else fails with an invalid-argument error.
//
// Trust: every directory a walk opens is checked on its handle, as it is
// opened, for who could write or replace it (see TrustScope); a directory that
// another account could change fails the walk with untrustedError().
//
// Errors are reported through `ec` (cleared on success) with the platform's own
// codes, like the FileSystem seam; no operation throws. A link met where a
// file or directory was expected fails with linkRefusedError().
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "updater/engine/file_system.h"

namespace kestrovan::updater {

// Which form of the one trust rule a directory must meet. The updater acts only
// on what no account but its own and the system's administrators can write or
// replace: POSIX: the owner is the effective user or root, the mode gives no
// write to others, and none to the group unless that group is the owner's
// private group with no other member; Windows: the owner and every allowed
// ACE that grants a right to write, delete or change the security belong to
// the updater's user, Administrators, SYSTEM or TrustedInstaller.
enum class TrustScope {
    // A directory the updater works in (creates, moves, removes, lists or
    // reads back entries): the rule as stated.
    Acted,
    // A directory above those, only walked through: also accepted when others
    // may add entries but not remove or rename what they do not own (POSIX: a
    // root-owned sticky directory such as /tmp; Windows: a right to add files
    // or subdirectories only, as C:\ grants to every user).
    Above,
};

// Why the rule refused a directory or file.
enum class TrustProblem {
    None = 0,
    OwnedByAnotherAccount = 1,
    WritableByAnotherAccount = 2,
    SecurityUnreadable = 3,  // its owner or permissions could not be read
    // POSIX: an entry of its access ACL lets another account write it.
    WritableThroughAcl = 4,
    // POSIX: its default ACL lets another account write what is created in it.
    DefaultAclGrantsWrite = 5,
};

// An error code of the trust rule; its message is the reason ("writable by
// another account"). A refusal names the directory or file refused in the
// code itself (`refused`, which the platform layers always give); a code
// without a path names none.
std::error_code untrustedError(TrustProblem problem,
                               const std::filesystem::path& refused = {}) noexcept;
bool isUntrustedError(const std::error_code& ec) noexcept;
// The problem an error of the rule reports; None for any other error.
TrustProblem trustProblemOf(const std::error_code& ec) noexcept;
// The path an error of the rule names, in displayPath form; empty for a code
// that names none and for any other error.
std::string refusedPath(const std::error_code& ec);

class RootedDirectory {
  public:
    // Opens the directory `path` as described above: the last element must
    // meet TrustScope::Acted, every element above it TrustScope::Above. On
    // failure returns nullptr with `ec` set, and `refused` (when given) names
    // the element at which the walk stopped.
    static std::unique_ptr<RootedDirectory> open(const std::filesystem::path& path,
                                                 std::error_code& ec,
                                                 std::filesystem::path* refused = nullptr);

    virtual ~RootedDirectory() = default;
    RootedDirectory(const RootedDirectory&) = delete;
    RootedDirectory& operator=(const RootedDirectory&) = delete;

    // The path the directory was opened at (for messages).
    const std::filesystem::path& path() const noexcept { return path_; }

    // Opens the subdirectory `name`; a link, a non-directory or a directory
    // that fails the trust rule for `scope` fails.
    virtual std::unique_ptr<RootedDirectory> openDirectory(
        const std::filesystem::path& name, std::error_code& ec,
        TrustScope scope = TrustScope::Acted) = 0;

    // Checks this directory, through its handle, against the trust rule.
    virtual void checkTrust(TrustScope scope, std::error_code& ec) = 0;

    // Appends `bytes` to the file `name` with one write at its end: a missing
    // file is created exclusively (POSIX: mode 0644); an existing entry is
    // appended to only when it is a regular file with one link that meets the
    // trust rule. A link is never followed (linkRefusedError()), and the open
    // never waits (POSIX: O_NONBLOCK, so a FIFO cannot block it); anything but
    // such a file fails with an invalid-argument error.
    virtual void appendToFile(const std::filesystem::path& name, const std::string& bytes,
                              std::error_code& ec) = 0;

    // Checks the regular file `name` against the trust rule on a handle
    // opened without following a link (a link fails with linkRefusedError(),
    // anything but a regular file with an invalid-argument error).
    virtual void checkFileTrust(const std::filesystem::path& name, std::error_code& ec) = 0;

    // Opens the file `name` with the seam's OpenMode semantics. A final link is
    // never followed: ReadLocked hands out the link itself (as
    // FILE_FLAG_OPEN_REPARSE_POINT does) so that the caller can see and refuse
    // it; every other mode fails on it. CreateExclusive fails if anything exists
    // under the name; CreateTruncate removes what exists (the entry itself, a
    // link included) and then creates exclusively. The new file's entry is not
    // durable until the directory is synced or the file moved.
    virtual std::unique_ptr<FileHandle> openFile(const std::filesystem::path& name, OpenMode mode,
                                                 std::error_code& ec,
                                                 std::uint32_t permissionBits = 0) = 0;

    // Replaces `toName` in `destination` by the entry `name` atomically; returns
    // once both directories' entries are durable. A read-only destination file
    // is replaced like any other.
    virtual void moveReplacing(const std::filesystem::path& name, RootedDirectory& destination,
                               const std::filesystem::path& toName, std::error_code& ec) = 0;

    // Removes the file or link `name` itself (a missing one is an error, see
    // isNotFoundError), read-only or not, then makes the removal durable.
    virtual void removeFile(const std::filesystem::path& name, std::error_code& ec) = 0;

    // Removes a file, a link or an empty directory; a missing entry is not an
    // error. Durable on return unless `durable` is false (then the removal
    // survives a power cut only once the directory is synced, removed, or
    // changed durably again). Returns whether something was removed.
    virtual bool removeEntry(const std::filesystem::path& name, std::error_code& ec,
                             bool durable = true) = 0;

    // Creates the directory `name` and makes the new entry durable. POSIX:
    // with exactly `permissionBits` without write for the group and others,
    // whatever the umask. Returns false when a
    // real directory (not a link) already exists under the name; anything
    // else under the name is an error.
    virtual bool createDirectory(const std::filesystem::path& name, std::error_code& ec,
                                 std::uint32_t permissionBits = kPublicDirectoryBits) = 0;

    // The attributes of the entry `name` itself, not following a link.
    virtual PathAttributes entryAttributes(const std::filesystem::path& name,
                                           std::error_code& ec) = 0;

    // The entries of the directory, each path joined to path(); the type is the
    // entry's own (a link or reparse point is file_type::symlink), and a
    // regular file comes with its size.
    virtual std::vector<DirectoryEntry> list(std::error_code& ec) = 0;

    // Makes the directory's entries durable (POSIX: fsync of the directory;
    // Windows: none needed, the metadata log is flushed by write-through moves
    // and by the file system itself).
    virtual void sync(std::error_code& ec) = 0;

    // The entries below this directory, as FileSystem::listTree describes
    // them. The default walks with openDirectory and list.
    virtual std::vector<TreeEntry> listTree(std::error_code& ec);

    // removeTree's walk for the entry `name` (see removeTree); only the
    // removal of `name` itself is synced, and only when `durable`. The default
    // walks with entryAttributes, openDirectory, list and removeEntry.
    virtual std::uintmax_t removeSubtree(const std::filesystem::path& name, bool durable,
                                         std::error_code& ec);

    // Copies the file `name` to `toName` in `destination`, which must not exist:
    // the source is opened without following a link, the destination created
    // exclusively, exactly `size` bytes copied handle to handle (see
    // FileSystem::copyFile) and flushed. The copy carries the source's
    // permission bits without write for the group and others (POSIX), or its
    // read-only, hidden and system attributes (Windows), applied through the
    // open handle. CopySource::ReadBack checks the source as OpenMode::ReadBack.
    void copyFile(const std::filesystem::path& name, RootedDirectory& destination,
                  const std::filesystem::path& toName, std::error_code& ec,
                  std::uint64_t size = kSizeWhenOpened, CopySource source = CopySource::Any);

  protected:
    explicit RootedDirectory(std::filesystem::path path) : path_(std::move(path)) {}

    // The platform's primitives of open(), the one walk from the root.
    struct RootWalk {
        std::filesystem::path path;  // what the opened directory's path() is
        std::filesystem::path root;  // the volume root, as refusals name it
        // The root as the platform opens it (POSIX: "/" or "."; Windows: the
        // extended-length drive or UNC share root).
        std::filesystem::path opened;
        std::vector<std::filesystem::path> elements;  // below the root ("." left out)
    };
    // Splits `path` into its root and elements; false with `ec` set when the
    // path has no form that a walk can take.
    static bool planWalk(const std::filesystem::path& path, RootWalk& walk, std::error_code& ec);
    // Opens the walk's root directory (its trust is checked by the walk),
    // with walk.root as its path().
    static std::unique_ptr<RootedDirectory> openRoot(const RootWalk& walk, std::error_code& ec);

    // The platform's primitives of copyFile.
    struct CarriedAttributes {
        // The permissionBits the copy is created with (POSIX: never more than
        // the source grants; Windows: none).
        std::uint32_t createBits = 0;
        // What carryAttributes sets once the bytes are written: POSIX the
        // source's permission bits, Windows its read-only, hidden, system and
        // archive attributes.
        std::uint32_t carried = 0;
    };
    // Opens the regular file `name` to copy from, without following a link
    // (linkRefusedError(); anything but a regular file: notRegularFileError()),
    // and checked as OpenMode::ReadBack for CopySource::ReadBack; `carried`
    // receives what the copy takes from it.
    virtual std::unique_ptr<FileHandle> openCopySource(const std::filesystem::path& name,
                                                       CopySource source,
                                                       CarriedAttributes& carried,
                                                       std::error_code& ec) = 0;
    // Sets `carried` on the copy through its own handle (one that openFile
    // created).
    static void carryAttributes(FileHandle& copy, const CarriedAttributes& carried,
                                std::error_code& ec);

    // The argument checks every platform makes before an operation: each
    // name must be one entry name (isSingleEntryName); otherwise `ec` is an
    // invalid-argument error and the result false.
    static bool checkEntryName(const std::filesystem::path& name, std::error_code& ec);
    static bool checkEntryNames(const std::filesystem::path& name,
                                const std::filesystem::path& toName, std::error_code& ec);
    // The error for an entry that is not the regular file an operation needs
    // (a directory, a device, a FIFO, or a file with other names where one
    // name is required): an invalid-argument error on every platform.
    static std::error_code notRegularFileError() noexcept;

  private:
    std::filesystem::path path_;
};

// Error for a link met where none was expected (ELOOP / ERROR_CANT_ACCESS_FILE).
std::error_code linkRefusedError() noexcept;

// `path` without a Windows extended-length prefix ("\\?\C:\x" -> "C:\x",
// "\\?\UNC\s\x" -> "\\s\x"), which the standard library cannot
// normalize; other paths (all POSIX paths) unchanged.
std::filesystem::path withoutExtendedPrefix(const std::filesystem::path& path);

// True when `name` is one path element usable as an entry name.
bool isSingleEntryName(const std::filesystem::path& name);

// The parent directory of `path` opened as a rooted directory, and the final
// name in `name`. A path without a parent is taken relative to the working
// directory.
std::unique_ptr<RootedDirectory> openParentDirectory(const std::filesystem::path& path,
                                                     std::filesystem::path& name,
                                                     std::error_code& ec);

// Removes the entry `name` of `parent` and, for a real directory, everything
// beneath it: the walk deletes a link or reparse point itself and never
// descends through one. A missing entry is not an error. Only the final
// removal is made durable (a removal cut short leaves a smaller tree that a
// repeated call finishes). Returns the number of entries removed.
std::uintmax_t removeTree(RootedDirectory& parent, const std::filesystem::path& name,
                          std::error_code& ec);

// Creates `path` and every missing parent, one element at a time from the
// root, each opened without following links, each new entry made durable
// with `permissionBits` (POSIX). Existing elements are walked through as
// TrustScope::Above; a directory in which one is created must meet
// TrustScope::Acted. Returns whether a directory was created. An element that
// exists as anything but a real directory fails.
bool createDirectoryChain(const std::filesystem::path& path, std::error_code& ec,
                          std::uint32_t permissionBits = kPublicDirectoryBits);

// Creates the directories of the relative path `rest` beneath `start`, each
// element opened first and created only when missing, as createDirectoryChain
// does. Returns whether a directory was created. An element that exists as
// anything but a real directory fails.
bool createDirectoriesBeneath(RootedDirectory& start, const std::filesystem::path& rest,
                              std::error_code& ec,
                              std::uint32_t permissionBits = kPublicDirectoryBits);

// The seam's mutating operations carried out through rooted directories; the
// platform file systems derive from it and add the remaining queries.
class RootedFileSystem : public FileSystem {
  public:
    std::unique_ptr<FileHandle> openFile(const std::filesystem::path& path, OpenMode mode,
                                         std::error_code& ec,
                                         std::uint32_t permissionBits = 0) override;
    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec) override;
    void removeFile(const std::filesystem::path& path, std::error_code& ec) override;
    bool remove(const std::filesystem::path& path, std::error_code& ec) override;
    std::uintmax_t removeAll(const std::filesystem::path& path, std::error_code& ec) override;
    bool createDirectories(const std::filesystem::path& path, std::error_code& ec,
                           std::uint32_t permissionBits = kPublicDirectoryBits) override;
    PathAttributes attributes(const std::filesystem::path& path, std::error_code& ec) override;
    // Through the walk like every other call, so never following a link: a
    // link is file_type::symlink, and its size is an error.
    std::filesystem::file_status status(const std::filesystem::path& path,
                                        std::error_code& ec) override;
    std::uintmax_t fileSize(const std::filesystem::path& path, std::error_code& ec) override;
    // Not following a final link on either platform (mingw's symlink_status
    // follows junctions and links): a reparse point is file_type::symlink.
    std::filesystem::file_status symlinkStatus(const std::filesystem::path& path,
                                               std::error_code& ec) override;
    std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path,
                                              std::error_code& ec) override;
    std::vector<TreeEntry> listTree(const std::filesystem::path& path,
                                    std::error_code& ec) override;
    void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec, std::uint64_t size = kSizeWhenOpened,
                  CopySource source = CopySource::Any) override;
    void syncDirectory(const std::filesystem::path& path, std::error_code& ec) override;
    // Each held directory is opened by RootedDirectory::open at once when it
    // exists (else when an operation beneath it first needs it) and kept
    // until its last hold is released. Like the engine, not thread-safe.
    void holdDirectories(const std::vector<std::filesystem::path>& directories) override;
    void releaseDirectories(const std::vector<std::filesystem::path>& directories) override;

  private:
    struct Held {
        std::filesystem::path path;                  // as named
        std::filesystem::path key;                   // lexically normal, for matching
        std::unique_ptr<RootedDirectory> directory;  // null until needed
        int holds = 0;
    };
    // A directory either opened for one operation or shared with the held ones.
    class DirectoryRef {
      public:
        DirectoryRef() = default;
        explicit DirectoryRef(std::shared_ptr<RootedDirectory> owned)
            : owned_(std::move(owned)), directory_(owned_.get()) {}
        explicit DirectoryRef(RootedDirectory& held) : directory_(&held) {}
        RootedDirectory* operator->() const noexcept { return directory_; }
        RootedDirectory& operator*() const noexcept { return *directory_; }
        explicit operator bool() const noexcept { return directory_ != nullptr; }

      private:
        std::shared_ptr<RootedDirectory> owned_;
        RootedDirectory* directory_ = nullptr;
    };

    // The directory `path`, from the held directory it lies beneath if any,
    // else by a walk from the root.
    DirectoryRef openDirectoryAt(const std::filesystem::path& path, std::error_code& ec);
    // The parent of `path` as openDirectoryAt gives it, and the final name.
    DirectoryRef openParentAt(const std::filesystem::path& path, std::filesystem::path& name,
                              std::error_code& ec);
    // The parent directories of `from` and `to`, for an operation between them.
    struct ParentPair {
        DirectoryRef source;
        std::filesystem::path sourceName;
        DirectoryRef destination;
        std::filesystem::path destinationName;
    };
    bool openParents(const std::filesystem::path& from, const std::filesystem::path& to,
                     ParentPair& pair, std::error_code& ec);
    // The held directory that `path` lies in or beneath (the nearest), opened,
    // with the elements of `path` below it in `rest` and its matching key in
    // `heldKey` (when given); null when none applies.
    RootedDirectory* heldAncestor(const std::filesystem::path& path, std::filesystem::path& rest,
                                  std::filesystem::path* heldKey = nullptr);
    // Closes every held directory that is `path` or lies beneath it, before
    // `path` is moved or removed.
    void releaseCovered(const std::filesystem::path& path);

    // A subdirectory of a held directory, opened from its parent's handle by
    // an operation beneath it and held for the next ones, until it or an
    // ancestor is moved or removed, or the directory it lies in is released.
    struct Subdirectory {
        std::filesystem::path key;  // lexically normal, for matching
        std::shared_ptr<RootedDirectory> directory;
    };
    // How many subdirectories are held at most; beyond it the oldest goes, so
    // that a wide release tree costs a bounded number of handles.
    static constexpr std::size_t kHeldSubdirectories = 64;

    std::vector<Held> held_;
    std::vector<Subdirectory> subdirectories_;
};

}  // namespace kestrovan::updater
