#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>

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

// The step of a start that failed, with its errno.
enum class StartStep { Pipe, Fork, Report, StandardHandles, WorkingDirectory, Exec };

struct ChildReport {
    StartStep step;
    int error;
};

// Stores "<step>: <system text> (errno N)" in `failure` and returns false.
bool describeFailure(std::string& failure, StartStep step, int error) {
    static constexpr const char* kSteps[] = {
        "pipe",
        "fork",
        "reading the child's report",
        "redirecting standard handles to /dev/null",
        "changing to the working directory",
        "execv",
    };
    failure = std::string(kSteps[static_cast<int>(step)]) + ": " +
              std::system_category().message(error) + " (errno " + std::to_string(error) + ")";
    return false;
}

}  // namespace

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
// executable), which the child reports (the step and its errno) through a
// close-on-exec pipe that an exec that succeeded closes without a word. Documents are not opened
// with an associated program: only executables can be started.
bool SystemApplicationStarter::start(const std::wstring& program,
                                     const std::wstring& workingDirectory) {
    failure_.clear();
    std::string file, directory;
    try {
        file = wideToUtf8(program);
        directory = wideToUtf8(workingDirectory);
    } catch (const std::exception&) {
        failure_ = "the program or working directory is not valid text";
        return false;
    }
    long openMax = sysconf(_SC_OPEN_MAX);
    if (openMax < 0 || openMax > 65536)
        openMax = 65536;

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return describeFailure(failure_, StartStep::Pipe, errno);
    ScopedFd reader(report[0]);
    ScopedFd writer(report[1]);

    const pid_t child = fork();
    if (child < 0)
        return describeFailure(failure_, StartStep::Fork, errno);
    if (child == 0) {
        // Only async-signal-safe calls from here on.
        ChildReport failed{};
        setsid();
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
            failed = {StartStep::StandardHandles, errno};
        } else if (chdir(directory.c_str()) != 0) {
            failed = {StartStep::WorkingDirectory, errno};
        } else {
            for (int fd = 3; fd < openMax; ++fd) {
                if (fd != writer.get())
                    fcntl(fd, F_SETFD, FD_CLOEXEC);
            }
            char* const arguments[] = {file.data(), nullptr};
            execv(file.c_str(), arguments);
            failed = {StartStep::Exec, errno};
        }
        ssize_t ignored = write(writer.get(), &failed, sizeof failed);
        (void)ignored;
        _exit(127);
    }

    writer.reset();
    ChildReport failed{};
    ssize_t got;
    do {
        got = read(reader.get(), &failed, sizeof failed);
    } while (got < 0 && errno == EINTR);
    if (got == 0)
        return true;  // the exec closed the pipe: the program runs
    // The child ends at once after a failed start.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof failed))
        return describeFailure(failure_, StartStep::Report, got < 0 ? errno : EIO);
    return describeFailure(failure_, failed.step, failed.error);
}

}  // namespace kestrovan::updater
