#include "updater/updater.h"

#include <exception>
#include <optional>
#include <string_view>
#include <vector>

#include "updater/canonical.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/file_system.h"
#include "updater/log.h"
#include "updater/trust.h"
#include "updater/validation.h"

namespace kestrovan::updater {

const wchar_t* const kUsage =
    L"usage: KestrovanUpdater --source DIR --target DIR --restart PROGRAM\n"
    L"           --state-file FILE --completed-file FILE --installed-manifest-file FILE\n"
    L"           --workspace DIR --update-id ID --install-key KEY\n"
    L"           --source-inventory TEXT [--managed-deletions TEXT]\n"
    L"           --wait-pid PID [--wait-process-created-at FILETIME]\n"
    L"       KestrovanUpdater --help | --version\n"
    L"\n"
    L"Installs the staged release --source into --target as one crash-safe transaction,\n"
    L"hands the markers over and starts --restart. The application starts the updater\n"
    L"with one request and exits. Every option is a name/value pair given once.\n"
    L"\n"
    L"  --source DIR            the staged release: X/KEY/s/<first 32 of ID>, or below it\n"
    L"  --target DIR            the installation\n"
    L"  --restart PROGRAM       started after the installation; relative to --target\n"
    L"  --state-file FILE       the pending marker X/KEY/updates/ID/pending.json (must exist)\n"
    L"  --completed-file FILE   the completed marker X/KEY/updates/ID/completed.json\n"
    L"  --installed-manifest-file FILE   X/KEY/installed-manifest.json\n"
    L"  --workspace DIR         X/KEY/updates/ID\n"
    L"  --update-id ID          64 lowercase hexadecimal digits\n"
    L"  --install-key KEY       64 lowercase hexadecimal digits\n"
    L"  --source-inventory TEXT   every release file: \"I1\\n\", then "
    L"\"hex(path):size:sha256\\n\"\n"
    L"                          per file (KestrovanUpdateLists inventory); at most 24576\n"
    L"                          characters, the last line feed included\n"
    L"  --managed-deletions TEXT  paths the update removes: \"D1\\n\", then \"hex(path)\\n\"\n"
    L"                          per path (KestrovanUpdateLists deletions)\n"
    L"  --wait-pid PID          the application's process, waited for up to 60 s; 0: no wait\n"
    L"  --wait-process-created-at FILETIME   that process's creation time in 100 ns ticks\n"
    L"                          since 1601-01-01 UTC; required with a PID, refused with 0\n"
    L"\n"
    L"Exit codes: 0 installed and restarted, or another updater holds the installation;\n"
    L"2 invalid arguments; 3 request refused; 4 the application did not exit; 5 not\n"
    L"installed (the installation was restored); 6 installed, not restarted; 7 installed\n"
    L"and restarted, clean-up left for the application.\n"
    L"Guide: docs/integration.md\n";

namespace {

// X/KEY, two levels above the workspace X/KEY/updates/ID.
std::filesystem::path stateDirectoryOf(const UpdateRequest& request) {
    return nativePath(request.workspace).parent_path().parent_path();
}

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

// The pending marker is what the run hands over to the application once the
// release is installed: without it the installation would succeed and its
// hand-over fail. Markers already handed over (a completed marker and no
// pending one) are an interrupted clean-up, which the run finishes.
std::wstring missingPendingMarker(FileSystem& files, const UpdateRequest& request) {
    if (isMarkerFile(files, request.stateFile) || isMarkerFile(files, request.completedFile))
        return {};
    return L"The pending marker named by --state-file does not exist: " + request.stateFile;
}

int runValidRequest(UpdateRequest& request, UpdaterServices& services, Reporter& reporter) {
    std::wstring problem = validateUpdateRequest(request);
    // Nothing is locked, logged or touched in a directory that another
    // account could change.
    if (problem.empty())
        problem = untrustedRequestDirectory(request);
    // The run's one file system: everything the run and the engine do to
    // files goes through it. From here to the end of the run the
    // installation, its state directory and the workspace are reached from
    // handles it takes now: the log, the markers, the installed manifest and
    // the workspace files are never looked up from the root again, so a
    // directory swapped for a link later redirects nothing.
    const std::unique_ptr<FileSystem> files = makeRealFileSystem();
    std::optional<HeldDirectories> held;
    if (problem.empty()) {
        held.emplace(*files, std::vector<std::filesystem::path>{nativePath(request.target),
                                                                nativePath(request.workspace),
                                                                stateDirectoryOf(request)});
        problem = missingPendingMarker(*files, request);
    }
    if (!problem.empty()) {
        // No log file yet: this reaches only the message box.
        reporter.error(L"The update source, target, or state path failed safety validation. " +
                       problem);
        return kExitRejectedRequest;
    }
    setLogFile(joinName(request.target, L"log.txt"));

    LockGuard unlock(services.lock);
    switch (services.lock.acquire(request.installKey, widePath(stateDirectoryOf(request)),
                                  kLockTimeoutMs)) {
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
    return services.installation.install(request, reporter, *files);
}

}  // namespace

bool isMarkerFile(FileSystem& files, const std::wstring& path) {
    try {
        std::error_code ec;
        const std::filesystem::file_status status =
            files.symlinkStatus(toExtendedLengthPath(nativePath(path)), ec);
        return !ec && std::filesystem::is_regular_file(status);
    } catch (const std::exception&) {
        return false;  // a path that cannot be converted
    }
}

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
        if (argc == 2 && argv != nullptr && argv[1] == std::wstring_view(L"--help")) {
            services.messages.print(kUsage);
            return kExitSuccess;
        }
        if (argc == 2 && argv != nullptr && argv[1] == std::wstring_view(L"--version")) {
            services.messages.print(L"KestrovanUpdater " KESTROVAN_VERSION L"\n");
            return kExitSuccess;
        }
        UpdateRequest request;
        std::wstring problem;
        if (!parseUpdaterArguments(argc, argv, request, &problem)) {
            // Dropped by the log (no file chosen yet); shown in the box. The
            // second line names the option and the rule it broke.
            reporter.error(L"Invalid updater arguments.\n" + problem);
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
