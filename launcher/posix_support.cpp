#include "posix_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

extern char** environ;

namespace kestrovan::launcher {
namespace {

// Closes a descriptor on every way out of a scope.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

constexpr int kStageIdentity = 1;
constexpr int kStageDirectory = 2;
constexpr int kStageExec = 3;

struct ChildFailure {
    int stage;
    int error;
};

void report_and_exit(int fd, int stage) {
    ChildFailure failure{stage, errno};
    ssize_t ignored = write(fd, &failure, sizeof failure);
    (void)ignored;
    _exit(127);
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

bool fill_account(const passwd& entry, AccountInfo& account) {
    account.name = entry.pw_name;
    account.home = entry.pw_dir;
    account.shell = entry.pw_shell;
    account.identity.uid = entry.pw_uid;
    account.identity.gid = entry.pw_gid;
    int count = 16;
    account.identity.groups.assign(count, 0);
    while (getgrouplist(entry.pw_name, entry.pw_gid, account.identity.groups.data(), &count) < 0) {
        account.identity.groups.assign(count + 16, 0);
        count = static_cast<int>(account.identity.groups.size());
    }
    account.identity.groups.resize(count);
    return true;
}

}  // namespace

std::wstring from_utf8(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char lead = p[i];
        std::size_t length = lead < 0x80         ? 1
                             : (lead >> 5) == 6  ? 2
                             : (lead >> 4) == 14 ? 3
                             : (lead >> 3) == 30 ? 4
                                                 : 0;
        char32_t value = length == 1   ? lead
                         : length == 2 ? lead & 0x1F
                         : length == 3 ? lead & 0x0F
                                       : lead & 0x07;
        bool valid = length != 0 && i + length <= n;
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (p[i + k] & 0xC0) == 0x80;
            value = (value << 6) | (p[i + k] & 0x3F);
        }
        if (valid && ((length == 2 && value < 0x80) || (length == 3 && value < 0x800) ||
                      (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
                      (value >= 0xD800 && value <= 0xDFFF))) {
            valid = false;
        }
        if (!valid) {
            wide.push_back(static_cast<wchar_t>(0xFFFD));
            ++i;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(value));
        i += length;
    }
    return wide;
}

std::string to_utf8(const std::wstring& text) {
    auto encoded_length = [](char32_t c) -> std::size_t {
        return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    };
    auto scalar = [](wchar_t w) -> char32_t {
        const auto c = static_cast<char32_t>(w);
        return (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : c;
    };
    std::size_t size = 0;
    for (wchar_t w : text) {
        size += encoded_length(scalar(w));
    }
    std::string utf8;
    utf8.reserve(size);
    for (wchar_t w : text) {
        const char32_t c = scalar(w);
        switch (encoded_length(c)) {
            case 1:
                utf8.push_back(static_cast<char>(c));
                break;
            case 2:
                utf8.push_back(static_cast<char>(0xC0 | (c >> 6)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                break;
            case 3:
                utf8.push_back(static_cast<char>(0xE0 | (c >> 12)));
                utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                break;
            default:
                utf8.push_back(static_cast<char>(0xF0 | (c >> 18)));
                utf8.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
                utf8.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                break;
        }
    }
    return utf8;
}

ErrorCode error_from_errno(int error) {
    switch (error) {
        case 0:
            return kErrorGenFailure;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return 3;  // ERROR_PATH_NOT_FOUND
        case EMFILE:
        case ENFILE:
            return 4;  // ERROR_TOO_MANY_OPEN_FILES
        case EACCES:
        case EPERM:
            return kErrorAccessDenied;
        case EBADF:
            return kErrorInvalidHandle;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EEXIST:
            return 183;  // ERROR_ALREADY_EXISTS
        case ENOEXEC:
            return 193;  // ERROR_BAD_EXE_FORMAT
        case ENAMETOOLONG:
            return 206;  // ERROR_FILENAME_EXCED_RANGE
        case EPIPE:
        case ECONNRESET:
            return kErrorBrokenPipe;
        case ETIMEDOUT:
            return kErrorTimeout;
        case ECONNREFUSED:
            return 1225;  // ERROR_CONNECTION_REFUSED
        default:
            return kErrorGenFailure;
    }
}

std::optional<uid_t> desktop_user_for_root() {
    if (geteuid() != 0) {
        return std::nullopt;
    }
    std::ifstream file("/proc/self/loginuid");
    unsigned long long value = 0;
    if (!(file >> value) || value == 0 || value >= 0xFFFFFFFFull) {
        return std::nullopt;  // no login session (daemons, containers) or root's own session
    }
    return static_cast<uid_t>(value);
}

uid_t own_account_uid() {
    return desktop_user_for_root().value_or(geteuid());
}

bool lookup_account(const std::string& name, AccountInfo& account) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr && fill_account(entry, account);
}

bool lookup_account(uid_t uid, AccountInfo& account) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr && fill_account(entry, account);
}

std::vector<std::string> environment_for(const AccountInfo& account, bool inherit) {
    std::vector<std::string> environment;
    auto replaced = [](const char* entry) {
        for (const char* name : {"HOME=", "USER=", "LOGNAME=", "SHELL="}) {
            if (std::strncmp(entry, name, std::strlen(name)) == 0) {
                return true;
            }
        }
        return false;
    };
    bool has_path = false;
    for (char** entry = environ; inherit && entry != nullptr && *entry != nullptr; ++entry) {
        if (!replaced(*entry)) {
            environment.emplace_back(*entry);
            has_path = has_path || std::strncmp(*entry, "PATH=", 5) == 0;
        }
    }
    environment.push_back("HOME=" + account.home);
    environment.push_back("USER=" + account.name);
    environment.push_back("LOGNAME=" + account.name);
    environment.push_back("SHELL=" + account.shell);
    if (!has_path) {
        environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    }
    return environment;
}

ErrorCode spawn_detached(const SpawnPlan& plan) {
    // Everything the child needs is prepared here: between fork and exec only
    // async-signal-safe calls are made.
    std::vector<std::string> arguments = plan.arguments;
    if (arguments.empty()) {
        arguments.push_back(plan.program);
    }
    std::vector<char*> argv = pointers_to(arguments);
    std::vector<std::string> environment_texts =
        plan.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = pointers_to(environment_texts);
    char** const child_environment = plan.environment ? envp.data() : environ;

    Fd null_device(open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_device.get() < 0) {
        return error_from_errno(errno);
    }
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        return error_from_errno(errno);
    }
    Fd report_read(report_pipe[0]);
    Fd report_write(report_pipe[1]);

    const pid_t child = fork();
    if (child < 0) {
        return error_from_errno(errno);
    }
    if (child == 0) {
        // Intermediate child: a new session, then the program's process, then gone, so the
        // program is re-parented and never becomes a zombie of the caller.
        setsid();
        const pid_t program = fork();
        if (program < 0) {
            report_and_exit(report_write.get(), kStageExec);
        }
        if (program > 0) {
            _exit(0);
        }
        dup2(null_device.get(), 0);
        dup2(null_device.get(), 1);
        dup2(null_device.get(), 2);
        if (plan.identity) {
            const SpawnIdentity& id = *plan.identity;
            if (setgroups(id.groups.size(), id.groups.data()) != 0 || setgid(id.gid) != 0 ||
                setuid(id.uid) != 0) {
                report_and_exit(report_write.get(), kStageIdentity);
            }
        }
        if (plan.directory && chdir(plan.directory->c_str()) != 0) {
            report_and_exit(report_write.get(), kStageDirectory);
        }
        if (plan.search_path) {
            execvpe(plan.program.c_str(), argv.data(), child_environment);
        } else {
            execve(plan.program.c_str(), argv.data(), child_environment);
        }
        report_and_exit(report_write.get(), kStageExec);
    }

    report_write.reset();
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ChildFailure failure{};
    ssize_t got;
    do {
        got = read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        return kErrorSuccess;  // the pipe closed on exec: the program is running
    }
    if (got != static_cast<ssize_t>(sizeof failure)) {
        return kErrorGenFailure;
    }
    if (failure.stage == kStageDirectory) {
        return kErrorDirectory;
    }
    return error_from_errno(failure.error);
}

}  // namespace kestrovan::launcher
