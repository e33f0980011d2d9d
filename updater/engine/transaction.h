// Records exchanged between the updater's driver and its transaction engine.
//
// The driver hands a TransactionOptions to runTransaction and receives a
// TransactionOutcome; after a committed installation it hands a FinalizeRequest
// to finalizeMarkers. Both name the file system that the engine acts through:
// the driver's, which already holds the directories of the run. The phase
// numbers are the ones the journal stores on disk, so they must never be
// renumbered.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "updater/lists.h"

namespace kestrovan::updater {

class FileSystem;

// Phase of a transaction. Only Backup to RolledBack are ever written to a journal
// file; None and Corrupt exist only in the in-memory record of a run.
enum class TransactionPhase : std::int32_t {
    None = 0,        // nothing recorded; the target is unchanged
    Backup = 1,      // baseline being backed up; the target is unchanged
    Apply = 2,       // release being applied to the target
    Rollback = 3,    // target being restored (as a final status: rollback incomplete)
    Committed = 4,   // release installed
    RolledBack = 5,  // previous installation restored (or cancelled before any change)
    Corrupt = 6,     // transaction state could not be trusted; nothing cleaned up
};

// How an interrupted transaction is finished.
enum class RecoveryPolicy : std::int32_t {
    RollForward = 0,      // carry the transaction through to its end
    RestoreBaseline = 1,  // cancel: restore the installation that was there before
};

// Called by the engine around each per-entry step with (step point, entry index).
using StepHook = std::function<void(std::int32_t stepPoint, std::uint64_t entryIndex)>;

struct TransactionOptions {
    explicit TransactionOptions(FileSystem& fileSystem) : fileSystem(fileSystem) {}

    FileSystem& fileSystem;                      // every file operation of the run
    std::filesystem::path sourceDirectory;       // staged release directory
    std::filesystem::path targetDirectory;       // installation target
    std::filesystem::path transactionDirectory;  // workspace joined with "transaction"
    SourceInventory inventory;                   // authenticated source inventory
    RecoveryPolicy recoveryPolicy = RecoveryPolicy::RollForward;
    StepHook stepHook;  // empty: none
    ManagedDeletionList managedDeletions;
};

// Taken from the run's journal record at the end of the run.
struct TransactionOutcome {
    TransactionPhase status = TransactionPhase::None;
    std::uint64_t entryCount = 0;
    std::uint64_t backupProgress = 0;
    std::uint64_t applyProgress = 0;
    std::uint64_t rollbackProgress = 0;
    std::string error;
};

struct FinalizeRequest {
    FileSystem& fileSystem;  // every file operation of the hand-over
    std::filesystem::path transactionDirectory;
    std::filesystem::path pendingMarker;  // must exist; moved onto completedMarker
    std::filesystem::path completedMarker;
    std::function<void()> beforeCommitHook;  // called just before the move; empty: none
};

enum class FinalizeResult : std::int32_t {
    Finalized = 0,         // completed marker in place; transaction directory removed or deferred
    AlreadyFinalized = 1,  // completed marker was already in place
    FinalizeFailed = 2,
};

// Thrown by tests (from a step hook or the fault-injecting file system) to stop a
// run exactly as a crash would. It deliberately does not derive from
// std::exception: the engine turns every std::exception into an outcome, and
// this one must pass through all of those handlers unchanged, leaving the disk
// as a crash at that instant would.
class SimulatedCrash {
  public:
    SimulatedCrash() = default;
    explicit SimulatedCrash(std::string where) : where_(std::move(where)) {}
    const std::string& where() const noexcept { return where_; }

  private:
    std::string where_;
};

}  // namespace kestrovan::updater
