#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "updater/installation.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace {

// Owns a file descriptor; -1 means none.
class ScopedFd {
  public:
    explicit ScopedFd(int fd = -1) : fd_(fd) {}
    ~ScopedFd() { reset(); }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

std::string parentDirectory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// CopyFileW: the data and the permission bits of the source into a file
// that is created or truncated (never following a link planted there).
bool copyFileContents(const std::string& from, const std::string& to) {
    ScopedFd in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!in.valid() || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    ScopedFd out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                      info.st_mode & 07777));
    if (!out.valid())
        return false;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        if (!writeAll(out.get(), buffer, static_cast<size_t>(got)))
            return false;
    }
    out.reset();
    return true;
}

// FlushFileBuffers on a handle opened for reading and writing.
bool flushFile(const std::string& path) {
    ScopedFd file(open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    return file.valid() && fsync(file.get()) == 0;
}

// MOVEFILE_WRITE_THROUGH: the rename is on the disk only once the directory
// that holds the new name has been synced.
bool moveWriteThrough(const std::string& from, const std::string& to) {
    if (rename(from.c_str(), to.c_str()) != 0)
        return false;
    ScopedFd directory(open(parentDirectory(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return directory.valid() && fsync(directory.get()) == 0;
}

}  // namespace

// The Win32 sequence (DeleteFileW, CopyFileW, CreateFileW + FlushFileBuffers,
// MoveFileExW with MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) maps
// to unlink, a read/write copy, fsync of the copy, rename and fsync of the
// destination's directory.
bool publishInstalledManifest(const std::wstring& source, const std::wstring& destination) {
    std::string from, to, temporary;
    try {
        from = wideToUtf8(source);
        to = wideToUtf8(destination);
        temporary = to + ".tmp";
    } catch (const std::exception&) {
        return false;
    }
    unlink(temporary.c_str());
    if (!copyFileContents(from, temporary)) {
        unlink(temporary.c_str());
        return false;
    }
    if (!flushFile(temporary) || !moveWriteThrough(temporary, to)) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

void deleteFileQuietly(const std::wstring& path) {
    try {
        unlink(wideToUtf8(path).c_str());
    } catch (const std::exception&) {
    }
}

// The engine's narrow texts are UTF-8 on POSIX; bytes that are not are
// carried over one to one.
std::wstring widenSystemText(const std::string& text) {
    try {
        return utf8ToWide(text);
    } catch (const std::exception&) {
        std::wstring wide;
        for (unsigned char c : text)
            wide.push_back(static_cast<wchar_t>(c));
        return wide;
    }
}

// ShellExecuteW("open", program, no parameters, workingDirectory,
// SW_SHOWNORMAL) maps to starting the program itself, detached from the
// updater: fork, a new session (setsid) so that it outlives the updater and
// its terminal, standard input, output and error on /dev/null, the working
// directory, and execv with no arguments. No descriptor of the updater
// reaches the program. ShellExecuteW's "greater than 32" (started) is an exec
// that succeeded; its "32 or less" is any failure before the exec took place
// (fork, the working directory, a program that is missing or not
// executable), which the child reports through a close-on-exec pipe that an
// exec that succeeded closes without a word. Documents are not opened with an
// associated program: only executables can be started.
bool SystemApplicationStarter::start(const std::wstring& program,
                                     const std::wstring& workingDirectory) {
    std::string file, directory;
    try {
        file = wideToUtf8(program);
        directory = wideToUtf8(workingDirectory);
    } catch (const std::exception&) {
        return false;
    }
    long openMax = sysconf(_SC_OPEN_MAX);
    if (openMax < 0 || openMax > 65536)
        openMax = 65536;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    ScopedFd reader(report[0]);
    ScopedFd writer(report[1]);

    const pid_t child = fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        int error = 0;
        setsid();
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            error = errno;
        } else if (chdir(directory.c_str()) != 0) {
            error = errno;
        } else {
            for (int fd = 3; fd < openMax; ++fd) {
                if (fd != writer.get())
                    fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            char* const arguments[] = {file.data(), nullptr};
            execv(file.c_str(), arguments);
            error = errno;
        }
        ssize_t ignored = write(writer.get(), &error, sizeof error);
        (void)ignored;
        _exit(127);
    }

    writer.reset();
    int error = 0;
    ssize_t got;
    do {
        got = read(reader.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return true;  // the exec closed the pipe: the program runs
    // The child ends at once after a failed start.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return false;
}

}  // namespace kestrovan::updater
