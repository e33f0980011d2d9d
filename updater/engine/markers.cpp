#include "updater/engine/markers.h"

#include <exception>
#include <system_error>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_errors.h"
#include "updater/engine/file_system.h"
#include "updater/engine/journal.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

// True when `path` is a regular file itself (a link is not), queried from
// the held directory it lies in. A failed query that does not mean "missing"
// is raised as the filesystem error "status".
bool isRegularFile(FileSystem& files, const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = files.symlinkStatus(path, ec);
    if (ec) {
        if (isNotFoundError(ec))
            return false;
        throwFilesystemError("status", path, ec);
    }
    return fs::is_regular_file(status);
}

// Whether `directory` can be listed and holds at least one entry.
bool holdsEntries(FileSystem& files, const fs::path& directory) {
    std::error_code ec;
    const std::vector<DirectoryEntry> entries = files.listDirectory(directory, ec);
    return !ec && !entries.empty();
}

// Deletes both journal slots, the one holding the older generation first, and
// makes that deletion durable before the newer one goes. Otherwise a run
// stopped between the two (a kill, a power cut) would leave the older
// generation as the newest readable one: a journal that has gone back from
// Committed to an earlier phase. A slot that is already gone is no error.
std::error_code removeJournalSlots(FileSystem& files, const fs::path& directory,
                                   const TransactionJournal& newest) {
    const auto newestSlot = static_cast<unsigned>(newest.generation % 2);
    std::error_code ec;
    files.remove(journalSlotPath(directory, newestSlot + 1), ec);
    if (!ec)
        files.syncDirectory(directory, ec);
    if (!ec)
        files.remove(journalSlotPath(directory, newestSlot), ec);
    return ec;
}

// The journal slots first (see removeJournalSlots) when a journal is readable,
// then the standard remove; a directory that is not empty is removed
// recursively. Returns the error that remains, if any. Windows reports a
// directory that is not empty as ERROR_DIR_NOT_EMPTY, but Wine as
// ERROR_ACCESS_DENIED, so the directory's contents decide as well.
std::error_code removeTransactionDirectory(FileSystem& files, const fs::path& directory) {
    std::error_code ec;
    TransactionJournal journal;
    if (loadJournal(files, directory, journal) == JournalLoadStatus::Loaded) {
        ec = removeJournalSlots(files, directory, journal);
        if (ec)
            return ec;
    }
    files.remove(directory, ec);
    if (ec && (isDirectoryNotEmptyError(ec) || holdsEntries(files, directory))) {
        ec.clear();
        files.removeAll(directory, ec);
    }
    return ec;
}

}  // namespace

FinalizeResult finalizeMarkers(const FinalizeRequest& request, std::string* message) {
    if (message != nullptr)
        message->clear();
    FileSystem& files = request.fileSystem;
    try {
        if (isRegularFile(files, request.completedMarker)) {
            removeTransactionDirectory(files, request.transactionDirectory);
            return FinalizeResult::AlreadyFinalized;
        }

        TransactionJournal journal;
        const JournalLoadStatus status = loadJournal(files, request.transactionDirectory, journal);
        if (status == JournalLoadStatus::Corrupt) {
            throwRuntimeError(
                "Transaction artifacts exist, but both journal slots are missing or corrupt");
        }
        if (status != JournalLoadStatus::Loaded || journal.phase != TransactionPhase::Committed) {
            throwRuntimeError("Update payload is not durably installed");
        }
        if (!isRegularFile(files, request.pendingMarker)) {
            throwRuntimeError("Pending update marker is missing");
        }

        const fs::path parent = request.completedMarker.parent_path();
        if (!parent.empty()) {
            std::error_code ec;
            files.createDirectories(parent, ec);
            if (ec)
                throwFilesystemError("create_directories", parent, ec);
        }
        if (request.beforeCommitHook)
            request.beforeCommitHook();
        moveReplacing(files, request.pendingMarker, request.completedMarker);

        const std::error_code removal =
            removeTransactionDirectory(files, request.transactionDirectory);
        if (removal && message != nullptr) {
            *message =
                "Update marker finalized; transaction cleanup is deferred: " + removal.message();
        }
        return FinalizeResult::Finalized;
    } catch (const std::exception& failure) {
        if (message != nullptr)
            *message = failure.what();
        return FinalizeResult::FinalizeFailed;
    }
}

}  // namespace kestrovan::updater
