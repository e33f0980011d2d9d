#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "delta/package_file.h"

#include "delta/tree/tree_dir_posix.h"

namespace kestrovan::delta {
namespace {

std::size_t read_fd_at(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
    auto* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("Could not read delta package");
        }
        if (n == 0) {
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

class FilePackageSource final : public PackageSource {
  public:
    FilePackageSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ~FilePackageSource() override { ::close(fd_); }
    FilePackageSource(const FilePackageSource&) = delete;
    FilePackageSource& operator=(const FilePackageSource&) = delete;

    std::uint64_t size() const override { return size_; }

    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
        return read_fd_at(fd_, offset, buffer, size);
    }

  private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace

// Advisory locks would bind only writers that ask for them.
bool package_file_excludes_writers() {
    return false;
}

// openat relative to the held directory stands in for the NT relative open;
// O_NOFOLLOW refuses a symbolic link at the name as FILE_OPEN_REPARSE_POINT
// plus the attribute check does on Windows; O_NONBLOCK keeps a FIFO planted
// at the name from blocking the open. The type and link count are then read
// from the descriptor, not the name.
std::unique_ptr<PackageSource> open_package_file(const tree_fs::TreeDir& parent,
                                                 const std::filesystem::path& name,
                                                 std::uint64_t& links) {
    const int fd = ::openat(parent.native().fd.get(), name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("Could not open delta package");
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size < 0) {
        ::close(fd);
        throw std::runtime_error("Could not inspect delta package");
    }
    links = static_cast<std::uint64_t>(info.st_nlink);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return std::make_unique<FilePackageSource>(fd, static_cast<std::uint64_t>(info.st_size));
}

namespace {

class PosixNewPackageFile final : public NewPackageFile {
  public:
    PosixNewPackageFile(int fd, tree_fs::TreeDir parent, std::string name, dev_t device,
                        ino_t inode)
        : fd_(fd),
          held_(std::move(parent)),
          parent_(held_.native().fd.get()),
          name_(std::move(name)),
          device_(device),
          inode_(inode) {}
    ~PosixNewPackageFile() override {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    void remove() override {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
        struct stat info {};
        if (::fstatat(parent_, name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            info.st_dev == device_ && info.st_ino == inode_) {
            ::unlinkat(parent_, name_.c_str(), 0);
        }
    }
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override {
        return read_fd_at(fd_, offset, buffer, size);
    }
    bool write_at(std::uint64_t offset, const void* data, std::size_t size) override {
        const auto* in = static_cast<const char*>(data);
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n =
                ::pwrite(fd_, in + done, size - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        size_ = std::max<std::uint64_t>(size_, offset + size);
        return true;
    }
    bool close() override { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
    tree_fs::TreeDir held_;
    int parent_;  // held_'s descriptor
    std::string name_;
    dev_t device_;
    ino_t inode_;
    std::uint64_t size_ = 0;
};

}  // namespace

// O_EXCL with O_NOFOLLOW: like CREATE_NEW, it fails for any existing name, a
// dangling link included; opened for reading as well so the written package
// is verified through the same descriptor.
std::unique_ptr<NewPackageFile> NewPackageFile::create(tree_fs::TreeDir parent,
                                                       const std::filesystem::path& name) {
    const int at = parent.native().fd.get();
    const int fd =
        ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) {
            // Made but not known by its identity: taken back by name in the
            // held parent, where nothing else can have appeared meanwhile
            // that a later run would need.
            ::unlinkat(at, name.c_str(), 0);
            ::close(fd);
        }
        return nullptr;
    }
    return std::make_unique<PosixNewPackageFile>(fd, std::move(parent), name.native(), info.st_dev,
                                                 info.st_ino);
}

}  // namespace kestrovan::delta
