#include "updater/engine/steps.h"

#include <memory>
#include <set>
#include <system_error>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_errors.h"
#include "updater/engine/file_system.h"
#include "updater/engine/release_source.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

void callHook(const TransactionContext& context, StepPoint point, std::uint64_t index) {
    if (context.stepHook)
        context.stepHook(static_cast<std::int32_t>(point), index);
}

void setIntent(TransactionJournal& journal, IntentKind kind, std::uint64_t index) {
    journal.intentKind = kind;
    journal.intentIndex = index;
}

fs::path withTemporarySuffix(const fs::path& relativePath) {
    fs::path temporary = relativePath;
    temporary += kUpdateTemporarySuffix;
    return temporary;
}

fs::path backupRoot(const TransactionContext& context) {
    return resolveUnderRoot(context.transactionDirectory, "backup", "backup root");
}

fs::path backupFile(const fs::path& root, const JournalEntry& entry) {
    return resolveUnderRoot(root, entry.path, "baseline backup");
}

// The standard remove: a missing path is fine, an empty directory goes too.
void removeIfPresent(FileSystem& files, const fs::path& path) {
    std::error_code ec;
    files.remove(path, ec);
    if (ec)
        throwSystemError(ec, "");
}

}  // namespace

void verifyFileDigest(FileSystem& files, const fs::path& path, std::uint64_t size,
                      std::uint64_t digest, std::string_view label) {
    const std::string failed = std::string(label) + " failed verification: " + displayPath(path);
    std::error_code ec;
    const fs::file_status status = files.status(path, ec);
    if (ec || !fs::is_regular_file(status))
        throwRuntimeError(failed);
    // The size and the bytes from one handle, the size asked before a byte
    // is read: a file of another size costs no hashing.
    const std::unique_ptr<FileHandle> file = files.openFile(path, OpenMode::ReadShared, ec);
    if (ec)
        throwRuntimeError("Could not open file for hashing: " + displayPath(path));
    const std::uint64_t actualSize = file->querySize(ec);
    if (ec || actualSize != size)
        throwRuntimeError(failed);
    const std::uint64_t actualDigest = contentDigest64(*file, ec);
    if (ec)
        throwRuntimeError("Could not hash file: " + displayPath(path));
    if (actualDigest != digest)
        throwRuntimeError(failed);
}

namespace {

// Copies `from` to the new file `copy`: creates the missing parent
// directories, removes whatever holds the name of `copy` (a stale copy left by
// an interrupted run, or a link or a whole directory tree planted there, each
// removed by the walk that never follows a link), then copies.
// The platform copy creates `copy` exclusively, copies handle to handle and
// flushes; it keeps the source's POSIX permission bits or Windows attributes,
// so a backup of an executable or of a read-only file and the file restored
// from it keep them, and the copy needs no reopening for writing. The name of
// `copy` is durable once its directory is synced (or it is moved).
void copyToFreshFile(FileSystem& files, const fs::path& from, const fs::path& copy,
                     std::uint64_t size, std::uint32_t directoryBits, CopySource source) {
    std::error_code ec;
    files.createDirectories(copy.parent_path(), ec, directoryBits);
    if (ec)
        throwSystemError(ec, "Could not create backup or restore directory");
    files.removeAll(toExtendedLengthPath(copy), ec);
    if (ec)
        throwSystemError(ec, "Could not remove stale backup or restore temporary");
    files.copyFile(toExtendedLengthPath(from), toExtendedLengthPath(copy), ec, size, source);
    if (ec)
        throwSystemError(ec, "Could not copy backup or restore temporary");
}

}  // namespace

void copyViaTemporary(FileSystem& files, const fs::path& from, const fs::path& to,
                      const fs::path& temporary, std::uint64_t size) {
    // Next to `to`: the same directory, one of the installation's.
    // The source is a backup: read back only when it is still the updater's.
    copyToFreshFile(files, from, temporary, size, kPublicDirectoryBits, CopySource::ReadBack);
    moveReplacing(files, temporary, to);
}

// The loops commit the journal at most once per file: the commit that records
// file i as done also records file i + 1 as begun, and the last file's is the
// commit that moves to the next phase. Between the two halves nothing on disk
// changes, so the one commit is both the "after" state of i and the "before"
// state of i + 1, and every state the journal can be found in is one that the
// separate commits could have left: a run that finds it redoes the step at the
// recorded progress, as before. Rolling back commits after every file; the
// backup once for the phase; applying once per batch (see applyRelease).
void commitBegun(const TransactionContext& context, TransactionJournal& journal, IntentKind kind,
                 std::uint64_t index) {
    if (index < journal.entries.size()) {
        setIntent(journal, kind, index);
        commitJournal(context.fileSystem, context.transactionDirectory, journal);
    }
}

namespace {

// Copies the original file `target` to `backup`, created at its final name
// (the backup directory is private to the transaction, so no temporary is
// needed). The bytes copied are checked afterwards, by checkBackups.
void copyOriginal(FileSystem& files, const fs::path& target, const fs::path& backup,
                  const JournalEntry& entry) {
    std::error_code ec;
    // The cheap checks first: a file that is gone or has another size is not copied.
    const fs::file_status status = files.status(target, ec);
    if (ec || !fs::is_regular_file(status))
        throwRuntimeError("Original file failed verification: " + displayPath(target));
    if (files.fileSize(target, ec) != entry.originalSize || ec)
        throwRuntimeError("Original file failed verification: " + displayPath(target));
    // The backup directories are the transaction's own: private.
    copyToFreshFile(files, target, backup, entry.originalSize, kPrivateDirectoryBits,
                    CopySource::Any);
}

// A backup copied and not yet checked.
struct CopiedBackup {
    fs::path target;
    fs::path backup;
    const JournalEntry* entry;
};

// Backups are checked a few at a time, as many as contentDigests64 hashes at once.
constexpr std::size_t kBackupsCheckedTogether = 4;

// Checks each backup, in order, against the size and digest recorded when the
// transaction was planned: a target that changed since then gives a backup
// that is no baseline, which is deleted, and the update stops. The backups lie
// in the private transaction directory and were just written, so reading them
// back reads exactly the bytes copied, from the cache.
void checkBackups(FileSystem& files, const std::vector<CopiedBackup>& copied) {
    std::vector<fs::path> paths;
    for (const CopiedBackup& backup : copied)
        paths.push_back(backup.backup);
    const std::vector<ContentDigest> digests = contentDigests64(files, paths);
    for (std::size_t i = 0; i < copied.size(); ++i) {
        const JournalEntry& entry = *copied[i].entry;
        if (digests[i].size != entry.originalSize || digests[i].digest != entry.originalDigest) {
            std::error_code ignored;
            files.removeFile(toExtendedLengthPath(copied[i].backup), ignored);
            throwRuntimeError("Original file failed verification: " +
                              displayPath(copied[i].target));
        }
    }
}

}  // namespace

// The backup phase never changes the target, and a repeated backup replaces
// whatever an interrupted one left, so its progress is committed once, with
// the move to the Apply phase, after every backup's data is flushed and every
// backup directory synced: a run that stops earlier finds the journal in
// Backup at the progress it started from and backs everything up again.
// An entry counts as backed up (the AfterBackup hook) once its group of
// backups is checked.
std::uint64_t backupBaseline(const TransactionContext& context, TransactionJournal& journal) {
    FileSystem& files = context.fileSystem;
    const fs::path root = backupRoot(context);
    const std::uint64_t first = journal.backupProgress;
    commitBegun(context, journal, IntentKind::Backup, first);
    std::set<fs::path> directories;  // to sync, each once
    std::vector<CopiedBackup> unchecked;
    std::uint64_t uncheckedFrom = first;  // the first entry not yet reported backed up
    for (std::uint64_t i = first; i < journal.entries.size(); ++i) {
        callHook(context, StepPoint::BeforeBackup, i);

        const JournalEntry& entry = journal.entries[i];
        if (entry.originalPresent) {
            const fs::path target =
                resolveUnderRoot(context.targetDirectory, entry.path, "update target");
            const fs::path backup = backupFile(root, entry);
            copyOriginal(files, target, backup, entry);
            directories.insert(backup.parent_path());
            unchecked.push_back({target, backup, &entry});
        }

        if (unchecked.size() == kBackupsCheckedTogether || i + 1 == journal.entries.size()) {
            checkBackups(files, unchecked);
            unchecked.clear();
            for (; uncheckedFrom <= i; ++uncheckedFrom)
                callHook(context, StepPoint::AfterBackup, uncheckedFrom);
        }
    }
    for (const fs::path& directory : directories) {
        std::error_code ec;
        files.syncDirectory(directory, ec);
        if (ec)
            throwSystemError(ec, "Could not flush backup directory");
    }
    journal.backupProgress = journal.entries.size();
    journal.phase = TransactionPhase::Apply;
    journal.applyProgress = 0;
    setIntent(journal, IntentKind::None, 0);
    commitJournal(context.fileSystem, context.transactionDirectory, journal);
    return first;
}

void verifyBaselineBackups(const TransactionContext& context, const TransactionJournal& journal,
                           std::uint64_t end) {
    const fs::path root = backupRoot(context);
    for (std::uint64_t i = 0; i < journal.entries.size() && i < end; ++i) {
        const JournalEntry& entry = journal.entries[i];
        if (!entry.originalPresent)
            continue;
        verifyFileDigest(context.fileSystem, backupFile(root, entry), entry.originalSize,
                         entry.originalDigest, "Baseline backup");
    }
}

namespace {

std::uint64_t entriesPerApplyCommit = kEntriesPerApplyCommit;

}  // namespace

ScopedEntriesPerApplyCommit::ScopedEntriesPerApplyCommit(std::uint64_t entries)
    : previous_(entriesPerApplyCommit) {
    entriesPerApplyCommit = entries == 0 ? 1 : entries;
}

ScopedEntriesPerApplyCommit::~ScopedEntriesPerApplyCommit() {
    entriesPerApplyCommit = previous_;
}

// Every entry is durable in the target when its step returns (a removal and a
// replacing move each sync their directory before returning), so a commit
// that records a batch of entries as done records only durable work, and a
// run that stops inside a batch finds the journal at the batch's start:
// rolling forward applies the batch again (each entry a repeatable copy of a
// verified release file or a removal of what may already be gone), restoring
// restores every entry whatever the progress says. A batch ends after
// entriesPerApplyCommit entries or kBytesPerApplyCommit release bytes.
void applyRelease(const TransactionContext& context, TransactionJournal& journal,
                  std::uint64_t unverifiedBackups) {
    FileSystem& files = context.fileSystem;
    verifyBaselineBackups(context, journal, unverifiedBackups);
    commitBegun(context, journal, IntentKind::Apply, journal.applyProgress);
    std::uint64_t batchEntries = 0;
    std::uint64_t batchBytes = 0;
    for (std::uint64_t i = journal.applyProgress; i < journal.entries.size(); ++i) {
        callHook(context, StepPoint::BeforeApply, i);

        const JournalEntry& entry = journal.entries[i];
        const fs::path target =
            resolveUnderRoot(context.targetDirectory, entry.path, "update target");
        if (entry.kind == EntryKind::ManagedDeletion) {
            removeIfPresent(files, target);
        } else {
            const fs::path source =
                resolveUnderRoot(context.sourceDirectory, entry.path, "release source");
            const fs::path temporary = resolveUnderRoot(
                context.targetDirectory, withTemporarySuffix(entry.path), "target temporary");
            LockedReleaseFile release = LockedReleaseFile::open(files, source);
            // The size is compared first so that a file of the wrong size is not
            // read; the digest is that of the bytes copied into the temporary,
            // checked before the temporary is flushed or moved into place.
            if (release.size != entry.size || !release.copyTo(files, temporary, entry.sha256)) {
                throwRuntimeError("Release file failed authenticated verification: " +
                                  displayPath(source));
            }
            callHook(context, StepPoint::ReleaseFileVerified, i);
            moveReplacing(files, temporary, target);
            release.close();
        }

        callHook(context, StepPoint::AfterApply, i);
        journal.applyProgress = i + 1;
        batchBytes += entry.size;
        if (++batchEntries >= entriesPerApplyCommit || batchBytes >= kBytesPerApplyCommit) {
            commitBegun(context, journal, IntentKind::Apply, i + 1);
            batchEntries = 0;
            batchBytes = 0;
        }
    }
    journal.phase = TransactionPhase::Committed;
    journal.intentKind = IntentKind::None;
    commitJournal(context.fileSystem, context.transactionDirectory, journal);
    callHook(context, StepPoint::AfterCommit, journal.entries.size());
}

void beginRollback(const TransactionContext& context, TransactionJournal& journal,
                   const std::string& error) {
    journal.phase = TransactionPhase::Rollback;
    journal.rollbackProgress = 0;
    journal.intentKind = IntentKind::None;
    journal.error = error;
    commitJournal(context.fileSystem, context.transactionDirectory, journal);
}

void rollBack(const TransactionContext& context, TransactionJournal& journal) {
    FileSystem& files = context.fileSystem;
    const fs::path root = backupRoot(context);
    commitBegun(context, journal, IntentKind::Rollback, journal.rollbackProgress);
    for (std::uint64_t i = journal.rollbackProgress; i < journal.entries.size(); ++i) {
        callHook(context, StepPoint::BeforeRestore, i);

        const JournalEntry& entry = journal.entries[i];
        const fs::path target =
            resolveUnderRoot(context.targetDirectory, entry.path, "update target");
        if (entry.originalPresent) {
            const fs::path backup = backupFile(root, entry);
            verifyFileDigest(files, backup, entry.originalSize, entry.originalDigest,
                             "Baseline backup");
            const fs::path temporary = resolveUnderRoot(
                context.targetDirectory, withTemporarySuffix(entry.path), "target temporary");
            copyViaTemporary(files, backup, target, temporary, entry.originalSize);
            verifyFileDigest(files, target, entry.originalSize, entry.originalDigest,
                             "Restored file");
        } else if (entry.kind == EntryKind::InstallFile) {
            removeIfPresent(files, target);
        }

        callHook(context, StepPoint::AfterRestore, i);
        journal.rollbackProgress = i + 1;
        commitBegun(context, journal, IntentKind::Rollback, i + 1);
    }
    journal.phase = TransactionPhase::RolledBack;
    journal.intentKind = IntentKind::None;
    commitJournal(context.fileSystem, context.transactionDirectory, journal);
}

bool cleanUpAfterRollback(const TransactionContext& context, std::string* message) {
    if (message != nullptr)
        message->clear();
    try {
        TransactionJournal journal;
        FileSystem& files = context.fileSystem;
        const JournalLoadStatus status = loadJournal(files, context.transactionDirectory, journal);
        if (status == JournalLoadStatus::Corrupt) {
            throwRuntimeError(
                "Transaction artifacts exist, but both journal slots are missing or corrupt");
        }
        if (status != JournalLoadStatus::Loaded || journal.phase != TransactionPhase::RolledBack) {
            throwRuntimeError("Cleanup requires a completed rollback");
        }
        std::error_code ignored;
        // Whatever holds a temporary's name goes, a planted directory too.
        for (const JournalEntry& entry : journal.entries) {
            files.removeAll(resolveUnderRoot(context.targetDirectory,
                                             withTemporarySuffix(entry.path), "target temporary"),
                            ignored);
        }
        // Deepest first; a directory that still holds anything stays.
        for (const fs::path& directory : journal.directories) {
            files.remove(
                resolveUnderRoot(context.targetDirectory, directory, "update target directory"),
                ignored);
        }
        return true;
    } catch (const std::exception& failure) {
        if (message != nullptr)
            *message = failure.what();
        return false;
    }
}

}  // namespace kestrovan::updater
