// The steps that change files during an update transaction: the baseline
// backup, applying the release, rolling back to the baseline, and the clean-up
// after a completed rollback.
//
// Each step is a loop over the journal's entries that commits the journal as
// it goes, so that a run interrupted anywhere can be continued from the last
// commit: the commit that records entry i as done also records entry i + 1 as
// begun (an intent and a progress counter in one). Rolling back commits after
// every entry; applying after every batch of entries (kEntriesPerApplyCommit,
// kBytesPerApplyCommit), each entry being durable in the target before the
// commit that records it; the backup, which only reads the target, once for
// the whole phase, after every backup is durable. Every step is safe to
// repeat, so a run that stops inside a batch simply does the batch again.
// Every file operation goes through the context's file system.
//
// Unless stated otherwise the operations throw on failure and leave the journal
// as last committed, plus the in-memory changes made before the failure; the
// target then holds, per entry, either its previous or its complete new content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/engine/file_system.h"
#include "updater/engine/journal.h"
#include "updater/engine/transaction.h"
#include "updater/lists.h"

namespace kestrovan::updater {

// Where a step hook is called; the second argument of the hook is the entry index.
enum class StepPoint : std::int32_t {
    // Entry i's backup is about to be made; the journal holds the phase's
    // starting progress and intent (committed once, before entry `first`).
    BeforeBackup = 0,
    // Entry i backed up and verified (backups are verified a few at a time,
    // so this follows the BeforeBackup of the entries after i in its group);
    // the backups' progress is committed only with the move to Apply.
    AfterBackup = 1,
    // Entry i is about to be applied; the journal holds the intent of the
    // first entry of its batch.
    BeforeApply = 2,
    // Release file i locked and copied into its target temporary, the bytes
    // copied verified and flushed; the target not yet replaced.
    ReleaseFileVerified = 3,
    AfterApply = 4,     // entry i applied and durable, progress not committed
    BeforeRestore = 5,  // rollback intent of entry i committed, nothing touched yet
    AfterRestore = 6,   // entry i restored, progress not committed
    AfterCommit = 7,    // Committed phase committed; the index is the entry count
};

// The run's working copy of TransactionOptions, with lexically normal
// absolute directories and validated lists.
struct TransactionContext {
    explicit TransactionContext(FileSystem& fileSystem) : fileSystem(fileSystem) {}

    FileSystem& fileSystem;  // every file operation of the steps
    std::filesystem::path sourceDirectory;
    std::filesystem::path targetDirectory;
    std::filesystem::path transactionDirectory;
    SourceInventory inventory;  // validated, in inventory order
    RecoveryPolicy recoveryPolicy = RecoveryPolicy::RollForward;
    StepHook stepHook;                     // empty: none
    ManagedDeletionList managedDeletions;  // validated, in key order
};

// The apply step commits the journal after at most this many entries, or
// once the release files applied since the last commit reach this many bytes,
// and at its end.
inline constexpr std::uint64_t kEntriesPerApplyCommit = 32;
inline constexpr std::uint64_t kBytesPerApplyCommit = 64ull << 20;

// Lowers the entry count of an apply batch for the life of the scope (tests
// use it so that batch boundaries fall inside a small release); 0 counts as 1.
// Not thread-safe: the engine is single-threaded.
class ScopedEntriesPerApplyCommit {
  public:
    explicit ScopedEntriesPerApplyCommit(std::uint64_t entries);
    ~ScopedEntriesPerApplyCommit();
    ScopedEntriesPerApplyCommit(const ScopedEntriesPerApplyCommit&) = delete;
    ScopedEntriesPerApplyCommit& operator=(const ScopedEntriesPerApplyCommit&) = delete;

  private:
    std::uint64_t previous_;
};

// Suffix of the temporary file written next to a target or backup file.
inline constexpr std::string_view kUpdateTemporarySuffix = ".kestrovan-update-new";

// Throws std::runtime_error "<label> failed verification: <path>" unless `path`,
// following links, is an existing regular file of `size` bytes whose
// contentDigest64 is `digest`. Failures of contentDigest64 propagate unchanged.
void verifyFileDigest(FileSystem& files, const std::filesystem::path& path, std::uint64_t size,
                      std::uint64_t digest, std::string_view label);

// Replaces `to` by a copy of `from` written under `temporary` (next to `to`),
// flushed, then moved over `to` atomically. Creates the parent directories of
// `to` (POSIX: mode 0755). Exactly `size` bytes are copied (by default the
// size `from` has when opened): a source that is longer or shorter fails the
// copy. `from` is a file of the updater's own state (a backup): it is copied
// only when it meets the trust rule, as CopySource::ReadBack checks it. On
// POSIX the copy keeps the permission bits of `from` without write for the
// group and others. Throws
// std::system_error "Could not create backup or restore directory", "Could not
// remove stale backup or restore temporary", "Could not copy backup or restore
// temporary", or those of moveReplacing.
void copyViaTemporary(FileSystem& files, const std::filesystem::path& from,
                      const std::filesystem::path& to, const std::filesystem::path& temporary,
                      std::uint64_t size = kSizeWhenOpened);

// Copies every original file that the transaction will overwrite or delete
// into the "backup" directory of the transaction directory, from
// journal.backupProgress on, each created at its final name. Every few
// backups are read back together and compared with the size and digest
// recorded when planning (runtime error "Original file failed verification:
// <target>" when the target changed; that backup is removed). Then syncs every backup
// directory and commits the journal in Apply with the full progress. Reads the
// target but never changes it. Returns the index it started from: the backups
// from there on were written and verified by this call.
std::uint64_t backupBaseline(const TransactionContext& context, TransactionJournal& journal);

// Every entry index: verify every backup.
inline constexpr std::uint64_t kAllBaselineBackups = UINT64_MAX;

// Verifies the baseline backups of the entries before `end` against the
// original size and digest.
void verifyBaselineBackups(const TransactionContext& context, const TransactionJournal& journal,
                           std::uint64_t end = kAllBaselineBackups);

// Verifies the backups of the entries before `unverifiedBackups` (those from
// it on were just written and verified by backupBaseline in this run, or
// verified by the caller), then applies the entries from journal.applyProgress
// on: removes managed deletions and installs release files through a target
// temporary whose bytes are verified against the inventory's SHA-256 as they
// are copied, and an atomic replace. Ends with the journal in Committed.
void applyRelease(const TransactionContext& context, TransactionJournal& journal,
                  std::uint64_t unverifiedBackups = kAllBaselineBackups);

// Switches the journal to Rollback with `error` and commits it.
void beginRollback(const TransactionContext& context, TransactionJournal& journal,
                   const std::string& error);

// Restores every entry from journal.rollbackProgress on (also those that were
// never applied) from its verified backup, or removes a release file that had
// no original. Ends with the journal in RolledBack.
void rollBack(const TransactionContext& context, TransactionJournal& journal);

// After a completed rollback: removes leftover target temporaries and the
// directories the transaction may have created (only empty ones disappear).
// Keeps the transaction directory, the journal and the backups. Never throws a
// std::exception: returns false and stores the reason in `message` instead.
bool cleanUpAfterRollback(const TransactionContext& context, std::string* message = nullptr);

}  // namespace kestrovan::updater
