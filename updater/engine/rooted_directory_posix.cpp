// Rooted directories on POSIX (Linux): a directory file descriptor and the
// openat family.
//
// Mappings from the Windows semantics the engine is written for:
// - A reparse point is a symbolic link; "open the reparse point itself"
//   (FILE_FLAG_OPEN_REPARSE_POINT) is O_NOFOLLOW, falling back to an O_PATH
//   handle on the link so that the caller sees it and refuses it.
// - CREATE_NEW is O_CREAT | O_EXCL | O_NOFOLLOW: neither an existing file nor a
//   planted link (dangling or not) can be written through.
// - MOVEFILE_WRITE_THROUGH and the NTFS metadata log are an fsync of every
//   directory whose entries changed: rename, unlink, rmdir and mkdir are atomic
//   but not durable until their directory is synced.
// - A read-only file (no write bits) needs no special handling: removing or
//   replacing an entry needs rights on the directory only.
// - Windows error codes are errno values.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "updater/engine/rooted_directory.h"
#include "updater/engine/trust_rule_posix.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

std::error_code lastError() {
    return {errno, std::generic_category()};
}

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    bool valid() const noexcept { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

  private:
    int fd_;
};

// openat that never follows a final link and retries an interrupted call.
int openAtRetrying(int directory, const char* name, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::openat(directory, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

class PosixFileHandle final : public FileHandle {
  public:
    explicit PosixFileHandle(UniqueFd fd) : fd_(std::move(fd)) {}
    int fd() const noexcept { return fd_.get(); }

    void read(void* buffer, std::size_t capacity, std::size_t& bytesRead,
              std::error_code& ec) override {
        bytesRead = 0;
        ssize_t n;
        do {
            n = ::read(fd_.get(), buffer, capacity);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            ec = lastError();
            return;
        }
        ec.clear();
        bytesRead = static_cast<std::size_t>(n);
    }

    void write(const void* data, std::size_t size, std::size_t& bytesWritten,
               std::error_code& ec) override {
        bytesWritten = 0;
        ec.clear();
        const char* bytes = static_cast<const char*>(data);
        while (bytesWritten < size) {
            ssize_t n = ::write(fd_.get(), bytes + bytesWritten, size - bytesWritten);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                ec = lastError();
                return;
            }
            if (n == 0)
                return;  // short write without an error
            bytesWritten += static_cast<std::size_t>(n);
        }
    }

    void flush(std::error_code& ec) override {
        if (::fsync(fd_.get()) != 0) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    void rewind(std::error_code& ec) override {
        if (::lseek(fd_.get(), 0, SEEK_SET) < 0) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    HandleAttributes queryAttributes(std::error_code& ec) override {
        struct stat st {};
        if (!stat(st, ec))
            return {};
        return {S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
    }

    std::uint64_t queryLinkCount(std::error_code& ec) override {
        struct stat st {};
        if (!stat(st, ec))
            return 0;
        return static_cast<std::uint64_t>(st.st_nlink);
    }

    std::uint64_t querySize(std::error_code& ec) override {
        struct stat st {};
        if (!stat(st, ec))
            return 0;
        if (st.st_size < 0) {
            ec = std::make_error_code(std::errc::value_too_large);
            return 0;
        }
        return static_cast<std::uint64_t>(st.st_size);
    }

    std::uint32_t permissionBits() const noexcept override {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0)
            return 0;
        return static_cast<std::uint32_t>(st.st_mode & 0777);
    }

  private:
    bool stat(struct stat& st, std::error_code& ec) {
        if (::fstat(fd_.get(), &st) != 0) {
            ec = lastError();
            return false;
        }
        ec.clear();
        return true;
    }

    UniqueFd fd_;
};

// The rule's error for what `fd` refers to; a refusal names `where`.
std::error_code trustError(int fd, TrustScope scope, const fs::path& where) {
    const TrustProblem problem = trustOfDescriptor(fd, scope);
    if (problem == TrustProblem::None)
        return {};
    return untrustedError(problem, where);
}

// The bits of what the updater creates: never write for the group or others,
// whatever the bits asked for or copied (a stage's 0666 release file, an
// original's 0775 mode); reading and execution are kept as given.
mode_t createdBits(mode_t bits) {
    return bits & 0755;
}

// A file read back from the updater's own state, checked on the descriptor
// it is read through: a regular file with one name that meets the rule.
std::error_code readBackError(int fd, const fs::path& where) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return lastError();
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return std::make_error_code(std::errc::invalid_argument);
    return trustError(fd, TrustScope::Acted, where);
}

// Directories are opened O_RDONLY so that they can be synced and listed; an
// element that may be searched but not read (mode 0711 above the installation)
// falls back to O_PATH, which still resolves names beneath it.
int openDirectoryAt(int parent, const char* name) {
    int fd = openAtRetrying(parent, name, O_RDONLY | O_DIRECTORY);
    if (fd < 0 && errno == EACCES)
        fd = openAtRetrying(parent, name, O_PATH | O_DIRECTORY);
    return fd;
}

// O_NOFOLLOW on a link gives ELOOP, with O_DIRECTORY sometimes ENOTDIR; both
// mean "not a directory that may be entered".
std::error_code directoryOpenError(int parent, const char* name) {
    const int error = errno;
    struct stat st {};
    if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return linkRefusedError();
    return {error, std::generic_category()};
}

class PosixRootedDirectory final : public RootedDirectory {
  public:
    PosixRootedDirectory(fs::path path, UniqueFd fd)
        : RootedDirectory(std::move(path)), fd_(std::move(fd)) {}

    int fd() const noexcept { return fd_.get(); }

    std::unique_ptr<RootedDirectory> openDirectory(const fs::path& name, std::error_code& ec,
                                                   TrustScope scope) override {
        if (!checkEntryName(name, ec))
            return nullptr;
        UniqueFd child(openDirectoryAt(fd(), name.c_str()));
        if (!child.valid()) {
            ec = directoryOpenError(fd(), name.c_str());
            return nullptr;
        }
        ec = trustError(child.get(), scope, path() / name);
        if (ec)
            return nullptr;
        return std::make_unique<PosixRootedDirectory>(path() / name, std::move(child));
    }

    void checkTrust(TrustScope scope, std::error_code& ec) override {
        ec = trustError(fd(), scope, path());
    }

    void appendToFile(const fs::path& name, const std::string& bytes,
                      std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return;
        UniqueFd file(openAtRetrying(fd(), name.c_str(),
                                     O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOCTTY, 0644));
        if (file.valid()) {
            if (::fchmod(file.get(), 0644) != 0) {
                ec = lastError();
                return;
            }
        } else if (errno == EEXIST) {
            // O_NONBLOCK: a FIFO opens at once or fails (no reader), and is
            // then refused below like every other non-regular file.
            file = UniqueFd(
                openAtRetrying(fd(), name.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY));
            if (!file.valid()) {
                ec = errno == ELOOP ? linkRefusedError() : lastError();
                return;
            }
            struct stat st {};
            if (::fstat(file.get(), &st) != 0) {
                ec = lastError();
                return;
            }
            if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
                ec = notRegularFileError();
                return;
            }
            ec = trustError(file.get(), TrustScope::Acted, path() / name);
            if (ec)
                return;
        } else {
            ec = errno == ELOOP ? linkRefusedError() : lastError();
            return;
        }
        std::size_t written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                ec = n < 0 ? lastError() : writeFaultError();
                return;
            }
            written += static_cast<std::size_t>(n);
        }
        ec.clear();
    }

    void checkFileTrust(const fs::path& name, std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return;
        // O_PATH: no read right is needed, and with O_NOFOLLOW a final link
        // is opened itself, to be seen and refused.
        UniqueFd file(openAtRetrying(fd(), name.c_str(), O_PATH));
        if (!file.valid()) {
            ec = lastError();
            return;
        }
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) {
            ec = lastError();
            return;
        }
        if (S_ISLNK(st.st_mode)) {
            ec = linkRefusedError();
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            ec = notRegularFileError();
            return;
        }
        ec = trustError(file.get(), TrustScope::Acted, path() / name);
    }

    std::unique_ptr<FileHandle> openFile(const fs::path& name, OpenMode mode, std::error_code& ec,
                                         std::uint32_t permissionBits) override {
        if (!checkEntryName(name, ec))
            return nullptr;
        // Explicit, never what the umask leaves: the bits asked for (as
        // createdBits leaves them), or 0644.
        const mode_t bits =
            createdBits(static_cast<mode_t>(permissionBits != 0 ? permissionBits & 0777 : 0644));
        int fd = -1;
        switch (mode) {
            case OpenMode::ReadShared:
            case OpenMode::ReadBack:
                // O_NONBLOCK keeps a FIFO from blocking the open; it does not
                // change reads of regular files.
                fd = openAtRetrying(this->fd(), name.c_str(), O_RDONLY | O_NONBLOCK);
                break;
            case OpenMode::ReadLocked:
                fd = openAtRetrying(this->fd(), name.c_str(), O_RDONLY | O_NONBLOCK);
                if (fd < 0 && errno == ELOOP) {
                    // The final element is a symbolic link: hand out the link
                    // itself, as FILE_FLAG_OPEN_REPARSE_POINT would.
                    fd = openAtRetrying(this->fd(), name.c_str(), O_PATH);
                }
                break;
            case OpenMode::ReadWriteExisting:
                fd = openAtRetrying(this->fd(), name.c_str(), O_RDWR);
                break;
            case OpenMode::CreateTruncate:
                if (::unlinkat(this->fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
                    ec = lastError();
                    return nullptr;
                }
                [[fallthrough]];
            case OpenMode::CreateExclusive:
                fd = openAtRetrying(this->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, bits);
                break;
        }
        if (fd < 0) {
            ec = errno == ELOOP ? linkRefusedError() : lastError();
            return nullptr;
        }
        UniqueFd owner(fd);
        if (mode == OpenMode::ReadBack) {
            ec = readBackError(owner.get(), path() / name);
            if (ec)
                return nullptr;
        }
        if (mode == OpenMode::CreateTruncate || mode == OpenMode::CreateExclusive) {
            // The umask applies to open(); the file must carry exactly the bits
            // asked for (an executable stays executable).
            if (::fchmod(owner.get(), bits) != 0) {
                ec = lastError();
                return nullptr;
            }
        }
        ec.clear();
        return std::make_unique<PosixFileHandle>(std::move(owner));
    }

    void moveReplacing(const fs::path& name, RootedDirectory& destination, const fs::path& toName,
                       std::error_code& ec) override {
        if (!checkEntryNames(name, toName, ec))
            return;
        auto& to = static_cast<PosixRootedDirectory&>(destination);
        if (::renameat(fd(), name.c_str(), to.fd(), toName.c_str()) != 0) {
            ec = lastError();
            return;
        }
        // rename is atomic but not durable: only an fsync of the directories
        // makes the new name (and the removal of the old one) survive a power cut.
        to.sync(ec);
        if (!ec && !sameDirectory(to))
            sync(ec);
    }

    void removeFile(const fs::path& name, std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return;
        if (::unlinkat(fd(), name.c_str(), 0) != 0) {
            ec = lastError();
            return;
        }
        sync(ec);
    }

    bool removeEntry(const fs::path& name, std::error_code& ec, bool durable) override {
        if (!checkEntryName(name, ec))
            return false;
        struct stat st {};
        if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                ec.clear();
                return false;
            }
            ec = lastError();
            return false;
        }
        if (::unlinkat(fd(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            if (errno == ENOENT) {
                ec.clear();
                return false;
            }
            ec = lastError();
            return false;
        }
        if (durable)
            sync(ec);
        else
            ec.clear();
        return !ec;
    }

    bool createDirectory(const fs::path& name, std::error_code& ec,
                         std::uint32_t permissionBits) override {
        if (!checkEntryName(name, ec))
            return false;
        const mode_t bits = createdBits(static_cast<mode_t>(permissionBits & 0777));
        if (::mkdirat(fd(), name.c_str(), bits) != 0) {
            if (errno != EEXIST) {
                ec = lastError();
                return false;
            }
            struct stat st {};
            if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ec = lastError();
                return false;
            }
            if (S_ISLNK(st.st_mode))
                ec = linkRefusedError();
            else if (!S_ISDIR(st.st_mode))
                ec = std::make_error_code(std::errc::not_a_directory);
            else
                ec.clear();
            return false;
        }
        // mkdir applies the umask; the bits must be exactly these. The name
        // was just made in a directory no other account can change.
        if (::fchmodat(fd(), name.c_str(), bits, 0) != 0) {
            ec = lastError();
            return false;
        }
        sync(ec);
        return !ec;
    }

    PathAttributes entryAttributes(const fs::path& name, std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return {};
        struct stat st {};
        if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ec = lastError();
            return {};
        }
        ec.clear();
        return {S_ISDIR(st.st_mode), S_ISLNK(st.st_mode),
                !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)};
    }

    std::vector<DirectoryEntry> list(std::error_code& ec) override {
        std::vector<std::string> names;
        if (!readNames(fd(), names, ec))
            return {};
        std::vector<DirectoryEntry> entries;
        for (const std::string& name : names) {
            std::uintmax_t size = 0;
            const fs::file_type type = entryType(fd(), name, size);
            entries.push_back({path() / name, type, size});
        }
        return entries;
    }

    // Descriptor to descriptor, with the relative paths as plain strings: no
    // directory object and no path with an element list per level, so the
    // cost per entry stays the same however deep it lies.
    std::vector<TreeEntry> listTree(std::error_code& ec) override {
        struct Frame {
            UniqueFd owned;  // invalid for this directory itself
            int fd;
            std::string relative;
            std::vector<std::string> subdirectories;
            std::size_t next = 0;
        };
        std::vector<TreeEntry> entries;
        std::vector<Frame> stack;
        auto enter = [&](UniqueFd owned, int directory, std::string relative) {
            std::vector<std::string> names;
            if (!readNames(directory, names, ec))
                return;
            Frame frame{std::move(owned), directory, std::move(relative), {}, 0};
            for (std::string& name : names) {
                std::uintmax_t size = 0;
                const fs::file_type type = entryType(directory, name, size);
                entries.push_back(
                    {frame.relative.empty() ? name : frame.relative + '/' + name, type, size});
                if (type == fs::file_type::directory)
                    frame.subdirectories.push_back(std::move(name));
            }
            if (!frame.subdirectories.empty())
                stack.push_back(std::move(frame));
        };
        enter(UniqueFd(), fd(), std::string());
        while (!ec && !stack.empty()) {
            Frame& top = stack.back();
            const std::string name = top.subdirectories[top.next++];
            UniqueFd child(openDirectoryAt(top.fd, name.c_str()));
            if (!child.valid()) {
                ec = directoryOpenError(top.fd, name.c_str());
                break;
            }
            std::string relative = top.relative.empty() ? name : top.relative + '/' + name;
            // Every directory of the walk meets the rule, as openDirectory's
            // do; its path is made only for a refusal's message.
            const TrustProblem problem = trustOfDescriptor(child.get(), TrustScope::Acted);
            if (problem != TrustProblem::None) {
                ec = untrustedError(problem, path() / relative);
                break;
            }
            if (top.next == top.subdirectories.size())
                stack.pop_back();  // nothing left to open from it: closed now
            const int opened = child.get();
            enter(std::move(child), opened, std::move(relative));
        }
        if (ec)
            return {};
        return entries;
    }

    std::uintmax_t removeSubtree(const fs::path& name, bool durable, std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return 0;
        std::uintmax_t removed = 0;
        const bool gone = removeBeneath(fd(), name.native(), removed, ec);
        if (!ec && gone && durable)
            sync(ec);
        return removed;
    }

    // A directory that could only be opened O_PATH (searchable, not readable)
    // cannot be synced through that descriptor: it is opened again readable
    // from the descriptor itself, and a change to a directory that cannot be
    // synced fails rather than pass as durable.
    void sync(std::error_code& ec) override {
        int target = fd();
        UniqueFd readable;
        const int flags = ::fcntl(fd(), F_GETFL);
        if (flags >= 0 && (flags & O_PATH) != 0) {
            readable = UniqueFd(openAtRetrying(fd(), ".", O_RDONLY | O_DIRECTORY));
            if (!readable.valid()) {
                ec = lastError();
                return;
            }
            target = readable.get();
        }
        if (::fsync(target) != 0) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

  protected:
    std::unique_ptr<FileHandle> openCopySource(const fs::path& name, CopySource from,
                                               CarriedAttributes& carried,
                                               std::error_code& ec) override {
        UniqueFd source(openAtRetrying(fd(), name.c_str(), O_RDONLY | O_NONBLOCK));
        if (!source.valid()) {
            ec = errno == ELOOP ? linkRefusedError() : lastError();
            return nullptr;
        }
        struct stat st {};
        if (::fstat(source.get(), &st) != 0) {
            ec = lastError();
            return nullptr;
        }
        if (!S_ISREG(st.st_mode)) {
            ec = notRegularFileError();
            return nullptr;
        }
        if (from == CopySource::ReadBack) {
            ec = readBackError(source.get(), path() / name);
            if (ec)
                return nullptr;
        }
        // The source's permission bits, less write for the group and others
        // (createdBits): a backup of an executable stays executable, a
        // read-only file stays read-only, and the descriptor is writable
        // whatever the bits. Set-user-ID, set-group-ID and sticky never pass to
        // a copy the updater makes as its own account. A source without any
        // bit is copied into a file only the owner can read until it gets none.
        const std::uint32_t bits = st.st_mode & 0777;
        carried.createBits = bits != 0 ? bits : 0600;
        carried.carried = bits;
        ec.clear();
        return std::make_unique<PosixFileHandle>(std::move(source));
    }

  private:
    // The names in the directory `directory` (no "." or ".."). fdopendir takes
    // ownership of its descriptor: the listing goes through a duplicate opened
    // from the descriptor itself, never through a path.
    static bool readNames(int directory, std::vector<std::string>& names, std::error_code& ec) {
        UniqueFd copy(openAtRetrying(directory, ".", O_RDONLY | O_DIRECTORY));
        if (!copy.valid()) {
            ec = lastError();
            return false;
        }
        DIR* stream = ::fdopendir(copy.get());
        if (stream == nullptr) {
            ec = lastError();
            return false;
        }
        (void)copy.release();
        errno = 0;
        while (const dirent* entry = ::readdir(stream)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..")
                names.push_back(std::move(name));
            errno = 0;
        }
        const int error = errno;
        ::closedir(stream);
        if (error != 0) {
            ec = {error, std::generic_category()};
            return false;
        }
        ec.clear();
        return true;
    }

    // The entry's own type (a link is file_type::symlink) and, for a regular
    // file, its size; unknown when it cannot be queried.
    static fs::file_type entryType(int directory, const std::string& name, std::uintmax_t& size) {
        struct stat st {};
        size = 0;
        if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fs::file_type::unknown;
        if (S_ISLNK(st.st_mode))
            return fs::file_type::symlink;
        if (S_ISDIR(st.st_mode))
            return fs::file_type::directory;
        if (!S_ISREG(st.st_mode))
            return fs::file_type::unknown;
        size = st.st_size > 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
        return fs::file_type::regular;
    }

    // Removes `name` in `parent` and, for a real directory, everything beneath
    // it first (a link is removed itself, never entered). Returns whether
    // `name` was removed; a missing entry is no error. Each level holds one
    // descriptor until its entries are gone.
    static bool removeBeneath(int parent, const std::string& name, std::uintmax_t& removed,
                              std::error_code& ec) {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                ec.clear();
                return false;
            }
            ec = lastError();
            return false;
        }
        const bool directory = S_ISDIR(st.st_mode);
        if (directory) {
            UniqueFd child(openAtRetrying(parent, name.c_str(), O_RDONLY | O_DIRECTORY));
            if (!child.valid()) {
                ec = directoryOpenError(parent, name.c_str());
                return false;
            }
            std::vector<std::string> names;
            if (!readNames(child.get(), names, ec))
                return false;
            for (const std::string& entry : names) {
                removeBeneath(child.get(), entry, removed, ec);
                if (ec)
                    return false;
            }
        }
        if (::unlinkat(parent, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
            if (errno == ENOENT) {
                ec.clear();
                return false;
            }
            ec = lastError();
            return false;
        }
        ++removed;
        ec.clear();
        return true;
    }

    bool sameDirectory(const PosixRootedDirectory& other) const {
        struct stat mine {};
        struct stat theirs {};
        return ::fstat(fd(), &mine) == 0 && ::fstat(other.fd(), &theirs) == 0 &&
               mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
    }

    UniqueFd fd_;
};

}  // namespace

bool RootedDirectory::planWalk(const fs::path& path, RootWalk& walk, std::error_code& ec) {
    walk.path = path.lexically_normal();
    walk.root = walk.path.is_absolute() ? walk.path.root_path() : fs::path(".");
    walk.opened = walk.root;
    walk.elements.clear();
    for (const fs::path& element : walk.path.relative_path()) {
        if (!element.empty() && element != ".")
            walk.elements.push_back(element);
    }
    ec.clear();
    return true;
}

std::unique_ptr<RootedDirectory> RootedDirectory::openRoot(const RootWalk& walk,
                                                           std::error_code& ec) {
    UniqueFd root(::open(walk.opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        ec = lastError();
        return nullptr;
    }
    ec.clear();
    return std::make_unique<PosixRootedDirectory>(walk.root, std::move(root));
}

// A copy is created with at most its source's bits (openFile applies
// createdBits); here it gets exactly them.
void RootedDirectory::carryAttributes(FileHandle& copy, const CarriedAttributes& carried,
                                      std::error_code& ec) {
    const int fd = static_cast<PosixFileHandle&>(copy).fd();
    if (::fchmod(fd, createdBits(static_cast<mode_t>(carried.carried))) != 0) {
        ec = lastError();
        return;
    }
    ec.clear();
}

// Every RootedDirectory this platform makes is a PosixRootedDirectory.
int descriptorOf(const RootedDirectory& directory) {
    return static_cast<const PosixRootedDirectory&>(directory).fd();
}

std::error_code linkRefusedError() noexcept {
    return {ELOOP, std::generic_category()};
}

}  // namespace kestrovan::updater
