#include "updater/updater.h"

#include "updater/canonical.h"
#include "updater/engine/durable_file.h"
#include "updater/log.h"
#include "updater/trust.h"
#include "updater/validation.h"

namespace kestrovan::updater {
namespace {

// Releases the installation lock on every path out of the run.
class LockGuard {
  public:
    explicit LockGuard(LockService& lock) : lock_(lock) {}
    ~LockGuard() { lock_.release(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    LockService& lock_;
};

std::wstring joinName(const std::wstring& directory, const std::wstring& name) {
    if (!directory.empty() && isSeparator(directory.back(), nativePathStyle())) {
        return directory + name;
    }
    return directory + nativeSeparator() + name;
}

int runValidRequest(UpdateRequest& request, UpdaterServices& services, Reporter& reporter) {
    std::wstring problem = validateUpdateRequest(request);
    // Nothing is locked, logged or touched in a directory that another
    // account could change.
    if (problem.empty())
        problem = untrustedRequestDirectory(request);
    if (!problem.empty()) {
        // No log file yet: this reaches only the message box.
        reporter.error(L"The update source, target, or state path failed safety validation. " +
                       problem);
        return kExitRejectedRequest;
    }
    setLogFile(joinName(request.target, L"log.txt"));

    LockGuard unlock(services.lock);
    const std::wstring stateDirectory =
        widePath(nativePath(request.workspace).parent_path().parent_path());
    switch (services.lock.acquire(request.installKey, stateDirectory, kLockTimeoutMs)) {
        case LockResult::Acquired:
            break;
        case LockResult::Busy:
            // Another updater is working on this installation: leave silently.
            return kExitSuccess;
        case LockResult::Failed:
            reporter.error(L"Could not create the update transaction lock.");
            return kExitRejectedRequest;
    }

    if (request.waitPid != 0) {
        const ProcessWaitResult waited =
            waitForApplicationExit(services.processes, request.waitPid,
                                   request.waitProcessCreatedAt, kApplicationExitTimeoutMs);
        if (waited == ProcessWaitResult::TimedOut) {
            reporter.error(L"The running application did not exit in time. No files were changed.");
            return kExitApplicationStillRunning;
        }
        if (!applicationIsGone(waited)) {
            reporter.error(
                L"Could not safely verify that the running application exited. No files were "
                L"changed.");
            return kExitApplicationStillRunning;
        }
    }
    return services.installation.install(request, reporter);
}

}  // namespace

void Reporter::error(const std::wstring& text) {
    writeLog(L"ERROR", text);
    boxes_.show(kErrorCaption, text, MessageIcon::Error);
}

void Reporter::warning(const std::wstring& text) {
    writeLog(L"WARNING", text);
    boxes_.show(kWarningCaption, text, MessageIcon::Warning);
}

int runUpdater(int argc, const wchar_t* const* argv, UpdaterServices& services) {
    Reporter reporter(services.messages);
    try {
        UpdateRequest request;
        if (!parseUpdaterArguments(argc, argv, request)) {
            // Dropped by the log (no file chosen yet); shown in the box.
            reporter.error(L"Invalid updater arguments.");
            return kExitInvalidArguments;
        }
        return runValidRequest(request, services, reporter);
    } catch (...) {
        // Only memory exhaustion can reach here; nothing has been changed.
        return kExitNotInstalled;
    }
}

LockResult SystemLockService::acquire(const std::wstring& installKey,
                                      const std::wstring& stateDirectory, std::int64_t timeoutMs) {
    lock_ = std::make_unique<InstallationLock>(installKey, stateDirectory);
    return lock_->acquire(timeoutMs);
}

void SystemLockService::release() {
    if (lock_)
        lock_->release();
    lock_.reset();
}

}  // namespace kestrovan::updater
