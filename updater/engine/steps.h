// The steps that change files during an update transaction: the baseline
// backup, applying the release, rolling back to the baseline, and the clean-up
// after a completed rollback.
//
// Each step is a loop over the journal's entries that commits the journal
// before and after every single file operation (an intent, then a progress
// counter), so that a run interrupted anywhere can be continued from the last
// commit: every step is safe to repeat. Every file operation goes through
// currentFileSystem().
//
// Unless stated otherwise the operations throw on failure and leave the journal
// as last committed, plus the in-memory changes made before the failure; the
// target then holds, per entry, either its previous or its complete new content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "updater/engine/journal.h"
#include "updater/engine/transaction.h"
#include "updater/lists.h"

namespace kestrovan::updater {

// Where a step hook is called; the second argument of the hook is the entry index.
enum class StepPoint : std::int32_t {
    BeforeBackup = 0,         // backup intent of entry i committed, nothing read yet
    AfterBackup = 1,          // entry i backed up and verified, progress not committed
    BeforeApply = 2,          // apply intent of entry i committed, nothing touched yet
    ReleaseFileVerified = 3,  // release file i locked and verified, not yet copied
    AfterApply = 4,           // entry i applied, progress not committed
    BeforeRestore = 5,        // rollback intent of entry i committed, nothing touched yet
    AfterRestore = 6,         // entry i restored, progress not committed
    AfterCommit = 7,          // Committed phase committed; the index is the entry count
};

// The run's working copy of TransactionOptions, with canonical absolute
// directories and validated lists.
struct TransactionContext {
    std::filesystem::path sourceDirectory;
    std::filesystem::path targetDirectory;
    std::filesystem::path transactionDirectory;
    SourceInventory inventory;  // validated, in inventory order
    RecoveryPolicy recoveryPolicy = RecoveryPolicy::RollForward;
    StepHook stepHook;                     // empty: none
    ManagedDeletionList managedDeletions;  // validated, in key order
};

// Suffix of the temporary file written next to a target or backup file.
inline constexpr std::string_view kUpdateTemporarySuffix = ".kestrovan-update-new";

// Throws std::runtime_error "<label> failed verification: <path>" unless `path`,
// following links, is an existing regular file of `size` bytes whose
// contentDigest64 is `digest`. Failures of contentDigest64 propagate unchanged.
void verifyFileDigest(const std::filesystem::path& path, std::uint64_t size, std::uint64_t digest,
                      std::string_view label);

// Replaces `to` by a copy of `from` written under `temporary` (next to `to`),
// flushed, then moved over `to` atomically. Creates the parent directories of
// `to`. On POSIX the copy keeps the permission bits of `from`. Throws
// std::system_error "Could not create backup or restore directory", "Could not
// remove stale backup or restore temporary", "Could not copy backup or restore
// temporary", or those of moveReplacing.
void copyViaTemporary(const std::filesystem::path& from, const std::filesystem::path& to,
                      const std::filesystem::path& temporary);

// Copies every original file that the transaction will overwrite or delete
// into the "backup" directory of the transaction directory and verifies the
// copy, from journal.backupProgress on; ends with the journal in Apply. Reads
// the target but never changes it.
void backupBaseline(const TransactionContext& context, TransactionJournal& journal);

// Verifies every baseline backup against the original size and digest.
void verifyBaselineBackups(const TransactionContext& context, const TransactionJournal& journal);

// Verifies the backups, then applies the entries from journal.applyProgress on:
// removes managed deletions and installs verified release files through a
// target temporary and an atomic replace. Ends with the journal in Committed.
void applyRelease(const TransactionContext& context, TransactionJournal& journal);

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
