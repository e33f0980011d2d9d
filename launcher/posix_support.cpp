#include "posix_support.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "secure_wipe.h"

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
constexpr int kStageSession = 4;  // the error is a Win32 code, not an errno value
constexpr int kStageLimits = 5;

// from_utf8 writes a byte that is not valid UTF-8 as this plus the byte (U+DC80-U+DCFF).
constexpr char32_t kByteEscape = 0xDC00;

// ioprio_set(2): the target is one process; the class "none" lets the kernel derive the I/O
// priority from the nice value, as for a process nobody gave a class.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassNone = 0;
constexpr int kIoprioClassShift = 13;

// keyctl(2) operation: join (here: create) a new anonymous session keyring.
constexpr long kKeyctlJoinSessionKeyring = 1;

struct ChildFailure {
    int stage;
    int error;
};

[[noreturn]] void report_and_exit(int fd, int stage) {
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
            // Only bytes 0x80-0xFF can be invalid, so the escapes are U+DC80-U+DCFF.
            wide.push_back(static_cast<wchar_t>(kByteEscape + lead));
            ++i;
            continue;
        }
        wide.push_back(static_cast<wchar_t>(value));
        i += length;
    }
    return wide;
}

namespace {

bool is_byte_escape(char32_t c) {
    return c >= kByteEscape + 0x80 && c <= kByteEscape + 0xFF;
}

// What to_utf8 writes for `w`: the scalar value, the escaped byte, or U+FFFD.
char32_t utf8_value(wchar_t w) {
    const auto c = static_cast<char32_t>(w);
    if (is_byte_escape(c)) {
        return c;
    }
    return (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? 0xFFFD : c;
}

}  // namespace

bool has_utf8_form(const std::wstring& text) {
    return std::all_of(text.begin(), text.end(), [](wchar_t w) {
        return utf8_value(w) != 0xFFFD || static_cast<char32_t>(w) == 0xFFFD;
    });
}

std::string to_utf8(const std::wstring& text) {
    auto encoded_length = [](char32_t c) -> std::size_t {
        return c < 0x80 || is_byte_escape(c) ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    };
    std::size_t size = 0;
    for (wchar_t w : text) {
        size += encoded_length(utf8_value(w));
    }
    std::string utf8;
    utf8.reserve(size);
    for (wchar_t w : text) {
        const char32_t c = utf8_value(w);
        if (is_byte_escape(c)) {
            utf8.push_back(static_cast<char>(c - kByteEscape));
            continue;
        }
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
        case E2BIG:
            // Arguments beyond execve's limit: Windows refuses a command line beyond its
            // 32767 characters with the same code.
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

std::vector<std::string> environment_for(const AccountInfo& account,
                                         const std::vector<std::string>& kept) {
    std::vector<std::string> environment;
    for (const std::string& name : kept) {
        if (const char* value = std::getenv(name.c_str())) {
            environment.push_back(name + "=" + value);
        }
    }
    set_variable(environment, "HOME=" + account.home);
    set_variable(environment, "USER=" + account.name);
    set_variable(environment, "LOGNAME=" + account.name);
    set_variable(environment, "SHELL=" + (account.shell.empty() ? "/bin/sh" : account.shell));
    set_variable(environment,
                 account.identity.uid == 0
                     ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                     : "PATH=/usr/local/bin:/usr/bin:/bin");
    return environment;
}

void set_variable(std::vector<std::string>& environment, const std::string& entry) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) {
        return;
    }
    for (std::string& existing : environment) {
        if (existing.compare(0, equals + 1, entry, 0, equals + 1) == 0) {
            existing = entry;
            return;
        }
    }
    environment.push_back(entry);
}

namespace {

// close_range(2) where the kernel has it; otherwise every descriptor number up to `limit`.
void close_from(unsigned first, unsigned last, long limit) {
    if (first > last) {
        return;
    }
    if (syscall(SYS_close_range, first, last, 0) == 0) {
        return;
    }
    for (long fd = first; fd <= static_cast<long>(last) && fd < limit; ++fd) {
        close(static_cast<int>(fd));
    }
}

// In a forked child: only 0-2 (on /dev/null) and the report descriptor stay open.
void keep_only_standard_streams(int null_device, int report, long limit) {
    dup2(null_device, 0);
    dup2(null_device, 1);
    dup2(null_device, 2);
    close_from(3, static_cast<unsigned>(report) - 1, limit);
    close_from(static_cast<unsigned>(report) + 1, ~0u, limit);
}

// Ignored signals and the blocked mask survive exec; the program starts with the defaults.
void reset_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The resource limits a login starts from: those the system gave process 1, which every
// service and session inherits before pam_limits applies its own. A hard limit is never
// raised above the caller's (that needs CAP_SYS_RESOURCE, which a contained root may lack),
// and a soft limit never above its hard limit. Read before the fork.
struct DefaultLimits {
    static constexpr __rlimit_resource kResources[] = {
        RLIMIT_CPU,      RLIMIT_FSIZE, RLIMIT_DATA,   RLIMIT_STACK,
        RLIMIT_CORE,     RLIMIT_RSS,   RLIMIT_NPROC,  RLIMIT_NOFILE,
        RLIMIT_MEMLOCK,  RLIMIT_AS,    RLIMIT_LOCKS,  RLIMIT_SIGPENDING,
        RLIMIT_MSGQUEUE, RLIMIT_NICE,  RLIMIT_RTPRIO, RLIMIT_RTTIME};
    rlimit values[std::size(kResources)]{};

    int read() {
        for (std::size_t i = 0; i < std::size(kResources); ++i) {
            rlimit own{};
            if (prlimit(1, kResources[i], nullptr, &values[i]) != 0 ||
                getrlimit(kResources[i], &own) != 0) {
                return errno;
            }
            values[i].rlim_max = std::min(values[i].rlim_max, own.rlim_max);
            values[i].rlim_cur = std::min(values[i].rlim_cur, values[i].rlim_max);
        }
        return 0;
    }
    // After fork: async-signal-safe.
    bool apply() const {
        for (std::size_t i = 0; i < std::size(kResources); ++i) {
            if (setrlimit(kResources[i], &values[i]) != 0) {
                return false;
            }
        }
        return true;
    }
};

// The scheduling state a login starts from, in place of the caller's: nice 0, the normal
// time-sharing policy (no real-time priority), no I/O class, and oom_score_adj 0. After fork:
// async-signal-safe. What this process may not change stays as it is (a caller without
// CAP_SYS_NICE cannot have raised its own priority; lowering oom_score_adj below the value it
// was started with needs CAP_SYS_RESOURCE); any other failure is reported.
bool reset_scheduling() {
    const sched_param normal{};
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0 && errno != EPERM) {
        return false;
    }
    if (setpriority(PRIO_PROCESS, 0, 0) != 0 && errno != EACCES && errno != EPERM) {
        return false;
    }
    if (syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassNone << kIoprioClassShift) != 0 &&
        errno != EPERM) {
        return false;
    }
    const int adjustment = open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (adjustment >= 0) {
        const ssize_t written = write(adjustment, "0", 1);
        const int error = errno;
        close(adjustment);
        if (written != 1 && error != EACCES && error != EPERM) {
            return false;
        }
    }
    return true;
}

// Where the program image is looked for, prepared before the fork: the absolute path alone,
// or the bare name in every absolute directory of the PATH that the program is given (glibc's
// execvpe would search the caller's PATH instead). Empty and relative PATH entries name the
// working directory and are skipped.
std::vector<std::string> program_candidates(const SpawnPlan& plan) {
    if (!plan.search_path || plan.program.find('/') != std::string::npos) {
        return {plan.program};
    }
    std::string path = "/usr/local/bin:/usr/bin:/bin";
    if (plan.environment) {
        for (const std::string& entry : *plan.environment) {
            if (entry.compare(0, 5, "PATH=") == 0) {
                path = entry.substr(5);
            }
        }
    } else if (const char* value = std::getenv("PATH")) {
        path = value;
    }
    std::vector<std::string> candidates;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) {
            end = path.size();
        }
        const std::string directory = path.substr(start, end - start);
        if (!directory.empty() && directory[0] == '/') {
            candidates.push_back(directory + (directory.back() == '/' ? "" : "/") + plan.program);
        }
        start = end + 1;
    }
    return candidates;
}

// execve of each candidate in turn, as execvp does: a missing file moves on to the next
// directory, a refused one is remembered, any other failure ends the search. Returns only on
// failure, with errno set.
void exec_first(char* const* candidates, std::size_t count, char** argv, char** envp) {
    bool refused = false;
    errno = ENOENT;
    for (std::size_t i = 0; i < count; ++i) {
        execve(candidates[i], argv, envp);
        if (errno == EACCES) {
            refused = true;
        } else if (errno != ENOENT && errno != ENOTDIR && errno != ESTALE && errno != ENODEV &&
                   errno != ETIMEDOUT) {
            return;
        }
    }
    if (refused) {
        errno = EACCES;
    }
}

struct ProgramImage {
    char* const* candidates;
    std::size_t count;
    char** argv;
};

// The program process: identity, keyring, directory, exec. Never returns.
// `core`, when given, is the core limit the program gets (the session process keeps 0 for
// itself).
[[noreturn]] void become_program(const SpawnPlan& plan, const ProgramImage& image, char** envp,
                                 int report, long descriptor_limit, const rlimit* core = nullptr) {
    // Session modules may have opened descriptors of their own in the session process.
    close_from(3, static_cast<unsigned>(report) - 1, descriptor_limit);
    close_from(static_cast<unsigned>(report) + 1, ~0u, descriptor_limit);
    reset_signals();
    if (core != nullptr && setrlimit(RLIMIT_CORE, core) != 0) {
        report_and_exit(report, kStageLimits);
    }
    if (plan.identity) {
        const SpawnIdentity& id = *plan.identity;
        // getgrouplist (before the fork) and setgroups do what initgroups does, without its
        // allocations after fork.
        if (setgroups(id.groups.size(), id.groups.data()) != 0 || setgid(id.gid) != 0 ||
            setuid(id.uid) != 0) {
            report_and_exit(report, kStageIdentity);
        }
    }
    // A fresh anonymous session keyring, owned by the program's user: the keys of the
    // caller's session stay behind. ENOSYS (kernel without keys) and EPERM (a seccomp filter
    // that denies keyctl, which the program inherits) both mean no keyring is reachable.
    if (syscall(SYS_keyctl, kKeyctlJoinSessionKeyring, nullptr) < 0 && errno != ENOSYS &&
        errno != EPERM) {
        report_and_exit(report, kStageIdentity);
    }
    if (plan.directory && chdir(plan.directory->c_str()) != 0) {
        report_and_exit(report, kStageDirectory);
    }
    exec_first(image.candidates, image.count, image.argv, envp);
    report_and_exit(report, kStageExec);
}

// A descriptor at 3 or above, close-on-exec, in place of `fd`: with 0-2 closed, open() and
// pipe2() hand out standard stream numbers, which the child's dup2 onto 0-2 would overwrite.
int above_standard_streams(int fd) {
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

}  // namespace

void open_missing_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // The lowest free number: `fd` itself, as the ones below are open. Standard input
            // is opened for writing only, so that reading it fails with EBADF (an invalid
            // handle, as for a Windows process without one) and never reads as empty input.
            const int opened = open("/dev/null", fd == 0 ? O_WRONLY : O_RDWR);
            if (opened >= 0 && opened != fd) {
                close(opened);
            }
        }
    }
}

ErrorCode spawn_detached(const SpawnPlan& plan) {
    // Everything the program needs is prepared here: between fork and exec only
    // async-signal-safe calls are made, except in the session process (below).
    if (plan.program.empty() ||
        (plan.program[0] != '/' &&
         (!plan.search_path || plan.program.find('/') != std::string::npos))) {
        return kErrorBadPathname;
    }
    std::vector<std::string> candidate_texts = program_candidates(plan);
    std::vector<char*> candidates = pointers_to(candidate_texts);
    std::vector<std::string> arguments = plan.arguments;
    if (arguments.empty()) {
        arguments.push_back(plan.program);
    }
    std::vector<char*> argv = pointers_to(arguments);
    const ProgramImage image{candidates.data(), candidate_texts.size(), argv.data()};
    std::vector<std::string> environment_texts =
        plan.environment.value_or(std::vector<std::string>{});
    std::vector<char*> envp = pointers_to(environment_texts);
    char** const child_environment = plan.environment ? envp.data() : environ;
    const long descriptor_limit = sysconf(_SC_OPEN_MAX) > 0 ? sysconf(_SC_OPEN_MAX) : 65536;
    DefaultLimits limits;
    if (plan.system_defaults) {
        if (const int error = limits.read(); error != 0) {
            return error_from_errno(error);
        }
    }

    Fd null_device(above_standard_streams(open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (null_device.get() < 0) {
        return error_from_errno(errno);
    }
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        return error_from_errno(errno);
    }
    Fd report_read(above_standard_streams(report_pipe[0]));
    Fd report_write(above_standard_streams(report_pipe[1]));
    if (report_read.get() < 0 || report_write.get() < 0) {
        return error_from_errno(errno);
    }

    const pid_t child = fork();
    if (child < 0) {
        return error_from_errno(errno);
    }
    if (child == 0) {
        // Intermediate child: a new session, then the program's process (or the session
        // process that waits for it), then gone, so that nothing becomes a zombie of the
        // caller.
        setsid();
        const int report = report_write.get();
        keep_only_standard_streams(null_device.get(), report, descriptor_limit);
        // Before the session opens, so that pam_umask and pam_limits can still set their own.
        umask(022);
        if (plan.system_defaults && (!reset_scheduling() || !limits.apply())) {
            report_and_exit(report, kStageLimits);
        }
        const pid_t next = fork();
        if (next < 0) {
            report_and_exit(report, kStageExec);
        }
        if (next > 0) {
            _exit(0);
        }
        if (plan.session == nullptr) {
            become_program(plan, image, child_environment, report, descriptor_limit);
        }
        // The session process: it opens the login session, starts the program, waits for it
        // and closes the session. It is a single-threaded copy of the caller, so the session
        // modules may allocate here. It holds what they keep (a module may keep the
        // password), so it never dumps core; its core limit goes to 0 once the session has
        // set the program's.
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        if (const ErrorCode opened = plan.session->open(environment_texts);
            opened != kErrorSuccess) {
            plan.session->close();
            ChildFailure failure{kStageSession, static_cast<int>(opened)};
            ssize_t ignored = write(report, &failure, sizeof failure);
            (void)ignored;
            _exit(127);
        }
        rlimit program_core{};
        getrlimit(RLIMIT_CORE, &program_core);
        protect_process_memory();
        std::vector<char*> session_envp = pointers_to(environment_texts);
        const pid_t program = fork();
        if (program == 0) {
            become_program(plan, image, session_envp.data(), report, descriptor_limit,
                           &program_core);
        }
        if (program < 0) {
            ChildFailure failure{kStageExec, errno};
            ssize_t ignored = write(report, &failure, sizeof failure);
            (void)ignored;
        }
        close(report);  // the caller's read ends when the program has run or failed
        int status = 0;
        while (program > 0 && waitpid(program, &status, 0) < 0 && errno == EINTR) {
        }
        plan.session->close();
        _exit(0);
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
    if (failure.stage == kStageSession) {
        return failure_code(static_cast<ErrorCode>(failure.error));
    }
    return error_from_errno(failure.error);
}

}  // namespace kestrovan::launcher
