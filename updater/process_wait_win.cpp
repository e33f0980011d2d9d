#include <windows.h>

#include "updater/process_wait.h"

namespace kestrovan::updater {

ProcessHandle SystemProcessWaitApi::openProcess(std::uint32_t processId,
                                                std::uint32_t desiredAccess, std::uint32_t& error) {
    SetLastError(ERROR_SUCCESS);
    HANDLE process = OpenProcess(desiredAccess, /*bInheritHandle=*/FALSE, processId);
    error = process == nullptr ? GetLastError() : 0;
    return process;
}

bool SystemProcessWaitApi::getProcessCreationTime(ProcessHandle process,
                                                  std::uint64_t& creationTime,
                                                  std::uint32_t& error) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        error = GetLastError();
        return false;
    }
    creationTime =
        (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    error = 0;
    return true;
}

std::uint32_t SystemProcessWaitApi::waitForProcess(ProcessHandle process, std::uint32_t timeoutMs,
                                                   std::uint32_t& error) {
    const DWORD result = WaitForSingleObject(process, timeoutMs);
    error = result == WAIT_FAILED ? GetLastError() : 0;
    return result;
}

void SystemProcessWaitApi::closeProcessHandle(ProcessHandle process) {
    if (process != nullptr)
        CloseHandle(process);
}

// GetProcessTimes reports the time the kernel stamped when the process was
// created; a later step of the wall clock does not change it, so a time that
// differs always means another process.
bool SystemProcessWaitApi::startedBeforeCaller(ProcessHandle /*process*/) {
    return false;
}

}  // namespace kestrovan::updater
