#include "updater/process_wait.h"

namespace kestrovan::updater {
namespace {

class HandleCloser {
  public:
    HandleCloser(ProcessWaitApi& api, ProcessHandle handle) : api_(api), handle_(handle) {}
    ~HandleCloser() { api_.closeProcessHandle(handle_); }
    HandleCloser(const HandleCloser&) = delete;
    HandleCloser& operator=(const HandleCloser&) = delete;

  private:
    ProcessWaitApi& api_;
    ProcessHandle handle_;
};

}  // namespace

bool applicationIsGone(ProcessWaitResult result) {
    return result == ProcessWaitResult::Exited || result == ProcessWaitResult::NotRunning ||
           result == ProcessWaitResult::DifferentProcess;
}

ProcessWaitResult waitForApplicationExit(ProcessWaitApi& api, std::uint32_t processId,
                                         std::uint64_t expectedCreationTime,
                                         std::uint32_t timeoutMs) {
    std::uint32_t error = 0;
    ProcessHandle process = api.openProcess(processId, kSynchronizeAndQueryLimited, error);
    if (process == nullptr) {
        // Only "invalid parameter" proves that no such process exists; access
        // denied and the like mean a process we cannot see, not a gone one.
        return error == kErrorInvalidParameter ? ProcessWaitResult::NotRunning
                                               : ProcessWaitResult::OpenFailed;
    }
    HandleCloser closer(api, process);
    std::uint64_t creationTime = 0;
    if (!api.getProcessCreationTime(process, creationTime, error)) {
        return ProcessWaitResult::QueryFailed;
    }
    if (creationTime != expectedCreationTime) {
        // Not proof when the time may have moved with the wall clock (see
        // startedBeforeCaller): the application could still be running.
        return api.startedBeforeCaller(process) ? ProcessWaitResult::QueryFailed
                                                : ProcessWaitResult::DifferentProcess;
    }
    switch (api.waitForProcess(process, timeoutMs, error)) {
        case kWaitSignalled:
            return ProcessWaitResult::Exited;
        case kWaitTimedOut:
            return ProcessWaitResult::TimedOut;
        default:
            return ProcessWaitResult::WaitFailed;
    }
}

ProcessWaitResult waitForApplicationExit(std::uint32_t processId,
                                         std::uint64_t expectedCreationTime,
                                         std::uint32_t timeoutMs) {
    SystemProcessWaitApi api;
    return waitForApplicationExit(api, processId, expectedCreationTime, timeoutMs);
}

}  // namespace kestrovan::updater
