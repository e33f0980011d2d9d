/*
 * Drives runTransaction, confirmInstallation and planTransaction against real directory trees in a
 * scratch folder. Step hooks throw SimulatedCrash or change files in the middle of a run, so a
 * later run meets the disk exactly as an interruption left it. Two table tests share one fixture,
 * which is reset before each case; each case arranges the disk and then checks the status, the
 * message and the resulting tree. The planning tests build a context by hand and inspect the
 * returned journal without running it.
 */
#include "updater/engine/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_test_support.h"
#include "updater/engine/file_system.h"
#include "updater/engine/journal.h"
#include "updater/engine/steps.h"
#include "updater/engine/transaction_test_fixture.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::FastScratch;
using testing::ReleaseFixture;
using testing::Tree;
using testing::treeDifference;

// Builds a hook that calls `action` only when both the step and its index match; all other steps
// pass untouched. The lambda captures by copy, so the hook stays usable after this function
// returns, but whatever `action` itself refers to must outlive the run.
StepHook at(StepPoint point, std::uint64_t index, std::function<void()> action) {
    return [=](std::int32_t p, std::uint64_t i) {
        if (static_cast<StepPoint>(p) == point && i == index)
            action();
    };
}

// Leaves the disk as a run killed at this step would. The run uses fresh options from the fixture,
// not those of the calling case, so a case may change its own inventory or deletions and thereby
// differ from the interrupted transaction. If the step is never reached, nothing is thrown and the
// expectation fails.
void crash(const ReleaseFixture& fixture, StepPoint point, std::uint64_t index) {
    EXPECT_THROW(runTransaction(fixture.options(RecoveryPolicy::RollForward,
                                                at(point, index, [] { throw SimulatedCrash(); }))),
                 SimulatedCrash);
}

// Paths here are joined from pieces written with forward slashes. Normalising before display gives
// them the spelling the engine's messages use, so that whole messages can be compared.
std::string shown(const fs::path& path) {
    return displayPath(path.lexically_normal());
}

// Entries of the standard release in journal order: the deletions "gone.txt"
// and "old/legacy.dll", then "data/config.txt", "data/empty.dat",
// "plugins/extra/deep/module.bin", "plugins/extra/readme.txt", "Kestrovan.exe".
constexpr std::uint64_t kConfigEntry = 2;
// Counting from 0, readme.txt is entry 5 of seven (0 to 6). A crash after applying it therefore
// leaves Kestrovan.exe as the one entry not yet applied, with data/config.txt (entry 2) already
// replaced.
constexpr std::uint64_t kReadmeEntry = 5;

// One row of the outcome table. The expected message and tree are functions because they depend on
// where the scratch folder lies and on the fixture's trees; they are evaluated after the run.
struct OutcomeCase {
    const char* name;
    // Prepares the disk and the options; may run earlier, interrupted runs.
    std::function<void(ReleaseFixture&, TransactionOptions&)> arrange;
    // Policy of the run under test only. Interrupted runs made inside `arrange` choose their own.
    RecoveryPolicy policy;
    TransactionPhase status;
    std::function<std::string(const ReleaseFixture&)> details;
    // The target expected afterwards; empty: as it was right before the run.
    std::function<Tree(const ReleaseFixture&)> target;
};

// Takes the tree by value, so the fixture's stored baseline stays as it was for the cases that
// follow.
Tree withFile(Tree tree, const std::string& path, const std::string& bytes) {
    tree[path] = bytes;
    return tree;
}

// Each row ends in one runTransaction call. Refusals before a transaction has begun report None,
// failures while backing up leave the journal in Backup, and failures after applying has started
// end in RolledBack, or in Rollback when restoring fails as well.
TEST(RunTransactionTest, OutcomesAndMessages) {
    // Shared by the overlap cases below, which capture it by reference; it must stay declared
    // ahead of the table and live as long as it.
    const std::string overlap =
        "Update source, target, and transaction directories must not overlap";
    const auto sourceFile = [](const ReleaseFixture& f, const char* path) {
        return shown(f.source / path);
    };
    const OutcomeCase cases[] = {
        {"source given as the target",
         [](ReleaseFixture& f, TransactionOptions& o) { o.sourceDirectory = f.target; },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [&](const ReleaseFixture&) { return overlap; },
         {}},
        {"transaction directory inside the release source",
         [](ReleaseFixture& f, TransactionOptions& o) {
             o.transactionDirectory = f.source / "transaction";
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [&](const ReleaseFixture&) { return overlap; },
         {}},
        // Judged as spelled, never resolved by name: ".." and letter case
        // alone make no other directory.
        {"transaction directory spelled through \"..\" into the release source",
         [](ReleaseFixture& f, TransactionOptions& o) {
             // The ".." cancels the target's own name, which leaves source/transaction beside it,
             // and that lies inside the release source. Comparing the unreduced spelling would
             // miss the overlap.
             o.transactionDirectory = f.target / ".." / "source" / "transaction";
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [&](const ReleaseFixture&) { return overlap; },
         {}},
        {"target beneath the release source in other letter case",
         [](ReleaseFixture& f, TransactionOptions& o) {
             // "SOURCE" and "source" must compare equal here, or the target would pass as a
             // separate directory.
             o.targetDirectory = f.source.parent_path() / "SOURCE" / "app";
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [&](const ReleaseFixture&) { return overlap; },
         {}},
        {"inventory missing",
         [](ReleaseFixture&, TransactionOptions& o) { o.inventory.clear(); },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [](const ReleaseFixture&) { return "Authenticated source inventory is missing"; },
         {}},
        {"deletion of a release file in other letter case",
         [](ReleaseFixture&, TransactionOptions& o) {
             // The release installs Kestrovan.exe, so the overlap shows only when letter case is
             // ignored. Accepting it would make one transaction both delete and install the same
             // file.
             o.managedDeletions.push_back(L"KESTROVAN.EXE");
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [](const ReleaseFixture&) {
             return "Authenticated managed deletion list overlaps the release inventory";
         },
         {}},
        {"release file not in the inventory",
         [](ReleaseFixture&, TransactionOptions& o) { o.inventory.pop_back(); },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [](const ReleaseFixture&) {
             return "Release source tree does not exactly match authenticated inventory";
         },
         {}},
        {"release file content differs from the inventory",
         [](ReleaseFixture&, TransactionOptions& o) {
             // Sixty-four hex digits keep the digest well formed, so the case reaches the
             // comparison with the file's content. Nothing has begun yet, hence None; the same
             // message after an interrupted apply comes with RolledBack further down.
             for (auto& entry : o.inventory) {
                 if (entry.relativePath == L"data/config.txt")
                     entry.sha256 = std::string(64, 'a');
             }
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [&](const ReleaseFixture& f) {
             return "Release source does not match authenticated inventory: " +
                    sourceFile(f, "data/config.txt");
         },
         {}},
        {"directory at a release file's path",
         [](ReleaseFixture& f, TransactionOptions&) {
             // The file has to go first, because a directory cannot be created over it. Planning
             // then finds something other than a regular file at the path and throws before a
             // journal exists.
             fs::remove(f.target / "data/config.txt");
             fs::create_directory(f.target / "data/config.txt");
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [](const ReleaseFixture&) { return "Update target entry is not a regular file"; },
         {}},
        {"file where a release file needs a directory",
         [](ReleaseFixture& f, TransactionOptions&) {
             // The release needs plugins/extra/deep below this name, so the search for missing
             // parents meets a file on its way up and refuses.
             testing::writeBytes(f.target / "plugins", "a file");
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [](const ReleaseFixture&) { return "Update target parent is not a regular directory"; },
         {}},
        {"transaction directory holding only unrelated files",
         [](ReleaseFixture& f, TransactionOptions&) {
             // A directory with content but no journal is not taken for a fresh start: the run
             // reports Corrupt and leaves the target alone, since it cannot tell what the files
             // belong to.
             testing::writeBytes(f.transactionDirectory() / "unrelated.txt", "x");
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::Corrupt,
         [](const ReleaseFixture&) {
             return "Transaction artifacts exist, but both journal slots are missing or corrupt";
         },
         {}},
        // A first commit cut short leaves only its temporary: no transaction
        // began, so the run starts one afresh.
        {"transaction directory holding only journal temporaries",
         [](ReleaseFixture& f, TransactionOptions&) {
             // One temporary holds a few bytes and the other none, so the fresh start must not
             // depend on how far the writing got.
             testing::writeBytes(f.transactionDirectory() / "journal.1.new", "KESTROVAN-UPDATE");
             testing::writeBytes(f.transactionDirectory() / "journal.0.new", "");
         },
         RecoveryPolicy::RollForward, TransactionPhase::Committed,
         [](const ReleaseFixture&) { return ""; },
         [](const ReleaseFixture& f) { return f.installed; }},
        {"journal temporary beside a backup",
         [](ReleaseFixture& f, TransactionOptions&) {
             // The same temporary no longer counts as a transaction that never began once a backup
             // lies beside it. Starting afresh could overwrite the saved copy of an original file,
             // so the run stops with Corrupt.
             testing::writeBytes(f.transactionDirectory() / "journal.1.new", "KESTROVAN-UPDATE");
             testing::writeBytes(f.transactionDirectory() / "backup/data/config.txt", "backup");
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::Corrupt,
         [](const ReleaseFixture&) {
             return "Transaction artifacts exist, but both journal slots are missing or corrupt";
         },
         {}},
        // Whatever holds a temporary's name is removed by the walk that never
        // follows a link: a directory tree planted there stops neither the
        // installation nor a rollback.
        {"directory planted at a release file's temporary name",
         [](ReleaseFixture& f, TransactionOptions&) {
             testing::writeBytes(f.target / "data/config.txt.kestrovan-update-new/planted/a", "x");
         },
         RecoveryPolicy::RollForward, TransactionPhase::Committed,
         [](const ReleaseFixture&) { return ""; },
         [](const ReleaseFixture& f) { return f.installed; }},
        {"directory planted at a restored file's temporary name",
         [](ReleaseFixture& f, TransactionOptions&) {
             // After this crash data/config.txt has already been replaced, so the rollback really
             // has to restore it, and it needs the temporary name that the planted directory
             // occupies.
             crash(f, StepPoint::AfterApply, kReadmeEntry);
             testing::writeBytes(f.target / "data/config.txt.kestrovan-update-new/planted/a", "x");
         },
         RecoveryPolicy::RestoreBaseline, TransactionPhase::RolledBack,
         [](const ReleaseFixture&) { return ""; },
         [](const ReleaseFixture& f) { return f.baseline; }},
        {"journal of another installation target",
         [](ReleaseFixture& f, TransactionOptions&) {
             // The journal is committed before the first backup step, so even a crash at entry 0
             // leaves one that loads.
             crash(f, StepPoint::BeforeBackup, 0);
             TransactionJournal journal;
             // A failed ASSERT_EQ returns only from this lambda; the loop would still go on to run
             // the case.
             ASSERT_EQ(loadJournal(realFileSystem(), f.transactionDirectory(), journal),
                       JournalLoadStatus::Loaded);
             // Only the target is changed, and the journal is written back through commitJournal,
             // so it loads as a valid journal and is refused for its target alone, not for damaged
             // bytes.
             journal.target = f.workspace / "elsewhere";
             commitJournal(realFileSystem(), f.transactionDirectory(), journal);
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::Corrupt,
         [](const ReleaseFixture&) {
             return "Transaction belongs to a different installation target";
         },
         {}},
        {"inventory differs from the interrupted transaction's",
         [](ReleaseFixture& f, TransactionOptions& o) {
             crash(f, StepPoint::BeforeApply, 0);
             // Changed after the crash, so the journal on disk still holds the true digest. The
             // mismatch is reported as None although a journal exists, and the target stays as the
             // crash left it: lists that do not match the journal start neither an apply nor a
             // rollback.
             o.inventory.front().sha256 = std::string(64, 'b');
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [](const ReleaseFixture&) {
             return "Authenticated source inventory does not match transaction journal";
         },
         {}},
        {"deletion list differs from the interrupted transaction's",
         [](ReleaseFixture& f, TransactionOptions& o) {
             crash(f, StepPoint::BeforeApply, 0);
             o.managedDeletions.pop_back();
         },
         RecoveryPolicy::RollForward,
         TransactionPhase::None,
         [](const ReleaseFixture&) {
             return "Authenticated managed deletion list does not match transaction journal";
         },
         {}},
        {"release changed while an interrupted installation waited",
         [](ReleaseFixture& f, TransactionOptions&) {
             crash(f, StepPoint::AfterApply, kReadmeEntry);
             // The replacement has the size of the original, so only the digest shows the change.
             // The interrupted run had already altered the target, which is why this failure ends
             // in a rollback to the baseline and not in a plain refusal.
             testing::writeBytes(f.source / "data/config.txt",
                                 std::string(f.installed.at("data/config.txt").size(), 'x'));
         },
         RecoveryPolicy::RollForward, TransactionPhase::RolledBack,
         [&](const ReleaseFixture& f) {
             return "Release source does not match authenticated inventory: " +
                    sourceFile(f, "data/config.txt");
         },
         [](const ReleaseFixture& f) { return f.baseline; }},
        {"original file changed after planning",
         [](ReleaseFixture& f, TransactionOptions& o) {
             // Entry 2 is changed after planning recorded its size and digest, but before its
             // backup is made. No target file has been modified by the engine at that point, so
             // the journal stays in Backup and there is nothing to undo; the foreign edit itself
             // must survive, as the expected tree shows.
             o.stepHook = at(StepPoint::BeforeBackup, kConfigEntry, [&f] {
                 testing::writeBytes(f.target / "data/config.txt", "changed by someone");
             });
         },
         RecoveryPolicy::RollForward, TransactionPhase::Backup,
         [](const ReleaseFixture& f) {
             return "Original file failed verification: " + shown(f.target / "data/config.txt");
         },
         [](const ReleaseFixture& f) {
             return withFile(f.baseline, "data/config.txt", "changed by someone");
         }},
        // Same size: only the digest of the bytes copied into the backup tells.
        {"original file changed in place after planning",
         [](ReleaseFixture& f, TransactionOptions& o) {
             o.stepHook = at(StepPoint::BeforeBackup, kConfigEntry, [&f] {
                 testing::writeBytes(f.target / "data/config.txt", "OLD CONFIGURATION");
             });
         },
         RecoveryPolicy::RollForward, TransactionPhase::Backup,
         [](const ReleaseFixture& f) {
             return "Original file failed verification: " + shown(f.target / "data/config.txt");
         },
         [](const ReleaseFixture& f) {
             return withFile(f.baseline, "data/config.txt", "OLD CONFIGURATION");
         }},
        {"release file changed after the tree check",
         [](ReleaseFixture& f, TransactionOptions& o) {
             // By this step the tree check has passed and entries 0 to 4 are applied. The change
             // is caught by the check made when the file itself is installed, which has its own
             // message, and the applied entries are rolled back.
             o.stepHook = at(StepPoint::BeforeApply, kReadmeEntry, [&f] {
                 testing::writeBytes(f.source / "plugins/extra/readme.txt", "plugin NOTES");
             });
         },
         RecoveryPolicy::RollForward, TransactionPhase::RolledBack,
         [&](const ReleaseFixture& f) {
             return "Release file failed authenticated verification: " +
                    sourceFile(f, "plugins/extra/readme.txt");
         },
         [](const ReleaseFixture& f) { return f.baseline; }},
        // Backups written by an earlier run are read back before anything is
        // applied (those written in the same run were hashed as they were written).
        {"baseline backup changed before a resumed apply",
         [](ReleaseFixture& f, TransactionOptions&) {
             // All backups exist and no entry has been applied, so the target still equals the
             // baseline.
             crash(f, StepPoint::BeforeApply, 0);
             testing::writeBytes(f.transactionDirectory() / "backup/data/config.txt", "bad");
         },
         RecoveryPolicy::RollForward, TransactionPhase::Rollback,
         [](const ReleaseFixture& f) {
             // The same text is expected twice: the damaged backup first stops the resumed apply,
             // then stops the rollback that follows. The phase remains Rollback because restoring
             // did not finish, yet the target matches the baseline since nothing had been applied
             // to it.
             const std::string m = "Baseline backup failed verification: " +
                                   shown(f.transactionDirectory() / "backup/data/config.txt");
             return m + "; rollback incomplete: " + m;
         },
         [](const ReleaseFixture& f) { return f.baseline; }},
        {"release changed after a rollback",
         [](ReleaseFixture& f, TransactionOptions&) {
             // Three runs make up this case: one stopped after entry 4, one that restores the
             // baseline, and the tested one, which tries to install again from a release that has
             // changed since.
             crash(f, StepPoint::AfterApply, 4);
             runTransaction(f.options(RecoveryPolicy::RestoreBaseline));
             testing::writeBytes(f.source / "data/config.txt",
                                 std::string(f.installed.at("data/config.txt").size(), 'x'));
         },
         RecoveryPolicy::RollForward, TransactionPhase::RolledBack,
         [&](const ReleaseFixture& f) {
             // The failure itself, not the reason of the earlier rollback.
             return "Release source does not match authenticated inventory: " +
                    sourceFile(f, "data/config.txt");
         },
         [](const ReleaseFixture& f) { return f.baseline; }},
        {"restore requested while backing up",
         [](ReleaseFixture& f, TransactionOptions&) { crash(f, StepPoint::AfterBackup, 3); },
         RecoveryPolicy::RestoreBaseline, TransactionPhase::RolledBack,
         [](const ReleaseFixture&) { return ""; },
         [](const ReleaseFixture& f) { return f.baseline; }},
        {"restore requested while applying",
         [](ReleaseFixture& f, TransactionOptions&) { crash(f, StepPoint::AfterApply, 4); },
         RecoveryPolicy::RestoreBaseline, TransactionPhase::RolledBack,
         [](const ReleaseFixture&) { return ""; },
         [](const ReleaseFixture& f) { return f.baseline; }},
        {"restore requested after a rollback",
         [](ReleaseFixture& f, TransactionOptions& o) {
             // Asking for the baseline a second time must change nothing, so the expected tree is
             // simply the one found before the run.
             crash(f, StepPoint::AfterApply, 4);
             runTransaction(f.options(RecoveryPolicy::RestoreBaseline));
         },
         RecoveryPolicy::RestoreBaseline,
         TransactionPhase::RolledBack,
         [](const ReleaseFixture&) { return ""; },
         {}},
        {"roll forward after a rollback",
         [](ReleaseFixture& f, TransactionOptions&) {
             // A finished rollback does not block a later installation: rolling forward carries
             // the same lists through to Committed.
             crash(f, StepPoint::AfterApply, 4);
             runTransaction(f.options(RecoveryPolicy::RestoreBaseline));
         },
         RecoveryPolicy::RollForward, TransactionPhase::Committed,
         [](const ReleaseFixture&) { return ""; },
         [](const ReleaseFixture& f) { return f.installed; }},
    };

    FastScratch scratch;
    ReleaseFixture fixture(scratch.path(), testing::standardRelease());
    // Some cases edit the release source or point the transaction directory into it. The snapshot
    // lets the loop put the source back after each case.
    const Tree release = testing::readTree(fixture.source);
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.reset();
        // The options are made before `arrange` runs, so that a case can alter them.
        TransactionOptions options = fixture.options(c.policy);
        c.arrange(fixture, options);
        // Taken after `arrange`, so whatever the case and its interrupted runs did to the target
        // counts as the starting point. Cases without an expected tree must leave exactly this.
        const Tree before = fixture.targetTree();

        // A leftover value proves that the run empties the string: cases that succeed expect ""
        // here.
        std::string details = "stale";
        const TransactionOutcome outcome = runTransaction(options, &details);
        EXPECT_EQ(outcome.status, c.status) << details;
        EXPECT_EQ(details, c.details(fixture));
        const Tree expected = c.target ? c.target(fixture) : before;
        EXPECT_EQ(treeDifference(expected, fixture.targetTree()), "");

        // Removing the whole source first also clears away files a case added, which rewriting the
        // release alone would leave behind for the next case.
        fs::remove_all(fixture.source);
        testing::writeTree(fixture.source, release);
    }
}

// `details` carries the failure of the current run, while `outcome.error` carries the reason
// stored in the journal. A requested restoration succeeds with empty details but still has a
// recorded reason.
TEST(RunTransactionTest, OutcomeRecordsTheErrorOfTheJournal) {
    FastScratch scratch;
    ReleaseFixture fixture(scratch.path(), testing::standardRelease());
    crash(fixture, StepPoint::AfterApply, 4);

    TransactionOutcome outcome = runTransaction(fixture.options(RecoveryPolicy::RestoreBaseline));
    EXPECT_EQ(outcome.status, TransactionPhase::RolledBack);
    EXPECT_EQ(outcome.error, "Recovery policy requested baseline restoration");
    // The crash came after entry 4, so only five of the seven entries were applied, yet the
    // rollback counts all seven: entries that were never applied are passed through as well.
    EXPECT_EQ(outcome.rollbackProgress, outcome.entryCount);

    // Applying it again clears the error and starts the counters afresh.
    outcome = runTransaction(fixture.options(RecoveryPolicy::RollForward));
    EXPECT_EQ(outcome.status, TransactionPhase::Committed);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.applyProgress, outcome.entryCount);
    EXPECT_EQ(outcome.rollbackProgress, 0u);

    fixture.reset();
    // Entry 0 has gone through its backup step and entry 1 has not. Restoring from here touches no
    // target file, which is why the recorded reason differs from the one above.
    crash(fixture, StepPoint::BeforeBackup, 1);
    outcome = runTransaction(fixture.options(RecoveryPolicy::RestoreBaseline));
    EXPECT_EQ(outcome.status, TransactionPhase::RolledBack);
    EXPECT_EQ(outcome.error, "Installation cancelled before target mutation");
    // The backup's progress is committed only with the move to Apply.
    EXPECT_EQ(outcome.backupProgress, 0u);
}

TEST(RunTransactionTest, CrashAfterCommitLeavesACommittedJournal) {
    FastScratch scratch;
    ReleaseFixture fixture(scratch.path(), testing::standardRelease());
    // Index 7 is the number of entries, two deletions and five release files, and so one past the
    // last entry. The caller sees an exception, but the disk already holds a finished
    // installation.
    crash(fixture, StepPoint::AfterCommit, 7);
    TransactionJournal journal;
    ASSERT_EQ(loadJournal(realFileSystem(), fixture.transactionDirectory(), journal),
              JournalLoadStatus::Loaded);
    EXPECT_EQ(journal.phase, TransactionPhase::Committed);
    EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");
}

// A chain of 2,000 nested directories in the staged release is one walk, each
// directory opened once from its parent (a walk from the root for each took
// minutes, with the installation locked): empty, it holds no release file and
// the release installs; with a file at its bottom, that file is not in the
// inventory. The removal walk takes the chain apart again.
TEST(RunTransactionTest, ChainOfNestedDirectoriesInTheReleaseIsWalkedOnce) {
    // Wine resolves every open by the whole path in its server, element by
    // element: there the same chain takes many minutes whatever the program
    // does, so a shorter one (still past MAX_PATH) checks the walk itself.
    const std::uintmax_t depth = testing::runningUnderWine() ? 200 : 2000;
    FastScratch scratch;
    ReleaseFixture fixture(scratch.path(), testing::standardRelease());
    // Each level adds a name and a separator: 200 levels make 399 characters and 2,000 make 3,999,
    // both past 260 even without the path of the source in front.
    fs::path chain;
    for (std::uintmax_t level = 0; level < depth; ++level)
        chain /= "d";
    // Past any path length limit: created and removed through rooted handles.
    FileSystem& files = realFileSystem();
    std::error_code ec;
    files.createDirectories(fixture.source / chain, ec);
    if (ec && testing::runningUnderWine()) {
        GTEST_SKIP() << "Wine makes every path one Unix path, refused past 4096 bytes: "
                     << ec.message();
    }
    ASSERT_FALSE(ec) << ec.message();
    std::unique_ptr<FileHandle> bottom =
        files.openFile(fixture.source / chain / "stray.dll", OpenMode::CreateExclusive, ec);
    ASSERT_FALSE(ec) << ec.message();
    // Closes the new file before the release is walked, as a handle left open could get in the way
    // of reading or removing it.
    bottom.reset();

    std::string details;
    // The stray file at the bottom must be found, and found before planning: status None and an
    // unchanged baseline show that no transaction began.
    EXPECT_EQ(runTransaction(fixture.options(), &details).status, TransactionPhase::None);
    EXPECT_EQ(details, "Release source tree does not exactly match authenticated inventory");
    EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");

    // Removed through the same file system object that created it, because the path is too long
    // for ordinary calls. The chain left behind is empty directories only.
    files.removeFile(fixture.source / chain / "stray.dll", ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(runTransaction(fixture.options(), &details).status, TransactionPhase::Committed)
        << details;
    EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");

    // The stray file is already gone, so the count of removed items equals the number of
    // directories, each counted once.
    EXPECT_EQ(files.removeAll(fixture.source / "d", ec), depth);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(fs::exists(fixture.source / "d"));
}

// Markers found handed over stand for nothing by themselves: the installation
// is confirmed by a Committed journal of this update or, with no readable
// journal, by the target holding every release file; nothing is changed.
TEST(ConfirmInstallationTest, OnlyACommittedJournalOrTheInstalledReleaseConfirms) {
    const std::string notInstalled = "Update payload is not durably installed";
    const auto removeSlots = [](const ReleaseFixture& f) {
        // Deletes both journal slots and leaves the backups, as a clean-up cut short would.
        fs::remove(journalSlotPath(f.transactionDirectory(), 0));
        fs::remove(journalSlotPath(f.transactionDirectory(), 1));
    };
    struct Case {
        const char* name;
        std::function<void(ReleaseFixture&)> arrange;
        TransactionPhase status;
        std::string details;
    };
    const Case cases[] = {
        {"committed journal", [](ReleaseFixture& f) { runTransaction(f.options()); },
         TransactionPhase::Committed, ""},
        {"journal killed while applying",
         [](ReleaseFixture& f) { crash(f, StepPoint::AfterApply, kReadmeEntry); },
         TransactionPhase::Corrupt, notInstalled},
        {"committed journal of other lists",
         [](ReleaseFixture& f) {
             runTransaction(f.options());
             TransactionJournal journal;
             ASSERT_EQ(loadJournal(realFileSystem(), f.transactionDirectory(), journal),
                       JournalLoadStatus::Loaded);
             // The journal stays Committed and the release really is in the target; only one
             // recorded size is off by one. A readable journal of other lists is refused on that
             // ground, without falling back to checking the target's files.
             journal.entries.back().size += 1;
             commitJournal(realFileSystem(), f.transactionDirectory(), journal);
         },
         TransactionPhase::Corrupt,
         "Authenticated source inventory does not match transaction journal"},
        {"no journal, the previous release in the target", [](ReleaseFixture&) {},
         TransactionPhase::Corrupt, notInstalled},
        {"no journal, the release installed",
         [](ReleaseFixture& f) {
             // With the transaction directory gone, the answer rests entirely on the size and
             // SHA-256 of the installed files.
             runTransaction(f.options());
             fs::remove_all(f.transactionDirectory());
         },
         TransactionPhase::Committed, ""},
        {"only backups left of the transaction, the release installed",
         [&](ReleaseFixture& f) {
             runTransaction(f.options());
             removeSlots(f);
         },
         TransactionPhase::Committed, ""},
        {"no journal, one release file altered",
         [](ReleaseFixture& f) {
             runTransaction(f.options());
             fs::remove_all(f.transactionDirectory());
             // Same size, other bytes: a check of sizes alone would confirm this installation.
             testing::writeBytes(f.target / "data/config.txt",
                                 std::string(f.installed.at("data/config.txt").size(), 'x'));
         },
         TransactionPhase::Corrupt, notInstalled},
    };
    FastScratch scratch;
    ReleaseFixture fixture(scratch.path(), testing::standardRelease());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.reset();
        c.arrange(fixture);
        const Tree target = fixture.targetTree();
        // Covers more than the target, so that a file created or changed elsewhere in the
        // workspace by the supposedly read-only check also shows.
        const Tree workspace = testing::readTree(fixture.workspace);

        std::string details = "stale";
        const TransactionOutcome outcome = confirmInstallation(fixture.options(), &details);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(details, c.details);
        EXPECT_EQ(treeDifference(target, fixture.targetTree()), "");
        EXPECT_EQ(treeDifference(workspace, testing::readTree(fixture.workspace)), "");
    }
}

// Installations live in per-user profile folders whose names can be long; a target
// past the classic 260-character limit must install like any other.
TEST(RunTransactionTest, TargetPastTheClassicPathLimitInstalls) {
    if (testing::runningUnderWine()) {
        // Wine 8's GetFinalPathNameByHandleW answers ERROR_MORE_DATA for any path past
        // MAX_PATH, whatever the buffer, so no such directory can be made canonical there.
        GTEST_SKIP() << "Wine cannot report the final path of a directory past 260 characters";
    }
    FastScratch scratch;
    // Three directory names of 90 characters with their separators add 273 characters, which
    // passes 260 however short the scratch path is.
    fs::path root = scratch.path();
    for (const char letter : {'a', 'b', 'c'})
        root /= std::string(90, letter);
    fs::create_directories(root);
    ReleaseFixture fixture(root, testing::standardRelease());
    // Guards the premise: with a shorter target the test would pass without exercising long paths
    // at all.
    ASSERT_GT(fixture.target.lexically_normal().native().size(), 260u);

    std::string details;
    const TransactionOutcome outcome = runTransaction(fixture.options(), &details);
    EXPECT_EQ(outcome.status, TransactionPhase::Committed) << details;
    EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");
}

// Gives the planning tests a context on a scratch folder. No source files are created, which works
// because planning looks at the target and takes the release from the inventory alone.
class PlanTransactionTest : public ::testing::Test {
  protected:
    TransactionContext context() const {
        TransactionContext context(realFileSystem());
        context.sourceDirectory = scratch.path() / "source";
        context.targetDirectory = scratch.path() / "target";
        context.transactionDirectory = scratch.path() / "transaction";
        return context;
    }
    // Every entry gets size 1 and a well-formed digest, as these tests only care about paths. The
    // expected journal order follows the list that validateSourceInventory returns.
    static SourceInventory inventoryOf(std::initializer_list<const wchar_t*> paths) {
        SourceInventory inventory;
        for (const wchar_t* path : paths)
            inventory.push_back({path, 1, std::string(64, 'c')});
        return validateSourceInventory(inventory);
    }
    FastScratch scratch;
};

TEST_F(PlanTransactionTest, RecordsOriginalsAndMissingDirectoriesDeepestFirst) {
    testing::writeTree(
        scratch.path() / "target",
        {{"Kestrovan.exe", "old"}, {"stale.txt", "stale"}, {"x/", testing::kDirectory}});
    // Two deletions and four release files give the six entries. "missing.txt" is not in the
    // target but must still be recorded, with no original.
    const TransactionJournal journal = planTransaction(
        context(), inventoryOf({L"a/b/c.txt", L"a/d.txt", L"x/y/z/w.txt", L"Kestrovan.exe"}),
        {L"missing.txt", L"stale.txt"});

    ASSERT_EQ(journal.entries.size(), 6u);
    EXPECT_EQ(journal.phase, TransactionPhase::Backup);
    // Planning only returns the journal; generation 0 shows that it has not been committed yet.
    EXPECT_EQ(journal.generation, 0u);
    EXPECT_EQ(journal.entries[0].path, fs::path("missing.txt"));
    EXPECT_EQ(journal.entries[0].kind, EntryKind::ManagedDeletion);
    EXPECT_FALSE(journal.entries[0].originalPresent);
    EXPECT_EQ(journal.entries[1].path, fs::path("stale.txt"));
    EXPECT_TRUE(journal.entries[1].originalPresent);
    EXPECT_EQ(journal.entries[1].originalSize, 5u);
    EXPECT_EQ(journal.entries[1].originalDigest, fnv1a64("stale"));
    EXPECT_EQ(journal.entries[5].path, fs::path("Kestrovan.exe"));
    EXPECT_EQ(journal.entries[5].kind, EntryKind::InstallFile);
    EXPECT_EQ(journal.entries[5].originalDigest, fnv1a64("old"));

    const std::vector<fs::path> directories = {"x/y/z", "a/b", "x/y", "a"};
    // a/b/c.txt needs a/b and a, a/d.txt adds nothing new, and x/y/z/w.txt needs x/y/z and x/y,
    // while x already exists. Sorted by depth that is three levels, then two, then one, so that
    // each directory can be removed before its parent.
    EXPECT_EQ(journal.directories, directories);
}

TEST_F(PlanTransactionTest, ListsEachMissingDirectoryOnceWhateverItsLetterCase) {
    fs::create_directories(scratch.path() / "target");
    // Neither A nor a exists in the target yet, so the disk cannot tell that they are one
    // directory; the planner has to compare the names without regard to case. The first spelling
    // met is kept.
    const TransactionJournal journal = planTransaction(
        context(), inventoryOf({L"A/x.txt", L"B/y.txt", L"a/z.txt", L"Kestrovan.exe"}), {});
    const std::vector<fs::path> directories = {"A", "B"};
    EXPECT_EQ(journal.directories, directories);
    // A journal listing one directory twice would not load again.
    const std::optional<TransactionJournal> reloaded = parseJournal(serializeJournal(journal));
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->directories, directories);
}

// An executable of the right name in a subfolder does not count; it has to be at the root of the
// release.
TEST_F(PlanTransactionTest, RefusesAReleaseWithoutTheExecutableAtItsRoot) {
    fs::create_directories(scratch.path() / "target");
    try {
        planTransaction(context(), inventoryOf({L"bin/Kestrovan.exe", L"readme.txt"}), {});
        FAIL() << "planned a release without its executable";
    } catch (const std::runtime_error& e) {
        // std::system_error also derives from std::runtime_error, so the exact text is compared to
        // tell this refusal from a failed status query.
        EXPECT_STREQ(e.what(), "Release is missing Kestrovan.exe");
    }
}

}  // namespace
}  // namespace kestrovan::updater
