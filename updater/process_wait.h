// Waiting until the application that started the updater has really exited.
// The process is identified by its identifier and its creation time, so that
// an unrelated process that reuses the identifier is never waited for, and a
// process that cannot be inspected is never assumed to be gone.
#pragma once

#include <cstdint>

namespace kestrovan::updater {

enum class ProcessWaitResult {
    Exited = 0,
    NotRunning = 1,
    DifferentProcess = 2,  // the identifier belongs to another process now
    TimedOut = 3,
    OpenFailed = 4,
    QueryFailed = 5,
    WaitFailed = 6,
};

// True for the three results that mean the application is gone.
bool applicationIsGone(ProcessWaitResult result);

using ProcessHandle = void*;

inline constexpr std::uint32_t kWaitSignalled = 0;
inline constexpr std::uint32_t kWaitTimedOut = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kSynchronizeAndQueryLimited = 0x101000;

// The four process operations the waiting logic needs.
class ProcessWaitApi {
  public:
    virtual ~ProcessWaitApi() = default;
    // Returns a handle or null. `error` is 0 on success, else the system error;
    // 87 (invalid parameter) means that no process has this identifier.
    virtual ProcessHandle openProcess(std::uint32_t processId, std::uint32_t desiredAccess,
                                      std::uint32_t& error) = 0;
    // The creation time as FILETIME ticks (100 ns since 1601-01-01 UTC).
    virtual bool getProcessCreationTime(ProcessHandle process, std::uint64_t& creationTime,
                                        std::uint32_t& error) = 0;
    // 0 when the process ended, 0x102 on timeout, 0xFFFFFFFF on failure (with `error`).
    virtual std::uint32_t waitForProcess(ProcessHandle process, std::uint32_t timeoutMs,
                                         std::uint32_t& error) = 0;
    virtual void closeProcessHandle(ProcessHandle process) = 0;
    // True when the process was created before the calling process, as a clock
    // that no setting of the wall clock moves tells it (or at the same tick).
    // Where a creation time is derived from the wall clock as it is now
    // (POSIX), a time that differs from the one the application read need not
    // mean another process: the clock may have been stepped in between. A
    // process older than the updater that still runs was alive all along, as
    // the application was when it started the updater, so it may well be the
    // application. The default (false) is for systems whose kernel stamps the
    // creation time once (Windows): there a different time is proof.
    virtual bool startedBeforeCaller(ProcessHandle process) {
        (void)process;
        return false;
    }
};

// The operating system's processes.
class SystemProcessWaitApi final : public ProcessWaitApi {
  public:
    ProcessHandle openProcess(std::uint32_t processId, std::uint32_t desiredAccess,
                              std::uint32_t& error) override;
    bool getProcessCreationTime(ProcessHandle process, std::uint64_t& creationTime,
                                std::uint32_t& error) override;
    std::uint32_t waitForProcess(ProcessHandle process, std::uint32_t timeoutMs,
                                 std::uint32_t& error) override;
    void closeProcessHandle(ProcessHandle process) override;
    bool startedBeforeCaller(ProcessHandle process) override;
};

// Waits up to `timeoutMs` for the process with this identifier and creation
// time to exit. Every handle it opens is closed before it returns.
ProcessWaitResult waitForApplicationExit(ProcessWaitApi& api, std::uint32_t processId,
                                         std::uint64_t expectedCreationTime,
                                         std::uint32_t timeoutMs);

// The same with the system's processes.
ProcessWaitResult waitForApplicationExit(std::uint32_t processId,
                                         std::uint64_t expectedCreationTime,
                                         std::uint32_t timeoutMs);

}  // namespace kestrovan::updater
