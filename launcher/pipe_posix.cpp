#include "pipe.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <iterator>
#include <vector>

#include "posix_support.h"

// Windows names the pipe in its own namespace and protects it with an access list. Here the
// pipe is a Unix domain stream socket named "pipe" inside a fresh directory
// "Kestrovan-Deelevate-{GUID}" (mode 0700), so the pipe name is that socket's path. The
// directory is made in the runtime directory of the client's account, which no other account
// can write: "/run" for root, "/run/user/<uid>" (made by the login manager) for another user;
// never in TMPDIR, which may be a directory anybody can write. Both are checked on their
// descriptor before use, the pipe's directory is made relative to that descriptor, and the
// socket and the directory are removed relative to the descriptors held since, so a name
// swapped under the client cannot send its clean-up elsewhere. Both ends check the other's
// credentials (SO_PEERCRED): only the same user and root are served, as the access list allows
// only the client's user and the local system account, and the client serves only a process of
// the broker program it started.
//
// Windows removes a pipe with its last handle, whatever ends the process. Here the client
// removes the socket and the directory when it ends normally and on SIGTERM, SIGINT and
// SIGHUP (a handler working from the held descriptors). SIGKILL and a crash leave them, so
// every client first removes the directories of clients that are gone: a client holds an
// exclusive flock on its directory from the moment it made it until it removed it, so a
// directory of the pipe's name form, owned by this account, that nobody holds locked, belongs
// to a process that no longer runs.
namespace kestrovan::launcher {
namespace {

constexpr char kPipeDirectoryPrefix[] = "Kestrovan-Deelevate-";
constexpr char kSocketName[] = "pipe";
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr std::size_t kGuidLength = 38;
// A directory without a socket is that of a client between making it and taking its lock (a
// few system calls), or of one killed in that moment: it is left alone for this long.
constexpr time_t kUnlockedDirectoryGraceSeconds = 60;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

ErrorCode last_failure() {
    return error_from_errno(errno);
}

std::string runtime_directory() {
    const uid_t uid = geteuid();
    return uid == 0 ? std::string("/run") : "/run/user/" + std::to_string(uid);
}

// Splits ".../<parent>/<name>/pipe" into the parent directory and the pipe directory's name.
bool split_socket_path(const std::string& path, std::string& parent, std::string& name) {
    const std::size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0 ||
        path.compare(last + 1, std::string::npos, kSocketName) != 0) {
        return false;
    }
    const std::size_t middle = path.rfind('/', last - 1);
    if (middle == std::string::npos || middle + 1 == last) {
        return false;
    }
    parent = middle == 0 ? std::string("/") : path.substr(0, middle);
    name = path.substr(middle + 1, last - middle - 1);
    return name != "." && name != "..";
}

// A directory only this process's account (and root) can change: owned by it or by root, and
// writable by nobody else.
bool trusted_directory(int fd) {
    struct stat status {};
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode) &&
           (status.st_uid == geteuid() || status.st_uid == 0) && (status.st_mode & 022) == 0;
}

// Opens `path` one component at a time from "/", never following a link, and requires every
// directory on the way to be trusted_directory: then no other account can move the socket's
// directory or anything above it, and a path that bind resolves later leads to the same place.
ErrorCode open_trusted_directory(const std::string& path, Fd& directory) {
    directory.reset(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::size_t start = 1;
    while (true) {
        if (directory.get() < 0) {
            return last_failure();
        }
        if (!trusted_directory(directory.get())) {
            return kErrorAccessDenied;
        }
        if (start >= path.size()) {
            return kErrorSuccess;
        }
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") {
            continue;
        }
        if (component == "..") {
            return 161;  // ERROR_BAD_PATHNAME
        }
        directory.reset(openat(directory.get(), component.c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
}

// "Kestrovan-Deelevate-" and a GUID in registry form, as make_pipe_name makes them.
bool is_pipe_directory_name(const char* name) {
    const std::size_t prefix = sizeof kPipeDirectoryPrefix - 1;
    if (std::strncmp(name, kPipeDirectoryPrefix, prefix) != 0 ||
        std::strlen(name) != prefix + kGuidLength) {
        return false;
    }
    const char* guid = name + prefix;
    for (std::size_t i = 0; i < kGuidLength; ++i) {
        const char c = guid[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
        if (i == 0) {
            ok = c == '{';
        } else if (i == kGuidLength - 1) {
            ok = c == '}';
        } else if (i == 9 || i == 14 || i == 19 || i == 24) {
            ok = c == '-';
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// Removes, relative to the held runtime directory `parent`, the pipe directories of clients
// of this account that are gone (see above). A directory that holds anything but the socket
// stays (rmdir fails): nothing else is removed.
void remove_stale_pipe_directories(int parent) {
    const int listing = openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* entries = listing >= 0 ? fdopendir(listing) : nullptr;
    if (entries == nullptr) {
        if (listing >= 0) {
            close(listing);
        }
        return;
    }
    while (const dirent* entry = readdir(entries)) {
        if (!is_pipe_directory_name(entry->d_name)) {
            continue;
        }
        const Fd directory(
            openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (directory.get() < 0 || fstat(directory.get(), &status) != 0 ||
            status.st_uid != geteuid() || (status.st_mode & 07777) != 0700 ||
            flock(directory.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;  // not this account's pipe, or its client still runs
        }
        struct stat socket_status {};
        const bool has_socket =
            fstatat(directory.get(), kSocketName, &socket_status, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISSOCK(socket_status.st_mode);
        if (!has_socket && time(nullptr) - status.st_ctime < kUnlockedDirectoryGraceSeconds) {
            continue;
        }
        if (has_socket) {
            unlinkat(directory.get(), kSocketName, 0);
        }
        unlinkat(parent, entry->d_name, AT_REMOVEDIR);
    }
    closedir(entries);
}

// The pipe of this process, for the signal handlers: set while it exists on disk.
struct SignalCleanup {
    volatile sig_atomic_t active = 0;
    int parent = -1;
    int directory = -1;
    char name[64] = {};
    struct sigaction previous[3] = {};
};
SignalCleanup signal_cleanup;
constexpr int kCleanupSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Removes the socket and its directory, then ends the process as the signal would have
// (SA_RESETHAND restored the default action; the raised signal is delivered on return).
void remove_pipe_on_signal(int signal_number) {
    const int saved = errno;
    if (signal_cleanup.active) {
        signal_cleanup.active = 0;
        unlinkat(signal_cleanup.directory, kSocketName, 0);
        unlinkat(signal_cleanup.parent, signal_cleanup.name, AT_REMOVEDIR);
    }
    raise(signal_number);
    errno = saved;
}

// Blocks the clean-up signals while it lives, so that the handlers never see a half-set
// registration.
class CleanupSignalsBlocked {
  public:
    CleanupSignalsBlocked() {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int signal_number : kCleanupSignals) {
            sigaddset(&blocked, signal_number);
        }
        sigprocmask(SIG_BLOCK, &blocked, &previous_);
    }
    ~CleanupSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

  private:
    sigset_t previous_;
};

// Registers the pipe with the handlers. A signal the process ignores stays ignored (a caller
// started with nohup keeps running on SIGHUP, and its pipe with it). Only the first pipe of a
// process is registered; the program makes one.
bool register_for_signals(int parent, int directory, const std::string& name) {
    if (signal_cleanup.active || name.size() >= sizeof signal_cleanup.name) {
        return false;
    }
    signal_cleanup.parent = parent;
    signal_cleanup.directory = directory;
    std::memcpy(signal_cleanup.name, name.c_str(), name.size() + 1);
    struct sigaction action {};
    action.sa_handler = &remove_pipe_on_signal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kCleanupSignals) {
        sigaddset(&action.sa_mask, signal_number);
    }
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
        struct sigaction& previous = signal_cleanup.previous[i];
        sigaction(kCleanupSignals[i], nullptr, &previous);
        if (previous.sa_handler != SIG_IGN) {
            sigaction(kCleanupSignals[i], &action, nullptr);
        }
    }
    signal_cleanup.active = 1;
    return true;
}

void unregister_for_signals() {
    signal_cleanup.active = 0;
    for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
        sigaction(kCleanupSignals[i], &signal_cleanup.previous[i], nullptr);
    }
}

bool fill_address(const std::string& path, sockaddr_un& address) {
    address = sockaddr_un{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// The peer runs as this process's own user or as root: what the access list of the Windows
// pipe lets open it.
bool peer_account_allowed(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    return credentials.uid == geteuid() || credentials.uid == 0;
}

// The peer process runs the program image `program` (GetNamedPipeClientProcessId and the
// process's image name on Windows).
bool peer_runs(int fd, const std::string& program) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return false;
    }
    char expected[PATH_MAX];
    char image[PATH_MAX];
    if (realpath(program.c_str(), expected) == nullptr) {
        return false;
    }
    const std::string link = "/proc/" + std::to_string(credentials.pid) + "/exe";
    const ssize_t size = readlink(link.c_str(), image, sizeof image - 1);
    if (size <= 0) {
        return false;
    }
    image[size] = '\0';
    return std::strcmp(image, expected) == 0;
}

std::int64_t now_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

ErrorCode write_all_fd(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // MSG_NOSIGNAL: a peer that went away is an error code here, not SIGPIPE.
        const ssize_t put = send(fd, bytes, size, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_failure();
        }
        if (put == 0) {
            return kErrorGenFailure;
        }
        bytes += put;
        size -= static_cast<std::size_t>(put);
    }
    return kErrorSuccess;
}

ErrorCode read_exact_fd(int fd, void* data, std::size_t size) {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = recv(fd, bytes, size, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_failure();
        }
        if (got == 0) {
            return kErrorBrokenPipe;  // what Windows reports when the other end closed
        }
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return kErrorSuccess;
}

}  // namespace

// A random (version 4) GUID in the registry form StringFromGUID2 produces, from getrandom.
std::wstring make_pipe_name() {
    unsigned char bytes[16];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return {};
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    char guid[64];
    std::snprintf(
        guid, sizeof guid, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
        bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
        bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return from_utf8(runtime_directory() + "/" + kPipeDirectoryPrefix + guid + "/" + kSocketName);
}

ErrorCode last_system_error() {
    return last_failure();
}

std::wstring own_module_path() {
    std::vector<char> buffer(32768);
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        if (length > 0) {
            errno = ENAMETOOLONG;
        }
        return {};
    }
    return from_utf8(std::string(buffer.data(), static_cast<std::size_t>(length)));
}

ErrorCode write_standard_output(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t put = write(1, data, left);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return put < 0 ? last_failure() : kErrorGenFailure;
        }
        data += put;
        left -= static_cast<std::size_t>(put);
    }
    return kErrorSuccess;
}

ErrorCode StandardInput::open() {
    if (fcntl(0, F_GETFD) < 0) {
        return kErrorInvalidHandle;
    }
    handle_ = 0;
    return kErrorSuccess;
}

ErrorCode StandardInput::read(std::byte* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    while (true) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n >= 0) {
            got = static_cast<std::size_t>(n);
            return kErrorSuccess;
        }
        if (errno != EINTR) {
            return last_failure();
        }
    }
}

struct PipeServer::State {
    std::string directory_name;
    Fd parent;     // the runtime directory
    Fd directory;  // the pipe's directory, made by this process and locked (flock) by it
    bool socket_bound = false;
    bool registered = false;  // with the signal handlers
    Fd listener;
    Fd connection;

    // The directory goes before its lock: until then no other client takes it for a gone one.
    ~State() {
        connection.reset();
        listener.reset();
        const CleanupSignalsBlocked blocked;
        if (registered) {
            unregister_for_signals();
        }
        if (socket_bound) {
            unlinkat(directory.get(), kSocketName, 0);
        }
        if (directory.get() >= 0) {
            unlinkat(parent.get(), directory_name.c_str(), AT_REMOVEDIR);
            directory.reset();
        }
    }
};

PipeServer::PipeServer() : state_(std::make_unique<State>()) {}
PipeServer::~PipeServer() = default;

ErrorCode PipeServer::create(const std::wstring& name) {
    State& s = *state_;
    const std::string socket_path = to_utf8(name);
    std::string parent;
    if (!split_socket_path(socket_path, parent, s.directory_name)) {
        return 161;  // ERROR_BAD_PATHNAME
    }
    sockaddr_un address;
    if (!fill_address(socket_path, address)) {
        return 206;  // ERROR_FILENAME_EXCED_RANGE
    }
    if (const ErrorCode error = open_trusted_directory(parent, s.parent); error != kErrorSuccess) {
        return error;
    }
    remove_stale_pipe_directories(s.parent.get());
    // From the directory's creation to its registration no clean-up signal is taken, so that
    // none can leave it behind.
    const CleanupSignalsBlocked blocked;
    // mkdirat fails when the directory exists, so nobody can have prepared it; 0700 keeps
    // every other account (but root) away from the socket.
    if (mkdirat(s.parent.get(), s.directory_name.c_str(), 0700) != 0) {
        return last_failure();
    }
    s.directory.reset(openat(s.parent.get(), s.directory_name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (s.directory.get() < 0 || flock(s.directory.get(), LOCK_EX) != 0) {
        const ErrorCode error = last_failure();
        s.directory.reset();
        unlinkat(s.parent.get(), s.directory_name.c_str(), AT_REMOVEDIR);
        return error;
    }
    s.registered = register_for_signals(s.parent.get(), s.directory.get(), s.directory_name);
    s.listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.listener.get() < 0) {
        return last_failure();
    }
    // bind takes a path; every directory on it is the trusted parent's or this process's own.
    if (bind(s.listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return last_failure();
    }
    s.socket_bound = true;
    return kErrorSuccess;
}

// listen() plays the pending overlapped ConnectNamedPipe: from here on a broker's connect
// succeeds at once and waits in the backlog until wait_for_client accepts it.
ErrorCode PipeServer::begin_connect() {
    if (listen(state_->listener.get(), 1) != 0) {
        return last_failure();
    }
    return kErrorSuccess;
}

ErrorCode PipeServer::wait_for_client(std::uint32_t timeout_ms,
                                      const std::wstring& broker_program) {
    State& s = *state_;
    const std::string program = to_utf8(broker_program);
    const std::int64_t deadline = now_ms() + timeout_ms;
    while (true) {
        const std::int64_t left = deadline - now_ms();
        if (left <= 0) {
            return kErrorTimeout;
        }
        pollfd ready{s.listener.get(), POLLIN, 0};
        const int n = poll(&ready, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) {
            return last_failure();
        }
        if (n <= 0) {
            continue;
        }
        Fd peer(accept4(s.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0) {
            if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return last_failure();
        }
        // Another account's connection is dropped, as the access list would refuse its open;
        // the rightful broker can still connect until the time-out.
        if (!peer_account_allowed(peer.get())) {
            continue;
        }
        // A process of the same account that is not the broker the client started (it read
        // the name somewhere) is refused, as on Windows.
        if (!program.empty() && !peer_runs(peer.get(), program)) {
            return kErrorAccessDenied;
        }
        s.connection.reset(peer.release());
        const int flags = fcntl(s.connection.get(), F_GETFL);
        fcntl(s.connection.get(), F_SETFL, flags & ~O_NONBLOCK);
        return kErrorSuccess;
    }
}

ErrorCode PipeServer::write_all(const void* data, std::size_t size) {
    return write_all_fd(state_->connection.get(), data, size);
}

ErrorCode PipeServer::read_exact(void* data, std::size_t size) {
    return read_exact_fd(state_->connection.get(), data, size);
}

// A socket has nothing to flush: written bytes are in the kernel and reach the peer after
// close. Disconnecting is closing the connection.
void PipeServer::finish() {
    state_->connection.reset();
}

struct PipeClient::State {
    Fd connection;
};

PipeClient::PipeClient() : state_(std::make_unique<State>()) {}
PipeClient::~PipeClient() = default;

// WaitNamedPipeW fails at once with ERROR_FILE_NOT_FOUND when no such pipe exists and waits
// while the pipe exists but accepts no connection; connect() gives ENOENT in the first case
// and ECONNREFUSED (or EAGAIN when the backlog is full) in the second, which is retried until
// the time-out (ERROR_SEM_TIMEOUT, as WaitNamedPipeW reports).
ErrorCode PipeClient::open(const std::wstring& name, std::uint32_t timeout_ms) {
    sockaddr_un address;
    if (!fill_address(to_utf8(name), address)) {
        return 206;  // ERROR_FILENAME_EXCED_RANGE
    }
    const std::int64_t deadline = now_ms() + timeout_ms;
    while (true) {
        Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) {
            return last_failure();
        }
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            if (!peer_account_allowed(fd.get())) {
                return kErrorAccessDenied;
            }
            state_->connection.reset(fd.release());
            return kErrorSuccess;
        }
        if (errno != ECONNREFUSED && errno != EAGAIN && errno != EINTR) {
            return last_failure();
        }
        if (now_ms() >= deadline) {
            return kErrorSemTimeout;
        }
        usleep(10000);
    }
}

ErrorCode PipeClient::write_all(const void* data, std::size_t size) {
    return write_all_fd(state_->connection.get(), data, size);
}

ErrorCode PipeClient::read_exact(void* data, std::size_t size) {
    return read_exact_fd(state_->connection.get(), data, size);
}

}  // namespace kestrovan::launcher
