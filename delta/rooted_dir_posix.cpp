#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>
#include <stdexcept>
#include <utility>

#include "delta/rooted_dir.h"

#include "delta/held_directory_posix.h"
#include "delta/tree/held_walk.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

  private:
    int fd_;
};

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

struct RootedDir::State {
    Fd root;
    HeldWalk<Fd> held;  // on the way to the last parent reached
};

RootedDir::RootedDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
RootedDir::RootedDir(RootedDir&&) noexcept = default;
RootedDir& RootedDir::operator=(RootedDir&&) noexcept = default;
RootedDir::~RootedDir() = default;

// The parent is reached from "/" without following a link and held while
// the directory is made and opened in it: no name is resolved again.
RootedDir RootedDir::create_new(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") {
        fail("Could not create delta output directory");
    }
    const Fd parent(open_directory_from_root(std::filesystem::absolute(path).parent_path()));
    if (parent.get() < 0 || ::mkdirat(parent.get(), name.c_str(), 0777) != 0) {
        fail("Could not create delta output directory");
    }
    // A link swapped in for the new directory is refused by O_NOFOLLOW.
    Fd fd(::openat(parent.get(), name.c_str(), kDirectoryFlags));
    if (fd.get() < 0) {
        fail("Could not create delta output directory");
    }
    auto state = std::make_unique<State>();
    state->root = std::move(fd);
    return RootedDir(std::move(state));
}

RootedDir RootedDir::open_existing(const std::filesystem::path& path) {
    Fd fd(::open(path.c_str(), kDirectoryFlags));
    if (fd.get() < 0) {
        fail("Could not open directory: " + path.string());
    }
    auto state = std::make_unique<State>();
    state->root = std::move(fd);
    return RootedDir(std::move(state));
}

namespace {

// The descriptor of the directory `prefix` ("" for the root), walked to
// from the held one nearest on its way; missing directories are created when
// `create` is set. Returns -1 on failure.
int directory_of(RootedDir::State& state, const std::string& prefix, bool create) {
    const Fd* dir = state.held.reach(
        state.root, prefix,
        [create](const Fd& at, std::string_view component) -> std::optional<Fd> {
            const std::string name(component);
            if (create && ::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::nullopt;
            }
            Fd next(::openat(at.get(), name.c_str(), kDirectoryFlags));
            if (next.get() < 0) {
                return std::nullopt;
            }
            return next;
        });
    return dir == nullptr ? -1 : dir->get();
}

// The directory holding the file at `release_path`, and the file's name.
int parent_of(RootedDir::State& state, const std::string& release_path, bool create,
              std::string& name) {
    const std::size_t slash = release_path.rfind('/');
    name = release_path.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::string prefix =
        slash == std::string::npos ? std::string() : release_path.substr(0, slash);
    return directory_of(state, prefix, create);
}

}  // namespace

RootedFile RootedDir::create_file(const std::string& release_path, std::uint32_t permissions) {
    std::string name;
    const int parent = parent_of(*state_, release_path, true, name);
    if (parent < 0) {
        fail("Could not create target directory: " + release_path);
    }
    // O_EXCL with O_NOFOLLOW fails for any existing entry, a link included.
    // Created for the owner alone; fchmod on the descriptor then sets the
    // bits asked for exactly, which the umask would otherwise narrow.
    Fd file(
        ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        fail((errno == EEXIST ? "Target file already exists: " : "Could not create target file: ") +
             release_path);
    }
    if (::fchmod(file.get(), static_cast<mode_t>(permissions)) != 0) {
        fail("Could not create target file: " + release_path);
    }
    return RootedFile(std::make_unique<RootedFile::Handle>(std::move(file)));
}

RootedFile RootedDir::open_file(const std::string& release_path, std::uint64_t max_bytes,
                                std::uint64_t* size) {
    std::string name;
    const int parent = parent_of(*state_, release_path, false, name);
    const std::string message = "Could not read file: " + release_path;
    if (parent < 0) {
        fail(message);
    }
    Fd file(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        fail(message);
    }
    *size = static_cast<std::uint64_t>(info.st_size);
    return RootedFile(std::make_unique<RootedFile::Handle>(std::move(file)));
}

struct RootedFile::Handle {
    explicit Handle(Fd file) : fd(std::move(file)) {}
    Fd fd;
};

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
