/*
 * Runs finalizeMarkers in a scratch directory and checks the marker files, the returned result and
 * the message. The fixture builds a workspace with a pending marker and a Committed transaction,
 * and reset() rebuilds it between the rounds of a loop. Failures come from a
 * FaultInjectingFileSystem passed in the request, while set-up and checks use the real file
 * system. The two exhaustive tests first count the operations of one undisturbed run, then stop a
 * fresh run at each of them in turn and call finalizeMarkers again to complete the work.
 */
#include "updater/engine/markers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "updater/engine/engine_test_support.h"
#include "updater/engine/fault_injection.h"
#include "updater/engine/file_system.h"
#include "updater/engine/journal.h"
#include "updater/engine/transaction_test_fixture.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::readBytes;
using testing::writeBytes;

// The recursive removal is one operation of the seam, so no test can stop it
// half-way as a kill can. This wrapper removes a tree entry by entry, in name
// order, each removal an operation of the file system below it: the fixture's
// newest journal slot, "journal.0", goes before "journal.1".
class RemovalEntryByEntry : public FileSystemWrapper {
  public:
    using FileSystemWrapper::FileSystemWrapper;
    // Lists, sorts and deletes depth first, stopping at the first error so that the rest stays
    // behind as after an interruption. The count covers files and directories: for backup/ with
    // its one file it is 2.
    std::uintmax_t removeAll(const fs::path& path, std::error_code& ec) override {
        std::vector<DirectoryEntry> entries = target().listDirectory(path, ec);
        if (ec) {
            // As with std::filesystem::remove_all, a path that is already gone is a success with
            // nothing removed.
            if (isNotFoundError(ec))
                ec.clear();
            return 0;
        }
        // Sorting makes operation n the same one in the counting run and in the failing run,
        // whatever order the listing has.
        std::sort(entries.begin(), entries.end(),
                  [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.path < b.path; });
        std::uintmax_t removed = 0;
        for (const DirectoryEntry& entry : entries) {
            if (entry.type == fs::file_type::directory) {
                // Recursing through this override, not the target's removeAll, keeps nested
                // removals separate operations too.
                removed += removeAll(entry.path, ec);
            } else {
                target().removeFile(entry.path, ec);
                removed += ec ? 0 : 1;
            }
            if (ec)
                return removed;
        }
        // The directory goes last because the plain remove needs it empty.
        target().remove(path, ec);
        return ec ? removed : removed + 1;
    }
};

// Holds the paths of one workspace. The completed marker lies in done/, which SetUp does not
// create, so a finalization has to make that directory itself.
class FinalizeMarkersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        writeBytes(pending, pendingBytes);
        // Both slots hold a generation, as after a real run.
        commitPhase(TransactionPhase::Apply);
        commitPhase(TransactionPhase::Committed);
        // Keeps the directory from being empty once both slots are deleted, so the plain remove
        // fails and the recursive one is reached.
        writeBytes(transaction / "backup/Kestrovan.exe", "old executable");
    }
    // Loads first so that the commit continues from the generation on disk; when there is no
    // journal yet, the default-constructed one is the start.
    void commitPhase(TransactionPhase phase) {
        TransactionJournal journal;
        loadJournal(realFileSystem(), transaction, journal);
        journal.phase = phase;
        journal.target = scratch.path() / "target";
        commitJournal(realFileSystem(), transaction, journal);
    }
    // The request refers to `files` without owning it, so that file system must outlive the
    // request. The hook is left empty, and finalizeMarkers skips an empty hook.
    FinalizeRequest request(FileSystem& files = realFileSystem()) const {
        return {files, transaction, pending, completed, {}};
    }

    void reset() {
        fs::remove_all(scratch.path() / "workspace");
        SetUp();
    }
    // Gives the upper bound for the loops that stop at operation n. The measured run uses up the
    // workspace, hence the reset before returning.
    std::uint64_t operationsOfOneFinalization(bool removalEntryByEntry = false) {
        FaultInjectingFileSystem counting;
        RemovalEntryByEntry byEntry(counting);
        // The cast gives both branches the type FileSystem, so the result is an lvalue the
        // reference can bind to.
        FileSystem& files = removalEntryByEntry ? static_cast<FileSystem&>(byEntry) : counting;
        EXPECT_EQ(finalizeMarkers(request(files)), FinalizeResult::Finalized);
        const std::uint64_t total = counting.operationCount();
        reset();
        return total;
    }

    // Once the completed marker is in place the journal reads Committed or
    // not at all: it never goes back to an older generation.
    void expectJournalNeverGoesBack() {
        TransactionJournal journal;
        const JournalLoadStatus status = loadJournal(realFileSystem(), transaction, journal);
        // A journal that does not load passes, since the clean-up may already have deleted the
        // slots.
        if (fs::exists(completed) && status == JournalLoadStatus::Loaded) {
            EXPECT_EQ(journal.phase, TransactionPhase::Committed);
        }
    }

    // Must stay ahead of the paths, which are initialised from it in declaration order.
    testing::FastScratch scratch;
    const fs::path transaction = scratch.path() / "workspace/transaction";
    const fs::path pending = scratch.path() / "workspace/pending.json";
    const fs::path completed = scratch.path() / "workspace/done/completed.json";
    // The explicit length of 17 keeps the embedded NUL: 13 bytes of JSON, CR, LF, NUL and x.
    // Without it the string would end after 15 bytes.
    const std::string pendingBytes = std::string("{\"update\": 1}\r\n\0x", 17);
};

TEST_F(FinalizeMarkersTest, FinalizingTwiceMovesTheMarkerOnceAndRemovesTheTransaction) {
    std::string message = "stale";
    bool hookCalled = false;
    FinalizeRequest first = request();
    // The hook runs after the parent directory is created and before the move, so both conditions
    // must hold here.
    first.beforeCommitHook = [&] {
        hookCalled = true;
        EXPECT_TRUE(fs::exists(pending));
        EXPECT_TRUE(fs::is_directory(completed.parent_path()));
    };
    EXPECT_EQ(finalizeMarkers(first, &message), FinalizeResult::Finalized);
    EXPECT_TRUE(hookCalled);
    EXPECT_EQ(message, "");
    EXPECT_EQ(readBytes(completed), pendingBytes);
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(fs::exists(transaction));

    // The pending marker is gone by now; the call succeeds because the completed marker is checked
    // first.
    EXPECT_EQ(finalizeMarkers(request(), &message), FinalizeResult::AlreadyFinalized);
    EXPECT_EQ(readBytes(completed), pendingBytes);
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_FALSE(fs::exists(transaction));
}

TEST_F(FinalizeMarkersTest, ExistingCompletedMarkerOnlyRemovesTheTransaction) {
    writeBytes(completed, "earlier");
    // With no completed marker, this phase would give FinalizeFailed.
    commitPhase(TransactionPhase::Apply);  // not even looked at
    EXPECT_EQ(finalizeMarkers(request()), FinalizeResult::AlreadyFinalized);
    EXPECT_EQ(readBytes(completed), "earlier");
    EXPECT_EQ(readBytes(pending), pendingBytes);
    EXPECT_FALSE(fs::exists(transaction));
}

TEST_F(FinalizeMarkersTest, RefusesUnlessTheInstallationIsCommitted) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* message;
    } cases[] = {
        {"rolled back", [&] { commitPhase(TransactionPhase::RolledBack); },
         "Update payload is not durably installed"},
        {"no transaction", [&] { fs::remove_all(transaction); },
         "Update payload is not durably installed"},
        {"unreadable journal",
         [&] {
             // Removes both valid slots first; a surviving one could still load and hide the
             // garbage.
             fs::remove_all(transaction);
             writeBytes(transaction / "journal.1", "garbage");
         },
         "Transaction artifacts exist, but both journal slots are missing or corrupt"},
        {"pending marker missing", [&] { fs::remove(pending); },
         "Pending update marker is missing"},
        {"pending marker is a directory",
         [&] {
             // The path still exists, but only a regular file counts as a marker.
             fs::remove(pending);
             fs::create_directory(pending);
         },
         "Pending update marker is missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages the workspace, so the next one needs a fresh one.
        reset();
        c.arrange();
        std::string message;
        EXPECT_EQ(finalizeMarkers(request(), &message), FinalizeResult::FinalizeFailed);
        EXPECT_EQ(message, c.message);
        EXPECT_FALSE(fs::exists(completed));
        // Two of the cases leave no regular file here, so there are no bytes to compare.
        if (fs::is_regular_file(pending)) {
            EXPECT_EQ(readBytes(pending), pendingBytes);
        }
    }
}

TEST_F(FinalizeMarkersTest, FailedMoveKeepsThePendingMarker) {
    std::string message;
    {
        FaultInjectingFileSystem faults;
        faults.failOperation(1, accessDeniedError(), FileOperation::Move);
        EXPECT_EQ(finalizeMarkers(request(faults), &message), FinalizeResult::FinalizeFailed);
    }
    EXPECT_EQ(message, std::system_error(accessDeniedError()).what());
    EXPECT_EQ(readBytes(pending), pendingBytes);
    EXPECT_FALSE(fs::exists(completed));
    // The transaction is removed only after the move, so a later call still finds the Committed
    // journal.
    EXPECT_TRUE(fs::exists(transaction));
}

TEST_F(FinalizeMarkersTest, TransactionThatCannotBeRemovedIsDeferred) {
    std::string message;
    {
        FaultInjectingFileSystem faults;
        // By the time removeAll fails, the slots are already deleted. The next call therefore
        // cannot rely on the journal, only on the completed marker.
        faults.failOperation(1, sharingViolationError(), FileOperation::RemoveAll);
        EXPECT_EQ(finalizeMarkers(request(faults), &message), FinalizeResult::Finalized);
    }
    EXPECT_EQ(message, "Update marker finalized; transaction cleanup is deferred: " +
                           sharingViolationError().message());
    EXPECT_EQ(readBytes(completed), pendingBytes);
    EXPECT_FALSE(fs::exists(pending));

    // The next finalization finds the completed marker and finishes the clean-up.
    EXPECT_EQ(finalizeMarkers(request(), &message), FinalizeResult::AlreadyFinalized);
    EXPECT_FALSE(fs::exists(transaction));
}

TEST_F(FinalizeMarkersTest, PowerCutAtAnyOperationIsFinishedByTheNextCall) {
    const std::uint64_t total = operationsOfOneFinalization();
    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("power cut at operation " + std::to_string(n));
        reset();
        {
            FaultInjectingFileSystem power;
            power.cutPowerAt(n);
            // SimulatedCrash has to pass through the catch of std::exception in finalizeMarkers;
            // caught there, it would come back as FinalizeFailed.
            EXPECT_THROW(finalizeMarkers(request(power)), SimulatedCrash);
        }
        expectJournalNeverGoesBack();
        std::string message;
        const FinalizeResult result = finalizeMarkers(request(), &message);
        // A cut before the move leaves the whole finalization to this call; a cut after it leaves
        // only the clean-up.
        EXPECT_TRUE(result == FinalizeResult::Finalized ||
                    result == FinalizeResult::AlreadyFinalized)
            << message;
        EXPECT_EQ(readBytes(completed), pendingBytes);
        EXPECT_FALSE(fs::exists(pending));
        EXPECT_FALSE(fs::exists(transaction));
    }
}

// A failing operation stops the clean-up where a kill could, also between two
// removals of the recursive walk.
TEST_F(FinalizeMarkersTest, CleanUpStoppedAtAnyOperationLeavesNoOlderJournal) {
    // Counted with the same wrapper as the loop, because splitting the recursive removal raises
    // the number of operations.
    const std::uint64_t total = operationsOfOneFinalization(true);
    for (std::uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " fails");
        reset();
        {
            FaultInjectingFileSystem faults;
            // The faults lie beneath the wrapper, so each single removal is counted and can fail.
            RemovalEntryByEntry byEntry(faults);
            faults.failOperation(n, sharingViolationError());
            // The result depends on n: a failure before the move gives FinalizeFailed, one in the
            // clean-up still gives Finalized.
            finalizeMarkers(request(byEntry));
        }
        expectJournalNeverGoesBack();
        EXPECT_NE(finalizeMarkers(request()), FinalizeResult::FinalizeFailed);
        EXPECT_FALSE(fs::exists(transaction));
    }
}

}  // namespace
}  // namespace kestrovan::updater
