#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "delta/rooted_dir.h"
#include "delta/tree/tree_dir_posix.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

using tree_fs::ScopedFd;

}  // namespace

struct RootedFile::Handle {
    explicit Handle(ScopedFd file) : fd(std::move(file)) {}
    ScopedFd fd;
};

// O_EXCL with O_NOFOLLOW fails for any existing entry, a link included.
// Created for the owner alone; fchmod on the descriptor then sets the bits
// asked for exactly, which the umask would otherwise narrow.
RootedFile RootedFile::create_in(const tree_fs::TreeDir& dir, const std::filesystem::path& name,
                                 std::uint32_t permissions, const std::string& release_path) {
    ScopedFd file(::openat(dir.native().fd.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        fail((errno == EEXIST ? "Target file already exists: " : "Could not create target file: ") +
             release_path);
    }
    if (::fchmod(file.get(), static_cast<mode_t>(permissions)) != 0) {
        fail("Could not create target file: " + release_path);
    }
    return RootedFile(std::make_unique<Handle>(std::move(file)));
}

RootedFile RootedFile::open_in(const tree_fs::TreeDir& dir, const std::filesystem::path& name,
                               std::uint64_t max_bytes, std::uint64_t* size,
                               const std::string& release_path) {
    ScopedFd file(::openat(dir.native().fd.get(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        fail("Could not read file: " + release_path);
    }
    *size = static_cast<std::uint64_t>(info.st_size);
    return RootedFile(std::make_unique<Handle>(std::move(file)));
}

RootedFile::RootedFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RootedFile::RootedFile(RootedFile&&) noexcept = default;
RootedFile& RootedFile::operator=(RootedFile&&) noexcept = default;
RootedFile::~RootedFile() = default;

std::optional<std::size_t> RootedFile::read(void* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(handle_->fd.get(), buffer, size);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

bool RootedFile::write(const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t written = ::write(handle_->fd.get(), at, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool RootedFile::discard() {
    return ::ftruncate(handle_->fd.get(), 0) == 0;
}

bool RootedFile::close() {
    return handle_->fd.close();
}

}  // namespace kestrovan::delta
