// Running an update transaction: the engine's entry point, with the planning of
// a new transaction and the checks that let an interrupted one be resumed.
#pragma once

#include <filesystem>
#include <string>

#include "updater/engine/journal.h"
#include "updater/engine/steps.h"
#include "updater/engine/transaction.h"
#include "updater/lists.h"

namespace kestrovan::updater {

// Carries the transaction of `options` as far as its recovery policy says:
// plans and starts a new one, or resumes the one recorded in the transaction
// directory. Every std::exception becomes an outcome: a failure while applying
// rolls the target back to its baseline, a failure while restoring is recorded
// as an incomplete rollback ("M; rollback incomplete: M2"). `details` (when
// given) is emptied at the start and receives the failure's text. A
// SimulatedCrash passes through unchanged, with nothing written after it.
TransactionOutcome runTransaction(const TransactionOptions& options,
                                  std::string* details = nullptr);

// For a run that finds the markers handed over (the completed marker present,
// the pending marker gone): whether the installation they announce is there.
// A readable journal must be Committed, for this target and these lists;
// without one (none, or none readable, as a clean-up cut short leaves it)
// every file of the inventory must be in the target with its size and
// SHA-256. Returns an outcome with status Committed, or Corrupt with `details`
// (when given) saying why. Reads only; changes nothing.
TransactionOutcome confirmInstallation(const TransactionOptions& options,
                                       std::string* details = nullptr);

// A new journal in phase Backup (not yet committed): the managed deletions,
// then the release files, each with what the target holds at its path now, and
// the missing parent directories of the release files, deepest first. Throws
// "Release contains no files", "Release is missing Kestrovan.exe", the messages
// of inspectTargetEntry and collectMissingParents, or a std::system_error for a
// status query that failed other than with "not found".
TransactionJournal planTransaction(const TransactionContext& context,
                                   const SourceInventory& inventory,
                                   const ManagedDeletionList& deletions);

// Records in `entry` whether the target holds a regular file at its path, and
// that file's size and contentDigest64. Throws "Update target entry is not a
// regular file" for anything else found there.
void inspectTargetEntry(const TransactionContext& context, JournalEntry& entry);

// Appends to journal.directories every missing ancestor directory of
// `entryPath` below the target, nearest first. Throws "Update target parent is
// not a regular directory" when an ancestor is a file or a link.
void collectMissingParents(const TransactionContext& context,
                           const std::filesystem::path& entryPath, TransactionJournal& journal);

// Throws "Authenticated source inventory does not match transaction journal" or
// "Authenticated managed deletion list does not match transaction journal"
// unless the journal's entries are exactly these lists.
void matchJournalToLists(const SourceInventory& inventory, const ManagedDeletionList& deletions,
                         const TransactionJournal& journal);

}  // namespace kestrovan::updater
