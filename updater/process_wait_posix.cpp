#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "updater/process_wait.h"

namespace kestrovan::updater {
namespace {

// A process "handle": a pidfd, which keeps referring to the same process even
// after its identifier has been reused, and the creation time read when it was
// opened.
struct PosixProcess {
    int pidfd = -1;
    std::uint64_t creationTime = 0;
    std::uint64_t startTicks = 0;  // since boot: no wall clock involved
    ~PosixProcess() {
        if (pidfd >= 0)
            close(pidfd);
    }
};

constexpr std::uint64_t kTicksPerSecond = 10000000;                 // FILETIME: 100 ns ticks
constexpr std::uint64_t kUnixEpochAsFileTime = 116444736000000000;  // 1970-01-01 in FILETIME

// /proc/stat: "btime <seconds since the Unix epoch at boot>".
bool readBootTime(std::uint64_t& bootTime) {
    std::ifstream stat("/proc/stat");
    std::string key;
    while (stat >> key) {
        if (key == "btime")
            return static_cast<bool>(stat >> bootTime);
        stat.ignore(LLONG_MAX, '\n');
    }
    return false;
}

// /proc/<pid>/stat field 22: start time in clock ticks since boot. The
// command name (field 2) is in parentheses and may contain blanks and
// parentheses, so fields are counted from the last ")".
bool readStartTicks(std::uint32_t pid, std::uint64_t& ticks) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field))
            return false;
    }
    try {
        ticks = std::stoull(field);
    } catch (...) {
        return false;
    }
    return true;
}

std::int64_t monotonicMs() {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000LL;
}

bool hasEnded(int pidfd) {
    struct pollfd entry {};
    entry.fd = pidfd;
    entry.events = POLLIN;
    return poll(&entry, 1, 0) > 0;
}

// The creation time of a Linux process as FILETIME ticks, so that the
// application and the updater compute the same number from the same process:
//
//   hz       = sysconf(_SC_CLK_TCK)                (100 on Linux)
//   btime    = "btime" line of /proc/stat          (seconds since 1970 at boot)
//   start    = field 22 of /proc/<pid>/stat        (clock ticks since boot)
//   creation = (btime * hz + start) * (10000000 / hz) + 116444736000000000
//
// btime moves only when the wall clock is stepped, so both sides agree unless
// the clock was set between their readings.
bool processCreationFileTime(std::uint32_t pid, std::uint64_t& creationTime,
                             std::uint64_t& startTicks) {
    const long hz = sysconf(_SC_CLK_TCK);
    std::uint64_t bootTime = 0;
    if (hz <= 0 || kTicksPerSecond % static_cast<std::uint64_t>(hz) != 0)
        return false;
    if (!readBootTime(bootTime) || !readStartTicks(pid, startTicks))
        return false;
    const auto perSecond = static_cast<std::uint64_t>(hz);
    creationTime =
        (bootTime * perSecond + startTicks) * (kTicksPerSecond / perSecond) + kUnixEpochAsFileTime;
    return true;
}

}  // namespace

// OpenProcess maps to pidfd_open(2). The access rights need no equivalent:
// a pidfd can always be polled, and /proc/<pid>/stat is readable by everyone.
// ESRCH (no such process) and EINVAL (an identifier that cannot exist) are
// reported as ERROR_INVALID_PARAMETER (87), which OpenProcess gives for an
// identifier that no process has; other errors pass as their errno value.
// The creation time is read right after the pidfd is opened and kept with it
// (GetProcessTimes works on the handle). If /proc/<pid>/stat cannot be read
// and the pidfd shows the process ended, it was reaped in between: not
// running. If it is still running, the failure is reported as an open error
// (never as "gone"). Should the identifier be reused between the two calls,
// the pidfd shows the original as ended, so any time read leads to a "gone"
// result, which is the truth.
ProcessHandle SystemProcessWaitApi::openProcess(std::uint32_t processId,
                                                std::uint32_t /*desiredAccess*/,
                                                std::uint32_t& error) {
    if (processId == 0 || processId > static_cast<std::uint32_t>(INT_MAX)) {
        error = kErrorInvalidParameter;
        return nullptr;
    }
    auto process = std::make_unique<PosixProcess>();
    process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(processId), 0));
    if (process->pidfd < 0) {
        error = errno == ESRCH || errno == EINVAL ? kErrorInvalidParameter
                                                  : static_cast<std::uint32_t>(errno);
        return nullptr;
    }
    if (!processCreationFileTime(processId, process->creationTime, process->startTicks)) {
        error = hasEnded(process->pidfd) ? kErrorInvalidParameter : 5;  // ERROR_ACCESS_DENIED
        return nullptr;
    }
    error = 0;
    return process.release();
}

bool SystemProcessWaitApi::getProcessCreationTime(ProcessHandle process,
                                                  std::uint64_t& creationTime,
                                                  std::uint32_t& error) {
    creationTime = static_cast<PosixProcess*>(process)->creationTime;
    error = 0;
    return true;
}

// WaitForSingleObject on the process maps to poll(2) on the pidfd, which
// becomes readable when the process ends. 0xFFFFFFFF (INFINITE) waits
// forever; other timeouts are measured against CLOCK_MONOTONIC so that
// interrupted polls do not stretch the wait.
std::uint32_t SystemProcessWaitApi::waitForProcess(ProcessHandle process, std::uint32_t timeoutMs,
                                                   std::uint32_t& error) {
    const bool infinite = timeoutMs == 0xFFFFFFFF;
    const std::int64_t deadline = monotonicMs() + timeoutMs;
    struct pollfd entry {};
    entry.fd = static_cast<PosixProcess*>(process)->pidfd;
    entry.events = POLLIN;
    for (;;) {
        int slice = -1;
        if (!infinite) {
            slice =
                static_cast<int>(std::clamp<std::int64_t>(deadline - monotonicMs(), 0, INT_MAX));
        }
        const int ready = poll(&entry, 1, slice);
        if (ready > 0) {
            error = 0;
            return kWaitSignalled;
        }
        if (ready < 0 && errno != EINTR) {
            error = static_cast<std::uint32_t>(errno);
            return kWaitFailed;
        }
        if (!infinite && monotonicMs() >= deadline) {
            error = 0;
            return kWaitTimedOut;
        }
    }
}

void SystemProcessWaitApi::closeProcessHandle(ProcessHandle process) {
    delete static_cast<PosixProcess*>(process);
}

// The start times of both processes in clock ticks since boot (field 22 of
// /proc/<pid>/stat), which the kernel takes from the boot-time clock: a step
// of the wall clock moves btime, and so the derived creation time, but never
// these. If our own cannot be read, the process counts as older: a derived
// time that differs is then never taken as proof that it is another process.
bool SystemProcessWaitApi::startedBeforeCaller(ProcessHandle process) {
    std::uint64_t ownTicks = 0;
    if (!readStartTicks(static_cast<std::uint32_t>(getpid()), ownTicks))
        return true;
    return static_cast<PosixProcess*>(process)->startTicks <= ownTicks;
}

}  // namespace kestrovan::updater
