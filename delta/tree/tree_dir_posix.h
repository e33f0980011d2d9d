// What a held directory is on POSIX: its descriptor. Only the POSIX platform
// files include this header.
#pragma once

#include <unistd.h>

#include <utility>

#include "delta/tree/file_system.h"

namespace kestrovan::delta::tree_fs {

// Scoped owner of one file descriptor.
class ScopedFd {
  public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~ScopedFd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }
    // Closes the descriptor; false when the system reports an error.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

struct TreeDir::State {
    ScopedFd fd;
    bool listed = false;  // entries were read through `fd`, which is no longer at their start
};

}  // namespace kestrovan::delta::tree_fs
