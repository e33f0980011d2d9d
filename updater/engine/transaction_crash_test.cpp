// A crash, a power cut or a failing file operation at any point of an update
// must leave enough on disk for the next run to finish the installation or undo
// it: the target is never left half old and half new.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "updater/engine/engine_test_support.h"
#include "updater/engine/fault_injection.h"
#include "updater/engine/file_system.h"
#include "updater/engine/journal.h"
#include "updater/engine/run.h"
#include "updater/engine/steps.h"
#include "updater/engine/transaction_test_fixture.h"

namespace kestrovan::updater {

// Readable parameters in the names CTest shows.
void PrintTo(StepPoint point, std::ostream* out);
// GoogleTest finds PrintTo through argument-dependent lookup, so the overloads have to be in the
// namespace of the enums and not in the unnamed one.
void PrintTo(RecoveryPolicy policy, std::ostream* out) {
    *out << (policy == RecoveryPolicy::RollForward ? "RollForward" : "RestoreBaseline");
}

namespace {

namespace fs = std::filesystem;
using testing::FastScratch;
using testing::ReleaseFixture;
using testing::treeDifference;

// The names also become test case names through the instantiation below, so they must be unique
// and consist of letters and digits.
const char* pointName(StepPoint point) {
    // Without a default label, a compiler that checks switches over enums can point out an
    // enumerator that was added but not named here. The return at the end serves values outside
    // the enum.
    switch (point) {
        case StepPoint::BeforeBackup:
            return "BeforeBackup";
        case StepPoint::AfterBackup:
            return "AfterBackup";
        case StepPoint::BeforeApply:
            return "BeforeApply";
        case StepPoint::ReleaseFileVerified:
            return "ReleaseFileVerified";
        case StepPoint::AfterApply:
            return "AfterApply";
        case StepPoint::BeforeRestore:
            return "BeforeRestore";
        case StepPoint::AfterRestore:
            return "AfterRestore";
        case StepPoint::AfterCommit:
            return "AfterCommit";
    }
    return "?";
}

}  // namespace

void PrintTo(StepPoint point, std::ostream* out) {
    *out << pointName(point);
}

namespace {

// One recorded hook call. Operations are numbered from 1, so those up to `operations` came before
// the call and operations + 1 is the first one after it; the failure tests derive their ranges
// from this.
struct HookCall {
    StepPoint point;
    std::uint64_t index;
    std::uint64_t operations;  // file operations performed before the call
};

// Gives, for example, "AfterApply 2"; used both for traces and as the text carried by the
// simulated crash.
std::string describe(const HookCall& call) {
    return std::string(pointName(call.point)) + " " + std::to_string(call.index);
}

// These two points are reached only while rolling back, so a run meant to crash there must first
// be made to fail.
bool isRestorePoint(StepPoint point) {
    return point == StepPoint::BeforeRestore || point == StepPoint::AfterRestore;
}

// Thrown to start a rollback and later looked for in the reported error, which shows that the
// first cause is kept when the rollback fails as well.
const char kApplyFailure[] = "apply failed on purpose";

// Fails the run at the step after the last entry is applied, so that it rolls back.
StepHook failAfterLastApply(std::uint64_t entryCount, StepHook next = {}) {
    // Both values are captured by copy, so the hook does not depend on the caller's variables.
    // `next` goes first: it sees the final AfterApply call too, and a crash it throws there takes
    // precedence over the failure. With 3 entries the failure comes at index 2.
    return [entryCount, next](std::int32_t point, std::uint64_t index) {
        if (next)
            next(point, index);
        if (point == static_cast<std::int32_t>(StepPoint::AfterApply) && index + 1 == entryCount) {
            throw std::runtime_error(kApplyFailure);
        }
    };
}

// Every hook call of one run, with the number of file operations before it.
std::vector<HookCall> recordRun(const ReleaseFixture& fixture, bool rollBackAtEnd,
                                TransactionOutcome* outcome = nullptr) {
    // Starts from the fixture's initial state because operation numbers recorded here are reused
    // in later runs that also begin with a reset. They name the same operations only while runs
    // from that state repeat the same sequence.
    fixture.reset();
    // No fault is armed; the file system is used for its operation counter.
    FaultInjectingFileSystem counting;
    std::vector<HookCall> calls;
    StepHook record = [&](std::int32_t point, std::uint64_t index) {
        // The counter is read inside the hook, so the number belongs to this very moment of the
        // run.
        calls.push_back({static_cast<StepPoint>(point), index, counting.operationCount()});
    };
    // One journal entry per release file and per managed deletion; the small release gives 2 + 1 =
    // 3.
    const std::uint64_t entries = fixture.inventory.size() + fixture.deletions.size();
    const TransactionOutcome result = runTransaction(
        fixture.options(counting, RecoveryPolicy::RollForward,
                        rollBackAtEnd ? failAfterLastApply(entries, record) : record));
    if (outcome != nullptr)
        *outcome = result;
    return calls;
}

// Matches the point and the index together, so one chosen call ends the run. At that call the
// crash comes first and `before` is skipped.
StepHook crashAt(const HookCall& at, StepHook before = {}) {
    return [at, before](std::int32_t point, std::uint64_t index) {
        if (static_cast<StepPoint>(point) == at.point && index == at.index) {
            throw SimulatedCrash(describe(at));
        }
        if (before)
            before(point, index);
    };
}

class TransactionRecoveryTest : public ::testing::Test {
  protected:
    // Runs on whatever the previous run left on disk, without a reset, so consecutive calls model
    // consecutive starts of the updater. The status and the file tree are both checked, because a
    // right status alone would not show a half-changed target.
    void expectRun(RecoveryPolicy policy, TransactionPhase status, const testing::Tree& tree,
                   const char* what) {
        std::string details;
        const TransactionOutcome outcome = runTransaction(fixture.options(policy), &details);
        EXPECT_EQ(outcome.status, status) << what << ": " << details;
        EXPECT_EQ(treeDifference(tree, fixture.targetTree()), "") << what;
    }
    void expectCommitted(RecoveryPolicy policy, const char* what) {
        expectRun(policy, TransactionPhase::Committed, fixture.installed, what);
    }
    void expectRolledBack(RecoveryPolicy policy, const char* what) {
        expectRun(policy, TransactionPhase::RolledBack, fixture.baseline, what);
    }
    std::uint64_t entryCount() const { return fixture.inventory.size() + fixture.deletions.size(); }

    // The fixture is built from scratch.path(), so `scratch` must stay declared before `fixture`;
    // members are initialized in declaration order, whatever the order written here.
    explicit TransactionRecoveryTest(testing::ReleaseSpec shape = testing::standardRelease())
        : fixture(scratch.path(), std::move(shape)) {}

    // Apply batches of two entries, so that in these small releases journal
    // commits fall both inside the apply phase and at its end.
    ScopedEntriesPerApplyCommit batches{2};
    FastScratch scratch;
    ReleaseFixture fixture;
};

// A replaced executable, a new file in a new directory, a deleted file and an
// unmanaged one: every kind of file operation, in few operations.
testing::ReleaseSpec smallRelease() {
    testing::ReleaseSpec shape;
    shape.baseline = {{"Kestrovan.exe", "old executable"},
                      {"keep.txt", "not managed"},
                      {"old.txt", "to be deleted"}};
    // Two release files and one deletion make three entries. With batches of two, the journal is
    // committed after the second entry and again at the end of the apply phase.
    shape.release = {{"Kestrovan.exe", "new executable"}, {"sub/dir/new.txt", "new file"}};
    shape.deletions = {"old.txt"};
    return shape;
}

// The loops over every file operation are split into this many interleaved
// parts, each its own test case, so that no case runs for long under Wine,
// where every file operation costs a round trip to the server.
constexpr std::uint64_t kParts = 4;

TEST_F(TransactionRecoveryTest, CleanRunInstallsExactlyTheReleaseAndKeepsUnmanagedFiles) {
    TransactionOutcome outcome;
    const std::vector<HookCall> calls = recordRun(fixture, /*rollBackAtEnd=*/false, &outcome);
    EXPECT_EQ(outcome.status, TransactionPhase::Committed) << outcome.error;
    EXPECT_EQ(outcome.entryCount, entryCount());
    EXPECT_EQ(outcome.applyProgress, entryCount());
    EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");
    ASSERT_FALSE(calls.empty());
    // The last call is no entry's: its index is the entry count, one past the last entry.
    EXPECT_EQ(calls.back().point, StepPoint::AfterCommit);
    EXPECT_EQ(calls.back().index, entryCount());
}

// One case per step point, each crashing at that point of every entry.
class CrashMatrixTest : public TransactionRecoveryTest,
                        public ::testing::WithParamInterface<StepPoint> {};

TEST_P(CrashMatrixTest, CrashAtThisStepOfAnyEntryIsFinishedOrUndoneByTheNextRun) {
    // Restore points do not occur in a successful run, so for them both the recording and the
    // crashing run are made to fail after the last apply.
    const bool duringRollback = isRestorePoint(GetParam());
    std::vector<HookCall> crashes;
    for (const HookCall& call : recordRun(fixture, duringRollback)) {
        if (call.point == GetParam())
            crashes.push_back(call);
    }
    // Without this check a step point that is no longer reached would let the loop below run zero
    // times and pass.
    ASSERT_FALSE(crashes.empty());
    for (const HookCall& call : crashes) {
        SCOPED_TRACE(describe(call));
        // The policy applies to the run after the crash; the crashing run itself uses RollForward.
        // Each policy needs its own reset and crash, because the first recovery already finishes
        // the transaction.
        for (RecoveryPolicy policy :
             {RecoveryPolicy::RollForward, RecoveryPolicy::RestoreBaseline}) {
            fixture.reset();
            // During a rollback the crash hook is nested in the failing one, which passes calls on
            // to it. The failure starts the rollback and the crash then strikes inside it.
            const StepHook hook =
                duringRollback ? failAfterLastApply(entryCount(), crashAt(call)) : crashAt(call);
            EXPECT_THROW(runTransaction(fixture.options(RecoveryPolicy::RollForward, hook)),
                         SimulatedCrash);
            if (duringRollback) {
                // Either policy first completes the rollback that was under way.
                expectRolledBack(policy, "the run after the crash");
                // The rollback is complete at this point, so the same release must be installable
                // from the restored baseline.
                expectCommitted(RecoveryPolicy::RollForward, "roll forward after the rollback");
            } else if (policy == RecoveryPolicy::RollForward) {
                expectCommitted(policy, "roll forward after the crash");
            } else if (call.point == StepPoint::AfterCommit) {
                // Once Committed is on disk the transaction is over, and asking for the baseline
                // no longer undoes it.
                expectCommitted(policy, "restore after the commit");
            } else {
                expectRolledBack(policy, "restore after the crash");
                // A rolled-back (or cancelled) transaction can still be applied later.
                expectCommitted(RecoveryPolicy::RollForward, "roll forward after the restore");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStepPoint, CrashMatrixTest,
                         ::testing::Values(StepPoint::BeforeBackup, StepPoint::AfterBackup,
                                           StepPoint::BeforeApply, StepPoint::ReleaseFileVerified,
                                           StepPoint::AfterApply, StepPoint::BeforeRestore,
                                           StepPoint::AfterRestore, StepPoint::AfterCommit),
                         [](const ::testing::TestParamInfo<StepPoint>& info) {
                             return pointName(info.param);
                         });

// What the journal on disk says after a power cut.
TransactionPhase durablePhase(const fs::path& transactionDirectory) {
    TransactionJournal journal;
    // A journal that cannot be loaded counts as None, so callers can compare phases without
    // treating that case separately.
    return loadJournal(realFileSystem(), transactionDirectory, journal) == JournalLoadStatus::Loaded
               ? journal.phase
               : TransactionPhase::None;
}

bool holdsNoJournalSlot(const fs::path& transactionDirectory) {
    // Tests for existence and not for validity: a slot that exists but is damaged makes this
    // false, so the Corrupt outcome below is not accepted for it.
    return !fs::exists(journalSlotPath(transactionDirectory, 0)) &&
           !fs::exists(journalSlotPath(transactionDirectory, 1));
}

class TransactionPowerCutTest
    : public TransactionRecoveryTest,
      public ::testing::WithParamInterface<std::tuple<RecoveryPolicy, std::uint64_t>> {
  protected:
    // The small release keeps the number of operations low, which matters because each cut point
    // costs a reset and two runs.
    TransactionPowerCutTest() : TransactionRecoveryTest(smallRelease()) {}
};

TEST_P(TransactionPowerCutTest, PowerCutAtAnyFileOperationLeavesAFinishableTransaction) {
    const auto [policy, part] = GetParam();
    std::uint64_t total = 0;
    {
        // A clean run counts the operations first. It has to commit, or the total would not cover
        // the whole transaction.
        fixture.reset();
        FaultInjectingFileSystem counting;
        ASSERT_EQ(runTransaction(fixture.options(counting)).status, TransactionPhase::Committed);
        total = counting.operationCount();
    }
    RecordProperty("power_cut_points", std::to_string(total));
    // Operations are numbered from 1. Part 2, for instance, takes 3, 7, 11 and so on, and the four
    // parts together visit each operation exactly once.
    for (std::uint64_t n = 1 + part; n <= total; n += kParts) {
        {
            SCOPED_TRACE("power cut at operation " + std::to_string(n) + " of " +
                         std::to_string(total));
            fixture.reset();
            {
                FaultInjectingFileSystem power;
                power.cutPowerAt(n);
                // Since n does not exceed the total of the clean run, the cut must be reached; a
                // run that ends normally is a failure of the test.
                EXPECT_THROW(runTransaction(fixture.options(power)), SimulatedCrash);
            }
            // Read before the recovery run, which moves the journal on. The phase that survived
            // the cut decides below whether RestoreBaseline may still undo the update.
            const TransactionPhase onDisk = durablePhase(fixture.transactionDirectory());
            std::string details;
            const TransactionOutcome outcome = runTransaction(fixture.options(policy), &details);
            if (outcome.status == TransactionPhase::Corrupt) {
                // Only a cut during the very first commit may leave a stale
                // temporary and no slot; nothing was changed then.
                EXPECT_TRUE(holdsNoJournalSlot(fixture.transactionDirectory())) << details;
                EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");
            } else if (policy == RecoveryPolicy::RollForward ||
                       onDisk == TransactionPhase::Committed) {
                EXPECT_EQ(outcome.status, TransactionPhase::Committed) << details;
                EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");
            } else {
                // RestoreBaseline ends here for a cut before the commit was durable, including one
                // before the target was touched, where cancelling also counts as RolledBack.
                EXPECT_EQ(outcome.status, TransactionPhase::RolledBack) << details;
                EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");
            }
        }
    }
}

// Two policies times four parts give eight cases, named like "RollForward_Part0".
INSTANTIATE_TEST_SUITE_P(EveryOperation, TransactionPowerCutTest,
                         ::testing::Combine(::testing::Values(RecoveryPolicy::RollForward,
                                                              RecoveryPolicy::RestoreBaseline),
                                            ::testing::Range<std::uint64_t>(0, kParts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ==
                                                        RecoveryPolicy::RollForward
                                                    ? "RollForward"
                                                    : "RestoreBaseline") +
                                    "_Part" + std::to_string(std::get<1>(info.param));
                         });

std::error_code injectedError(std::uint64_t n) {
    // The error depends on n alone, so a failing case can be repeated exactly. As 3 and the 4
    // parts share no factor, a part meets the three kinds in turn: part 1 has n = 1, 5, 9 with
    // remainders 1, 2, 0.
    switch (n % 3) {
        case 0:
            return diskFullError();
        case 1:
            return accessDeniedError();
        default:
            return sharingViolationError();
    }
}

// Returns a reference into `calls`, which must outlive its use. A point that was not reached
// throws, because a made-up operation number would silently distort the range under test.
const HookCall& firstCall(const std::vector<HookCall>& calls, StepPoint point) {
    for (const HookCall& call : calls) {
        if (call.point == point)
            return call;
    }
    throw std::logic_error("step point never reached");
}

// Searches from the end, so for a point called once per entry it finds the final entry's call.
const HookCall& lastCall(const std::vector<HookCall>& calls, StepPoint point) {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
        if (it->point == point)
            return *it;
    }
    throw std::logic_error("step point never reached");
}

class TransactionFailureTest : public TransactionRecoveryTest,
                               public ::testing::WithParamInterface<std::uint64_t> {
  protected:
    TransactionFailureTest() : TransactionRecoveryTest(smallRelease()) {}
    // Selects by remainder, so part 0 takes 4, 8, 12 and part 1 takes 1, 5, 9. The parts are
    // disjoint and together cover the whole range.
    bool mine(std::uint64_t n) const { return n % kParts == GetParam(); }
};

TEST_P(TransactionFailureTest, FailureBeforeApplyingLeavesTheTargetUnchanged) {
    const std::vector<HookCall> calls = recordRun(fixture, false);
    // The last backup has been verified at this point, but the move to Apply is not yet committed.
    // The operations that close the phase belong to the next test, which starts at backupEnd + 1.
    const std::uint64_t backupEnd = lastCall(calls, StepPoint::AfterBackup).operations;
    for (std::uint64_t n = 1; n <= backupEnd; ++n) {
        if (!mine(n))
            continue;
        SCOPED_TRACE("failing operation " + std::to_string(n));
        fixture.reset();
        std::string details;
        TransactionOutcome outcome;
        {
            FaultInjectingFileSystem faults;
            faults.failOperation(n, injectedError(n));
            outcome = runTransaction(fixture.options(faults), &details);
        }
        // Some failures are tolerated by design (a stale temporary that cannot be
        // deleted, an unreadable journal slot); the run then simply succeeds.
        if (outcome.status == TransactionPhase::Committed) {
            EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");
            continue;
        }
        // Rollback as a final status would mean a restore that did not finish, which cannot be
        // right while the target is untouched.
        EXPECT_NE(outcome.status, TransactionPhase::Rollback);
        EXPECT_FALSE(details.empty());
        EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");
        // The outcome is taken from the run's journal record, so a run that stopped in Backup must
        // carry the same reason there as in `details`.
        if (outcome.status == TransactionPhase::Backup) {
            EXPECT_EQ(outcome.error, details);
        }
        // Retries on the state the failure left, without a reset, to show that partial backups or
        // a half-started journal do not block a later installation.
        expectCommitted(RecoveryPolicy::RollForward, "retry after the failure");
    }
}

TEST_P(TransactionFailureTest, FailureWhileApplyingRollsBackToTheExactBaseline) {
    const std::vector<HookCall> calls = recordRun(fixture, false);
    const std::uint64_t backupEnd = lastCall(calls, StepPoint::AfterBackup).operations;
    // Splits the range: operations up to here close the backup phase and check the backups, later
    // ones may change the target.
    const std::uint64_t applyStart = firstCall(calls, StepPoint::BeforeApply).operations;
    // Beyond this number every entry has been applied, so a failure there concerns recording the
    // result and not the files.
    const std::uint64_t lastApplied = lastCall(calls, StepPoint::AfterApply).operations;
    const std::uint64_t end = lastCall(calls, StepPoint::AfterCommit).operations;
    for (std::uint64_t n = backupEnd + 1; n <= end; ++n) {
        if (!mine(n))
            continue;
        SCOPED_TRACE("failing operation " + std::to_string(n));
        fixture.reset();
        std::string details;
        TransactionOutcome outcome;
        {
            FaultInjectingFileSystem faults;
            faults.failOperation(n, injectedError(n));
            outcome = runTransaction(fixture.options(faults), &details);
        }
        if (outcome.status == TransactionPhase::Committed) {
            // A tolerated failure, or the commit of the finished installation
            // failing: every file is in place either way.
            if (!details.empty()) {
                // A run that reports Committed together with an error is acceptable only when the
                // failure came after the last entry was applied.
                EXPECT_GT(n, lastApplied) << details;
            }
            EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");
        } else if (n <= applyStart) {
            // Closing the backup phase or checking the backups: nothing was
            // changed yet, whether the phase change was recorded or not.
            EXPECT_TRUE(outcome.status == TransactionPhase::Backup ||
                        outcome.status == TransactionPhase::RolledBack)
                << details;
            EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");
        } else {
            // One failed operation must not spoil the recovery from itself: the same run has to
            // complete the rollback and report the original failure as its error.
            EXPECT_EQ(outcome.status, TransactionPhase::RolledBack) << details;
            EXPECT_EQ(outcome.error, details);
            EXPECT_FALSE(details.empty());
            EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");
        }
    }
}

TEST_P(TransactionFailureTest, FailureWhileRollingBackIsReportedAndFinishedLater) {
    // Recorded with the forced failure at the end, so the calls include the restore points of the
    // entries.
    std::vector<HookCall> calls = recordRun(fixture, /*rollBackAtEnd=*/true);
    std::uint64_t incomplete = 0;
    for (std::uint64_t entry = 0; entry < entryCount(); ++entry) {
        // The two counts enclose the restore of one entry. If they were 40 and 45, the loop below
        // would try offsets 1 to 5.
        std::uint64_t before = 0;
        std::uint64_t after = 0;
        for (const HookCall& call : calls) {
            if (call.index != entry)
                continue;
            if (call.point == StepPoint::BeforeRestore)
                before = call.operations;
            if (call.point == StepPoint::AfterRestore)
                after = call.operations;
        }
        for (std::uint64_t offset = 1; before + offset <= after; ++offset) {
            if (!mine(offset))
                continue;
            SCOPED_TRACE("entry " + std::to_string(entry) + ", restore operation " +
                         std::to_string(offset));
            fixture.reset();
            std::string details;
            TransactionOutcome outcome;
            {
                FaultInjectingFileSystem faults;
                // The second failure is armed from inside the hook, when the restore of this entry
                // is about to begin. The offset is therefore relative to that moment and does not
                // depend on how many operations came before. The captured references stay valid
                // because the run ends within this block.
                StepHook armSecondFailure = [&](std::int32_t point, std::uint64_t index) {
                    if (static_cast<StepPoint>(point) == StepPoint::BeforeRestore &&
                        index == entry) {
                        faults.failOperation(offset,  // counted from now
                                             injectedError(offset));
                    }
                };
                outcome = runTransaction(
                    fixture.options(faults, RecoveryPolicy::RollForward,
                                    failAfterLastApply(entryCount(), armSecondFailure)),
                    &details);
            }
            EXPECT_EQ(details, outcome.error);
            if (outcome.status == TransactionPhase::Rollback) {
                ++incomplete;
                // rfind with start position 0 can match only at the beginning, so a result of 0
                // means that the error starts with this text.
                EXPECT_EQ(
                    outcome.error.rfind(std::string(kApplyFailure) + "; rollback incomplete: ", 0),
                    0u)
                    << outcome.error;
            } else {
                // A failure the restore tolerates (a stale temporary that could
                // not be deleted first): the rollback completed.
                EXPECT_EQ(outcome.status, TransactionPhase::RolledBack) << outcome.error;
                EXPECT_EQ(outcome.error, kApplyFailure);
                EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");
                // The rollback is already complete here, so there is nothing left for a later run
                // to finish.
                continue;
            }
            // Although the policy is RollForward, a journal in Rollback is first taken to its end;
            // it needs the run after that to install the release.
            expectRolledBack(RecoveryPolicy::RollForward, "the next run finishes the rollback");
            expectCommitted(RecoveryPolicy::RollForward, "and a later one installs again");
        }
    }
    // Counted per part: each part must have stopped at least one restore, otherwise the branch for
    // incomplete rollbacks would have gone unchecked.
    EXPECT_GT(incomplete, 0u) << "no injected failure ever stopped a restore";
}

// The end of Range is exclusive, so the parts run from 0 to 3, the possible remainders that mine()
// compares with.
INSTANTIATE_TEST_SUITE_P(EveryOperation, TransactionFailureTest,
                         ::testing::Range<std::uint64_t>(0, kParts),
                         [](const auto& info) { return "Part" + std::to_string(info.param); });

}  // namespace
}  // namespace kestrovan::updater
