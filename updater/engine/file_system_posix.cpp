// The real file system on POSIX (Linux).
//
// Mappings from the Windows semantics the engine is written for:
// - Share modes do not exist. A release file opened ReadLocked cannot be kept
//   safe from writers; LockedReleaseFile::copyTo hashes what it copies instead
//   and refuses bytes that differ from those it verified.
// - A reparse point is a symbolic link; "open the reparse point itself"
//   (FILE_FLAG_OPEN_REPARSE_POINT) is O_NOFOLLOW, falling back to an O_PATH
//   handle on the link so that the caller sees it and refuses it.
// - Link counts are st_nlink.
// - FlushFileBuffers is fsync. MOVEFILE_WRITE_THROUGH is an fsync of the
//   directories touched by the rename: without it a power cut can lose the
//   rename even though rename itself is atomic.
// - Windows error codes are errno values.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "updater/engine/file_system.h"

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

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

class PosixFileHandle final : public FileHandle {
  public:
    explicit PosixFileHandle(UniqueFd fd) : fd_(std::move(fd)) {}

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
        return static_cast<std::uint32_t>(st.st_mode & 07777);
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

// fsync of a directory, so that the names it holds survive a power cut.
std::error_code syncDirectory(const fs::path& directory) {
    UniqueFd fd(openRetrying(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY));
    if (!fd.valid())
        return lastError();
    if (::fsync(fd.get()) != 0)
        return lastError();
    return {};
}

class PosixFileSystem final : public StandardFileSystem {
  public:
    std::unique_ptr<FileHandle> openFile(const fs::path& path, OpenMode mode, std::error_code& ec,
                                         std::uint32_t permissionBits) override {
        int fd = -1;
        switch (mode) {
            case OpenMode::ReadShared:
                // O_NONBLOCK keeps a FIFO from blocking the open; it does not
                // change reads of regular files.
                fd = openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK);
                break;
            case OpenMode::ReadLocked:
                fd = openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
                if (fd < 0 && errno == ELOOP) {
                    // The final element is a symbolic link: hand out the link
                    // itself, as FILE_FLAG_OPEN_REPARSE_POINT would.
                    fd = openRetrying(path.c_str(), O_PATH | O_NOFOLLOW);
                }
                break;
            case OpenMode::ReadWriteExisting:
                fd = openRetrying(path.c_str(), O_RDWR);
                break;
            case OpenMode::CreateTruncate:
                fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                  permissionBits != 0 ? permissionBits : 0666);
                break;
            case OpenMode::CreateExclusive:
                fd = openRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL,
                                  permissionBits != 0 ? permissionBits : 0666);
                break;
        }
        if (fd < 0) {
            ec = lastError();
            return nullptr;
        }
        UniqueFd owner(fd);
        if (permissionBits != 0 &&
            (mode == OpenMode::CreateTruncate || mode == OpenMode::CreateExclusive)) {
            // The umask applies to open(); the copy must carry exactly the bits
            // asked for (an executable stays executable).
            if (::fchmod(owner.get(), permissionBits) != 0) {
                ec = lastError();
                return nullptr;
            }
        }
        ec.clear();
        return std::make_unique<PosixFileHandle>(std::move(owner));
    }

    void moveReplacing(const fs::path& from, const fs::path& to, std::error_code& ec) override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            ec = lastError();
            return;
        }
        // rename is atomic but not durable: only an fsync of the directories
        // makes the new name (and the removal of the old one) survive a power cut.
        ec = syncDirectory(to.parent_path());
        if (!ec && from.parent_path() != to.parent_path())
            ec = syncDirectory(from.parent_path());
    }

    void removeFile(const fs::path& path, std::error_code& ec) override {
        if (::unlink(path.c_str()) != 0) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    PathAttributes attributes(const fs::path& path, std::error_code& ec) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            ec = lastError();
            return {};
        }
        ec.clear();
        return {S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)};
    }

    void copyFile(const fs::path& from, const fs::path& to, std::error_code& ec) override {
        UniqueFd source(openRetrying(from.c_str(), O_RDONLY));
        if (!source.valid()) {
            ec = lastError();
            return;
        }
        struct stat st {};
        if (::fstat(source.get(), &st) != 0) {
            ec = lastError();
            return;
        }
        if (!S_ISREG(st.st_mode)) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return;
        }
        const mode_t bits = st.st_mode & 07777;
        UniqueFd destination(openRetrying(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, bits));
        if (!destination.valid()) {
            ec = lastError();
            return;
        }
        std::vector<char> buffer(65536);
        for (;;) {
            ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                ec = lastError();
                return;
            }
            if (got == 0)
                break;
            ssize_t done = 0;
            while (done < got) {
                ssize_t put = ::write(destination.get(), buffer.data() + done,
                                      static_cast<std::size_t>(got - done));
                if (put < 0) {
                    if (errno == EINTR)
                        continue;
                    ec = lastError();
                    return;
                }
                if (put == 0) {
                    ec = std::make_error_code(std::errc::no_space_on_device);
                    return;
                }
                done += put;
            }
        }
        // CopyFileW copies the attributes; here the permission bits, exactly
        // (the umask applied to open()).
        if (::fchmod(destination.get(), bits) != 0) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    fs::path weaklyCanonical(const fs::path& path, std::error_code& ec) override {
        // The longest existing leading part resolved with realpath (links
        // followed), the rest appended in lexically normal form.
        return fs::weakly_canonical(path, ec);
    }
};

}  // namespace

FileSystem& realFileSystem() {
    static PosixFileSystem instance;
    return instance;
}

bool isNotFoundError(const std::error_code& ec) noexcept {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool isDirectoryNotEmptyError(const std::error_code& ec) noexcept {
    return ec == std::errc::directory_not_empty || ec == std::errc::file_exists;
}

std::error_code diskFullError() noexcept {
    return {ENOSPC, std::generic_category()};
}
std::error_code accessDeniedError() noexcept {
    return {EACCES, std::generic_category()};
}
// The nearest errno to a sharing violation: the file is in use.
std::error_code sharingViolationError() noexcept {
    return {EBUSY, std::generic_category()};
}
std::error_code writeFaultError() noexcept {
    return {EIO, std::generic_category()};
}
std::error_code deviceNotReadyError() noexcept {
    return {EIO, std::generic_category()};
}

}  // namespace kestrovan::updater
