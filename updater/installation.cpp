#include "updater/installation.h"

#include <exception>

#include "updater/canonical.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/file_system.h"
#include "updater/engine/markers.h"
#include "updater/engine/run.h"
#include "updater/trust.h"

namespace kestrovan::updater {
namespace {

// A finalisation that was interrupted after the pending marker had become
// the completed marker leaves the completed marker, no pending marker and
// possibly a half-removed transaction directory. The installed manifest was
// published before that move, so only the clean-up remains to be done, once
// the engine has confirmed the installation (the markers alone prove nothing:
// whoever can write the workspace can rename them).
bool markersWereHandedOver(FileSystem& files, const UpdateRequest& request) {
    return !isMarkerFile(files, request.stateFile) && isMarkerFile(files, request.completedFile);
}

// The engine and the finalisation report failures as outcomes; anything
// thrown here (a path that cannot be converted, exhausted memory) ends the
// run as a failure that changed nothing.
TransactionOutcome runEngine(TransactionEngine& engine, FileSystem& files,
                             const UpdateRequest& request, const std::wstring& transactionDirectory,
                             bool confirmOnly, std::string& details) {
    try {
        TransactionOptions options(files);
        options.sourceDirectory = nativePath(request.source);
        options.targetDirectory = nativePath(request.target);
        options.transactionDirectory = nativePath(transactionDirectory);
        options.inventory = request.sourceInventory;
        options.managedDeletions = request.managedDeletions;
        options.recoveryPolicy = RecoveryPolicy::RollForward;
        return confirmOnly ? engine.confirm(options, details) : engine.run(options, details);
    } catch (const std::exception& error) {
        details = error.what();
        return TransactionOutcome{};
    }
}

bool finalize(TransactionEngine& engine, FileSystem& files, const UpdateRequest& request,
              const std::wstring& transactionDirectory) {
    try {
        const FinalizeRequest finalizeRequest{files,
                                              nativePath(transactionDirectory),
                                              nativePath(request.stateFile),
                                              nativePath(request.completedFile),
                                              {}};
        std::string message;  // not shown: the warning below covers every failure
        const FinalizeResult result = engine.finalize(finalizeRequest, message);
        return result == FinalizeResult::Finalized || result == FinalizeResult::AlreadyFinalized;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Through the engine's file operations: the temporary is created exclusively
// and without following links (a link or hard link planted at the predictable
// name is removed, never written through), copied handle to handle, flushed,
// then moved over the destination durably; the removals are durable too.
bool publishInstalledManifest(FileSystem& files, const std::wstring& source,
                              const std::wstring& destination) {
    try {
        const std::filesystem::path to = nativePath(destination);
        std::filesystem::path temporary = to;
        temporary += ".tmp";
        std::error_code ec;
        files.removeFile(toExtendedLengthPath(temporary), ec);  // a leftover, if any
        // The pending marker is read back only when it is still the
        // application's and the updater's alone.
        files.copyFile(toExtendedLengthPath(nativePath(source)), toExtendedLengthPath(temporary),
                       ec, kSizeWhenOpened, CopySource::ReadBack);
        if (!ec)
            files.moveReplacing(toExtendedLengthPath(temporary), toExtendedLengthPath(to), ec);
        if (ec) {
            std::error_code ignored;
            files.removeFile(toExtendedLengthPath(temporary), ignored);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;  // a path that cannot be converted
    }
}

void deleteFileQuietly(FileSystem& files, const std::wstring& path) {
    try {
        std::error_code ignored;
        files.removeFile(toExtendedLengthPath(nativePath(path)), ignored);
    } catch (const std::exception&) {
    }
}

TransactionOutcome SystemTransactionEngine::run(const TransactionOptions& options,
                                                std::string& details) {
    return runTransaction(options, &details);
}

FinalizeResult SystemTransactionEngine::finalize(const FinalizeRequest& request,
                                                 std::string& message) {
    return finalizeMarkers(request, &message);
}

TransactionOutcome SystemTransactionEngine::confirm(const TransactionOptions& options,
                                                    std::string& details) {
    return confirmInstallation(options, &details);
}

std::wstring transactionFailureText(TransactionPhase status, const std::wstring& details) {
    std::wstring text;
    switch (status) {
        case TransactionPhase::Corrupt:
            text =
                L"The update transaction state is corrupt. No cleanup was attempted; the "
                L"protected update workspace was preserved.";
            break;
        case TransactionPhase::Rollback:
            text =
                L"The update failed and rollback is incomplete. Retry the update before using "
                L"the application.";
            break;
        default:
            text = L"The update failed. The original installation was restored.";
            break;
    }
    if (!details.empty())
        text += L"\n\nDetails: " + details;
    return text;
}

int TransactionInstallationStep::install(const UpdateRequest& request, Reporter& reporter,
                                         FileSystem& files) {
    const std::wstring transactionDirectory = joinName(request.workspace, L"transaction");

    // An earlier run that got as far as handing the markers over has
    // installed the release; running the transaction again could only trip
    // over the remains of its directory.
    const bool handedOver = markersWereHandedOver(files, request);
    std::string details;
    const TransactionOutcome outcome =
        runEngine(engine_, files, request, transactionDirectory, handedOver, details);

    // Markers that announce an installation the engine cannot confirm: the
    // run touches nothing at all.
    if (outcome.status != TransactionPhase::None &&
        (!handedOver || outcome.status == TransactionPhase::Committed)) {
        deleteFileQuietly(files, joinName(request.workspace, L"launched.json"));
    }

    if (outcome.status != TransactionPhase::Committed) {
        reporter.error(transactionFailureText(outcome.status, widenSystemText(details)));
        return kExitNotInstalled;
    }

    // Installed: nothing below can undo it; failures only change the message
    // and the exit code.
    const bool published = handedOver || publishInstalledManifest(files, request.stateFile,
                                                                  request.installedManifestFile);
    const bool cleanedUp = published && finalize(engine_, files, request, transactionDirectory);
    if (cleanedUp) {
        deleteFileQuietly(files, joinName(request.workspace, L"archive.zip"));
    } else {
        reporter.warning(
            L"The files were installed, but update cleanup could not be completed. The "
            L"application will recognize the completed transaction on startup and clean it up "
            L"later.");
    }

    const std::wstring program = restartProgramPath(request);
    // Started by name, so only from a directory and a file that no other
    // account can change between this check and the start. The second line
    // of the message says why it was not started.
    const std::wstring untrusted = untrustedProgram(program);
    std::wstring reason;
    if (!untrusted.empty()) {
        reason = L"The program to restart is not trusted: " + untrusted;
    } else if (!starter_.start(program, request.target)) {
        reason = program + L": " + widenSystemText(starter_.lastFailure());
    }
    if (!reason.empty()) {
        reporter.error(L"The update was installed, but the application could not be restarted.\n" +
                       reason);
        return kExitNotRestarted;
    }
    return cleanedUp ? kExitSuccess : kExitCleanupIncomplete;
}

int runUpdaterWithSystemServices(int argc, const wchar_t* const* argv) {
    SystemMessageBoxes messages;
    SystemLockService lock;
    SystemProcessWaitApi processes;
    SystemTransactionEngine engine;
    SystemApplicationStarter starter;
    TransactionInstallationStep installation(engine, starter);
    UpdaterServices services{messages, lock, processes, installation};
    return runUpdater(argc, argv, services);
}

}  // namespace kestrovan::updater
