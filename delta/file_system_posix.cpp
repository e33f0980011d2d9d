#include "delta/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace kestrovan::delta {

// O_EXCL is the twin of CREATE_NEW: it fails for any existing entry, and
// together with O_CREAT it refuses a symbolic link at the path instead of
// following it.
bool create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

bool error_stream_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

namespace {

class ScopedFd {
  public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports whether the close succeeded (it can report a
    // deferred write error).
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

}  // namespace

// O_EXCL with O_NOFOLLOW: the twin of CREATE_NEW, which fails for any existing
// name, a dangling link included.
NewFileResult write_new_file(const std::filesystem::path& path, const std::uint8_t* data,
                             std::size_t size) {
    ScopedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return errno == EEXIST ? NewFileResult::exists : NewFileResult::create_failed;
    }
    while (size > 0) {
        const ssize_t written = ::write(fd.get(), data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return NewFileResult::write_failed;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return fd.close() ? NewFileResult::written : NewFileResult::write_failed;
}

// mkdir fails with EEXIST for anything already at the path, as CreateDirectoryW
// does with ERROR_ALREADY_EXISTS.
bool create_one_directory(const std::filesystem::path& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

// POSIX paths are byte strings; command-line values are taken as they come.
std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace kestrovan::delta
