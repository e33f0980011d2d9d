/*
 * Checks the update steps on real files in a scratch directory: digest verification, copying
 * through a temporary, permission bits, rollback and the clean-up after it. The file helpers are
 * called directly and judged by their failure text and by what is left on disk. Cases that need a
 * whole run start runTransaction with a hook that throws at a chosen entry: SimulatedCrash leaves
 * the disk as it stands for inspection, while a std::exception makes the engine roll back within
 * the same run. The clean-up cases share a fixture that supplies the directories; their journal is
 * loaded from disk or built by hand.
 */
#include "updater/engine/steps.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "updater/engine/engine_test_support.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/journal.h"
#include "updater/engine/rooted_directory.h"
#include "updater/engine/run.h"
#include "updater/engine/transaction_test_fixture.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::FastScratch;
using testing::readBytes;
using testing::writeBytes;

// Turns a failure into text that can be compared. Just std::exception is caught, so a
// SimulatedCrash thrown by the action would pass through to the caller.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Whether this platform keeps POSIX permission bits on files.
bool hasPermissionBits(const fs::path& probe) {
    // Sets mode 0640 and reads it back; a file system that knows no more than a read-only flag
    // cannot return that mixture. The probe keeps the new mode, so callers set the modes they test
    // after this call.
    fs::permissions(probe, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const fs::perms perms = fs::status(probe).permissions() & fs::perms::mask;
    return perms == (fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(VerifyFileDigestTest, AcceptsOnlyTheRecordedRegularFile) {
    FastScratch scratch;
    const fs::path file = scratch.path() / "file.txt";
    writeBytes(file, "content");
    fs::create_directory(scratch.path() / "dir");
    const std::uint64_t digest = fnv1a64("content");
    // "content" has seven characters, hence size 7. The size case keeps the right digest and the
    // digest case the right size, so neither check can stand in for the other.
    struct Case {
        const char* name;
        fs::path path;
        std::uint64_t size;
        std::uint64_t digest;
        bool passes;
    } cases[] = {
        {"the recorded file", file, 7, digest, true},
        {"another size", file, 8, digest, false},
        {"another digest", file, 7, digest + 1, false},
        {"a missing file", scratch.path() / "missing.txt", 7, digest, false},
        {"a directory", scratch.path() / "dir", 0, fnv1a64(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string failure = failureOf([&] {
            verifyFileDigest(realFileSystem(), c.path, c.size, c.digest, "Baseline backup");
        });
        // Comparing the full message pins the label and the path, and requires a missing file to
        // fail with the same wording as a wrong one.
        EXPECT_EQ(failure,
                  c.passes ? "" : "Baseline backup failed verification: " + displayPath(c.path));
    }
}

TEST(CopyViaTemporaryTest, ReplacesTheDestinationThroughAFreshTemporary) {
    FastScratch scratch;
    const fs::path from = scratch.path() / "from.bin";
    const fs::path to = scratch.path() / "new/dir/to.bin";
    const fs::path temporary = scratch.path() / "new/dir/to.bin.kestrovan-update-new";
    // The length is given because the literal holds a NUL: 6 + 1 + 7 + 2 = 16 bytes, where the
    // constructor without a length would stop after "binary". The CR LF pair would reveal a copy
    // made in text mode.
    const std::string bytes("binary\0content\r\n", 16);
    writeBytes(from, bytes);
    // Longer than the 16 bytes to be copied, so a temporary that was overwritten without being
    // truncated or recreated would leave a visible tail.
    writeBytes(temporary, "stale temporary from an interrupted run, longer than the source");

    copyViaTemporary(realFileSystem(), from, to, temporary);
    EXPECT_EQ(readBytes(to), bytes);
    EXPECT_FALSE(fs::exists(temporary));

    // Now the destination exists and is longer than the new content (16 bytes against 6), which
    // covers replacing rather than creating it.
    writeBytes(from, "second");
    copyViaTemporary(realFileSystem(), from, to, temporary);
    EXPECT_EQ(readBytes(to), "second");
}

// A source longer or shorter than planned (an original that grew, or a sparse
// one reporting a size it was not planned with) fails the copy, and the copy
// never holds more than the planned bytes.
TEST(CopyViaTemporaryTest, CopiesExactlyThePlannedSize) {
    FastScratch scratch;
    const fs::path from = scratch.path() / "from.bin";
    const fs::path to = scratch.path() / "to.bin";
    const fs::path temporary = scratch.path() / "to.bin.kestrovan-update-new";
    const std::string bytes(200000, 'x');
    writeBytes(from, bytes);
    // With a source of 200000 bytes, 70000 stands for an original that grew and 200001 for one
    // that is a single byte short.
    for (const std::uint64_t planned : {std::uint64_t{70000}, std::uint64_t{200001}}) {
        SCOPED_TRACE(planned);
        EXPECT_NE(failureOf([&] {
                      copyViaTemporary(realFileSystem(), from, to, temporary, planned);
                  }).find("Could not copy backup or restore temporary"),
                  std::string::npos);
        // The move over the destination comes after a complete copy, so a failed copy must not
        // make the destination appear.
        EXPECT_FALSE(fs::exists(to));
        // A failed copy may or may not leave its temporary behind. If it is gone, file_size sets
        // the error code and the check passes; if it is there, it must not exceed the planned
        // size.
        std::error_code ec;
        const std::uintmax_t copied = fs::file_size(temporary, ec);
        EXPECT_TRUE(ec || copied <= planned) << copied;
    }
    copyViaTemporary(realFileSystem(), from, to, temporary, bytes.size());
    EXPECT_EQ(readBytes(to), bytes);
}

#ifndef _WIN32
// What the engine makes for itself is private, and the installation's new
// directories public, whatever umask the updater was started with.
TEST(CreatedModesTest, ExplicitWhateverTheUmask) {
    FastScratch scratch;
    testing::ReleaseFixture fixture(scratch.path(), testing::standardRelease());
    // A umask of 0 masks nothing, so a mode left to the system's default would show up as too
    // wide. The umask belongs to the whole process, so it is put back right after the run, before
    // the checks.
    const mode_t previous = ::umask(0);
    // Crashing once entry 6 is applied, before its progress is committed, leaves the backups, the
    // journal slots and the newly created directories in place to be inspected.
    const StepHook stopAfterLast = [](std::int32_t point, std::uint64_t index) {
        if (static_cast<StepPoint>(point) == StepPoint::AfterApply && index == 6)
            throw SimulatedCrash();
    };
    EXPECT_THROW(runTransaction(fixture.options(RecoveryPolicy::RollForward, stopAfterLast)),
                 SimulatedCrash);
    ::umask(previous);
    auto modeOf = [](const fs::path& path) {
        return fs::symlink_status(path).permissions() & fs::perms::mask;
    };
    // In octal the expected modes are 0700 for private directories, 0600 for private files and
    // 0755 for public directories.
    const fs::perms privateDirectory = fs::perms::owner_all;
    const fs::perms privateFile = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms publicDirectory = fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec;
    EXPECT_EQ(modeOf(fixture.transactionDirectory()), privateDirectory);
    EXPECT_EQ(modeOf(fixture.transactionDirectory() / "backup"), privateDirectory);
    EXPECT_EQ(modeOf(fixture.transactionDirectory() / "backup/data"), privateDirectory);
    for (const char* slot : {"journal.0", "journal.1"})
        EXPECT_EQ(modeOf(fixture.transactionDirectory() / slot), privateFile) << slot;
    // The parents are listed too, because a nested path creates several directories and each must
    // get the explicit mode.
    for (const char* directory : {"plugins", "plugins/extra", "plugins/extra/deep"})
        EXPECT_EQ(modeOf(fixture.target / directory), publicDirectory) << directory;
}
#endif

TEST(CopyViaTemporaryTest, KeepsPermissionBitsOfTheCopiedFile) {
    FastScratch scratch;
    const fs::path from = scratch.path() / "program";
    writeBytes(from, "#!/bin/sh\n");
    if (!hasPermissionBits(from))
        GTEST_SKIP() << "this platform has no POSIX permission bits";
    // Mode 0750 has no write bit for the group or others, so the copy has nothing to strip and
    // must match exactly. The destination starts as 0600 to show that its own old mode is not
    // kept.
    const fs::perms executable =
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    fs::permissions(from, executable);
    const fs::path to = scratch.path() / "copy/program";
    writeBytes(to, "older");
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);

    copyViaTemporary(realFileSystem(), from, to,
                     scratch.path() / "copy/program.kestrovan-update-new");
    EXPECT_EQ(fs::status(to).permissions() & fs::perms::mask, executable);
}

TEST(RollBackTest, RestoresPermissionBitsOfTheBaseline) {
    FastScratch scratch;
    testing::ReleaseFixture fixture(scratch.path(), testing::standardRelease());
    if (!hasPermissionBits(fixture.target / "notes.txt")) {
        GTEST_SKIP() << "this platform has no POSIX permission bits";
    }
    const fs::perms executable = fs::perms::owner_all | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read |
                                 fs::perms::others_exec;
    const fs::perms privateFile = fs::perms::owner_read | fs::perms::owner_write;
    // These modes must be set before the run, since the backup is what carries them to the
    // rollback. The release's executable gets 0600, so restoring the content without the mode
    // would be noticed.
    fs::permissions(fixture.target / "Kestrovan.exe", executable);
    fs::permissions(fixture.target / "data/config.txt", privateFile);
    fs::permissions(fixture.source / "Kestrovan.exe",
                    fs::perms::owner_read | fs::perms::owner_write);

    // A std::runtime_error, unlike SimulatedCrash, is handled by the engine, which rolls back
    // before runTransaction returns.
    const StepHook failLast = [](std::int32_t point, std::uint64_t index) {
        if (static_cast<StepPoint>(point) == StepPoint::AfterApply && index == 6) {
            throw std::runtime_error("stop");
        }
    };
    const TransactionOutcome outcome =
        runTransaction(fixture.options(RecoveryPolicy::RollForward, failLast));
    ASSERT_EQ(outcome.status, TransactionPhase::RolledBack) << outcome.error;
    EXPECT_EQ(testing::treeDifference(fixture.baseline, fixture.targetTree()), "");
    EXPECT_EQ(fs::status(fixture.target / "Kestrovan.exe").permissions() & fs::perms::mask,
              executable);
    EXPECT_EQ(fs::status(fixture.target / "data/config.txt").permissions() & fs::perms::mask,
              privateFile);
}

class CleanUpAfterRollbackTest : public ::testing::Test {
  protected:
    // Leaves the inventory and the deletion list empty: the entries come from the journal, and
    // those handed to applyRelease here are managed deletions, which need no release digest.
    TransactionContext context() const {
        TransactionContext context(realFileSystem());
        context.sourceDirectory = fixture.source;
        context.targetDirectory = fixture.target;
        context.transactionDirectory = fixture.transactionDirectory();
        return context;
    }
    // Must be declared before the fixture, whose initializer uses its path.
    FastScratch scratch;
    testing::ReleaseFixture fixture{scratch.path(), testing::standardRelease()};
};

TEST_F(CleanUpAfterRollbackTest, RemovesTemporariesAndEmptyCreatedDirectoriesOnly) {
    // Stops the run in the middle of applying, so the journal on disk is still in Apply and the
    // first clean-up below has to refuse.
    const StepHook stopAfterNewFile = [this](std::int32_t point, std::uint64_t index) {
        if (static_cast<StepPoint>(point) == StepPoint::AfterApply && index == 4) {
            throw SimulatedCrash();
        }
    };
    EXPECT_THROW(runTransaction(fixture.options(RecoveryPolicy::RollForward, stopAfterNewFile)),
                 SimulatedCrash);
    TransactionJournal journal;
    ASSERT_EQ(loadJournal(realFileSystem(), fixture.transactionDirectory(), journal),
              JournalLoadStatus::Loaded);

    // Starts with a text of its own so that a message left untouched by the call would be noticed.
    std::string message = "stale";
    EXPECT_FALSE(cleanUpAfterRollback(context(), &message));
    EXPECT_EQ(message, "Cleanup requires a completed rollback");

    // Drives the rollback by hand on the loaded journal, in the order the steps need:
    // beginRollback commits the Rollback phase, then rollBack restores the entries and ends in
    // RolledBack.
    beginRollback(context(), journal, "test");
    rollBack(context(), journal);
    // One leftover lies beside a file of the baseline, the other in a directory that the release
    // introduced; both have to go.
    writeBytes(fixture.target / "data/config.txt.kestrovan-update-new", "leftover");
    writeBytes(fixture.target / "plugins/extra/readme.txt.kestrovan-update-new", "leftover");
    writeBytes(fixture.target / "plugins/extra/deep/user.txt", "put there by the user");

    EXPECT_TRUE(cleanUpAfterRollback(context(), &message));
    EXPECT_EQ(message, "");
    // plugins/extra/deep keeps the user's file, and so do its parents.
    testing::Tree expected = fixture.baseline;
    expected["plugins/"] = testing::kDirectory;
    expected["plugins/extra/"] = testing::kDirectory;
    expected["plugins/extra/deep/"] = testing::kDirectory;
    expected["plugins/extra/deep/user.txt"] = "put there by the user";
    EXPECT_EQ(testing::treeDifference(expected, fixture.targetTree()), "");

    // With the user's file gone the directories are empty, so a second clean-up removes them. This
    // also shows that the call can be repeated after it has succeeded.
    fs::remove(fixture.target / "plugins/extra/deep/user.txt");
    EXPECT_TRUE(cleanUpAfterRollback(context(), &message));
    EXPECT_EQ(testing::treeDifference(fixture.baseline, fixture.targetTree()), "");
}

TEST_F(CleanUpAfterRollbackTest, RefusesAnUntrustworthyTransactionDirectory) {
    // With one slot unreadable and the other absent nothing proves that a rollback was completed,
    // so the clean-up has to report this through its result instead of deleting.
    writeBytes(fixture.transactionDirectory() / "journal.0", "not a journal");
    std::string message;
    EXPECT_FALSE(cleanUpAfterRollback(context(), &message));
    EXPECT_EQ(message,
              "Transaction artifacts exist, but both journal slots are missing or corrupt");
}

TEST_F(CleanUpAfterRollbackTest, StepsRefuseEntriesThatLeaveTheTarget) {
    // Building the journal by hand bypasses planning, so the refusal has to come from the apply
    // step itself.
    TransactionJournal journal;
    journal.phase = TransactionPhase::Apply;
    journal.target = fixture.target;
    JournalEntry entry;
    entry.kind = EntryKind::ManagedDeletion;
    entry.path = "../notes.txt";
    journal.entries.push_back(entry);
    writeBytes(scratch.path() / "notes.txt", "outside the target");

    EXPECT_EQ(failureOf([&] { applyRelease(context(), journal); }), "Unsafe update target path");
    EXPECT_EQ(readBytes(scratch.path() / "notes.txt"), "outside the target");
}

TEST_F(CleanUpAfterRollbackTest, StepsRefuseEntriesThatLeadThroughALinkOutOfTheTarget) {
    TransactionJournal journal;
    journal.phase = TransactionPhase::Apply;
    journal.target = fixture.target;
    JournalEntry entry;
    entry.kind = EntryKind::ManagedDeletion;
    journal.entries.push_back(entry);

    std::error_code ec;
    fs::create_directory_symlink(scratch.path() / "source", fixture.target / "link", ec);
    if (ec)
        GTEST_SKIP() << "cannot create a directory link here: " << ec.message();
    // Contains no "..", so it passes the lexical check that stops the previous case. The entry
    // gets its path here because the link may not be creatable, in which case the test is skipped.
    journal.entries[0].path = "link/Kestrovan.exe";
    // The path is judged lexically and walked without following a link: the
    // walk refuses the link where the removal would pass through it.
    EXPECT_EQ(failureOf([&] { applyRelease(context(), journal); }), linkRefusedError().message());
    // The file behind the link must survive: a removal that followed the link would have deleted
    // it from the release directory.
    EXPECT_TRUE(fs::exists(fixture.source / "Kestrovan.exe"));
}

}  // namespace
}  // namespace kestrovan::updater
