/*
 * Runs the test helpers on POSIX: thin wrappers over std::filesystem and the C library, and a
 * child process started with posix_spawn whose standard error goes into a pipe. The constructor
 * starts the child and keeps the read end; wait() drains that pipe and looks for the exit in the
 * same loop, so captured text grows only while wait() runs. Native carries the pid, the pipe and
 * the reaped mark that kill() and the destructor check before they signal.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <stdlib.h>

#include <stdexcept>

#include "updater/testing/test_support.h"
#include "updater/text.h"

extern char** environ;

namespace kestrovan::updater::testing {

struct ChildProcess::Native {
    pid_t pid = -1;
    int stderrPipe = -1;
    // Set once waitpid has collected the child. After that the system may give the pid to another
    // process, so it must not be signalled.
    bool reaped = false;
};

std::filesystem::path hostPath(const std::string& path) {
    return path;
}

bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) {
    return std::filesystem::equivalent(first, second);
}

void removeTree(const std::filesystem::path& root) {
    // A missing root is no error, and symbolic links are removed without being followed.
    std::filesystem::remove_all(root);
}

std::map<std::string, std::string> filesBelow(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // This test follows links, so a link to a regular file is listed with its target's
        // content; links to directories are not descended into.
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).generic_string()] = readFile(entry.path());
    }
    return files;
}

bool capturesStandardError() {
    return true;
}

bool createDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link,
                         std::string& reason) {
    std::error_code error;
    std::filesystem::create_directory_symlink(target, link, error);
    reason = error.message();
    return !error;
}

bool runningUnderWine() {
    return false;
}

bool shellCanBeGiven(const std::filesystem::path& /*path*/) {
    return true;
}

std::uint32_t clockDerivedParentProcessId() {
    return static_cast<std::uint32_t>(getppid());
}

bool setProcessTimeZone(const std::string& zone) {
    if (zone.empty()) {
        unsetenv("TZ");
    } else {
        setenv("TZ", zone.c_str(), 1);
    }
    // Makes the C library take up the changed TZ now.
    tzset();
    return true;
}

std::vector<std::string> posixCommandStrings(const std::filesystem::path& program,
                                             const std::vector<std::wstring>& arguments) {
    std::vector<std::string> strings{program.string()};
    for (const std::wstring& argument : arguments)
        strings.push_back(wideToUtf8(argument));
    return strings;
}

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::wstring>& arguments,
                           const std::filesystem::path& standardOutput)
    : native_(new Native) {
    int pipeEnds[2];
    // Close-on-exec keeps both ends out of programs started later; the copy that dup2 makes on
    // descriptor 2 lacks the flag and so survives into this child.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    if (!standardOutput.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standardOutput.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    std::vector<std::string> storage = posixCommandStrings(program, arguments);
    std::vector<char*> argv;
    // argv points into the strings of storage, which must therefore stay unchanged until
    // posix_spawn returns.
    for (std::string& text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    const int failed = posix_spawn(&native_->pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or the pipe would never reach end of file and wait()
    // would never get to waitpid.
    close(pipeEnds[1]);
    native_->stderrPipe = pipeEnds[0];
    // A constructor that throws gets no destructor call, so the pipe and native_ are released
    // here.
    if (failed != 0) {
        close(pipeEnds[0]);
        delete native_;
        throw std::runtime_error("cannot start " + program.string());
    }
}

ChildProcess::~ChildProcess() {
    if (!native_->reaped) {
        ::kill(native_->pid, SIGKILL);
        waitpid(native_->pid, nullptr, 0);
    }
    if (native_->stderrPipe >= 0)
        close(native_->stderrPipe);
    delete native_;
}

std::uint32_t ChildProcess::pid() const {
    return static_cast<std::uint32_t>(native_->pid);
}

std::optional<int> ChildProcess::wait(std::uint32_t timeoutMs) {
    if (exitCode_)
        return exitCode_;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // Drain standard error so that the child never blocks on a full pipe.
        struct pollfd entry {};
        entry.fd = native_->stderrPipe;
        entry.events = POLLIN;
        // Waits at most 10 ms, which paces the loop. A closed write end also counts as ready, and
        // read then returns 0.
        if (native_->stderrPipe >= 0 && poll(&entry, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t got = read(native_->stderrPipe, buffer, sizeof buffer);
            if (got > 0) {
                stderr_.append(buffer, static_cast<size_t>(got));
                continue;
            }
            close(native_->stderrPipe);
            native_->stderrPipe = -1;
        } else if (native_->stderrPipe < 0) {
            poll(nullptr, 0, 10);
        }
        int status = 0;
        // The exit is collected only after the pipe is finished with, so stderr_ is complete when
        // a code is returned.
        if (native_->stderrPipe < 0 && waitpid(native_->pid, &status, WNOHANG) == native_->pid) {
            native_->reaped = true;
            // Death by a signal is reported as 128 plus its number, as shells do: SIGTERM (15)
            // gives 143.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitCode_;
        }
        struct timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative: from 5.9 s to 7.1 s it is 2000 - 800 = 1200 ms.
        const long elapsed =
            (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= static_cast<long>(timeoutMs))
            return std::nullopt;
    }
}

void ChildProcess::kill() {
    if (native_->reaped)
        return;
    ::kill(native_->pid, SIGKILL);
    int status = 0;
    waitpid(native_->pid, &status, 0);
    native_->reaped = true;
    // Stored without looking at status, so later wait() calls return 137 (128 + 9) at once.
    exitCode_ = 128 + SIGKILL;
}

}  // namespace kestrovan::updater::testing
