/*
 * Checks what the installation step does after each engine result: which files it publishes or
 * deletes, what it tells the user, whether it restarts the application and which code it returns.
 * Most tests put a scripted engine, a recording starter and recording message boxes around the
 * real file system in a scratch directory, so one install() call runs the real step against chosen
 * outcomes. Others call the manifest copy and the system starter directly. The last test drives
 * the whole updater with the real engine and swaps a directory for a link in the middle of the
 * run.
 */
#include "updater/installation.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_test_support.h"
#include "updater/engine/file_system.h"
#include "updater/log.h"
#include "updater/process_wait.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

// The defaulted comparison lets a test compare the whole list of messages at once, so a wrong
// icon, an extra message or a changed order fails as surely as a wrong text.
struct ShownMessage {
    std::wstring caption, text;
    MessageIcon icon;
    bool operator==(const ShownMessage&) const = default;
};

// Dialogs are kept one by one in the order shown, while printed text is joined into one string. An
// empty `shown` therefore says nothing about `printed`.
class RecordingMessageBoxes : public MessageBoxes {
  public:
    std::vector<ShownMessage> shown;
    void show(const std::wstring& caption, const std::wstring& text, MessageIcon icon) override {
        shown.push_back({caption, text, icon});
    }
    std::wstring printed;
    void print(const std::wstring& text) override { printed += text; }
};

// Returns scripted results and records what it was given.
class ScriptedEngine : public TransactionEngine {
  public:
    TransactionOutcome outcome;
    std::string details;
    FinalizeResult finalizeResult = FinalizeResult::Finalized;
    int runs = 0, finalizations = 0;
    // Copies, because the originals are locals of the step that are gone when install() returns.
    // The file system inside them is a reference, so its address can still be compared with the
    // fixture's.
    std::optional<TransactionOptions> options;
    std::optional<FinalizeRequest> finalizeRequest;

    TransactionOutcome run(const TransactionOptions& given, std::string& out) override {
        ++runs;
        // emplace builds a fresh copy instead of assigning, which a structure with a reference
        // member does not allow. confirm() fills the same field, so the counters tell which call
        // supplied it.
        options.emplace(given);
        out = details;
        return outcome;
    }
    FinalizeResult finalize(const FinalizeRequest& request, std::string& message) override {
        ++finalizations;
        finalizeRequest.emplace(request);
        // The step must drop this text and show its own fixed warning. If it leaked into a dialog,
        // the exact comparisons of the shown messages would fail.
        message = "not shown";
        return finalizeResult;
    }
    TransactionOutcome confirmed;  // Committed unless a test says otherwise
    std::string confirmDetails;
    // Counted apart from `runs`, so that a test can prove the transaction was confirmed and not
    // run a second time.
    int confirmations = 0;
    TransactionOutcome confirm(const TransactionOptions& given, std::string& out) override {
        ++confirmations;
        options.emplace(given);
        out = confirmDetails;
        return confirmed;
    }
};

class RecordingStarter : public ApplicationStarter {
  public:
    bool result = true;
    std::vector<std::pair<std::wstring, std::wstring>> started;
    bool start(const std::wstring& program, const std::wstring& workingDirectory) override {
        // Recorded before the result is decided, so a start scripted to fail still counts as an
        // attempt.
        started.emplace_back(program, workingDirectory);
        // Follows the contract of lastFailure(): empty after a start that succeeded, the reason
        // after one that failed.
        failure = result ? "" : "execv: Permission denied (errno 13)";
        return result;
    }
    const std::string& lastFailure() const override { return failure; }
    std::string failure;
};

// The expected texts are written out here and not taken from transactionFailureText, so a change
// of wording in the step has to be repeated here to pass.
const std::wstring kRestored = L"The update failed. The original installation was restored.";
const std::wstring kIncompleteRollback =
    L"The update failed and rollback is incomplete. Retry the update before using the "
    L"application.";
const std::wstring kCorrupt =
    L"The update transaction state is corrupt. No cleanup was attempted; the protected update "
    L"workspace was preserved.";
const std::wstring kCleanupIncomplete =
    L"The files were installed, but update cleanup could not be completed. The application will "
    L"recognize the completed transaction on startup and clean it up later.";
const std::wstring kNotRestarted =
    L"The update was installed, but the application could not be restarted.";

// Starts each test from the ordinary case: the pending marker exists, the completed marker has not
// been made, and the engine reports Committed. A test then changes only the part it is about.
class InstallationTest : public ::testing::Test {
  protected:
    InstallationTest() : layout_(scratch_.path()) {
        request_.source = layout_.source.wstring();
        request_.target = layout_.target.wstring();
        request_.workspace = layout_.workspace.wstring();
        request_.stateFile = (layout_.workspace / "pending.json").wstring();
        request_.completedFile = (layout_.workspace / "completed.json").wstring();
        request_.installedManifestFile =
            (layout_.stateDirectory / "installed-manifest.json").wstring();
        request_.restart = L"Kestrovan.exe";
        request_.updateId = layout_.id;
        request_.installKey = layout_.key;
        // The scripted engine only records this inventory, so the 64 repeated characters need not
        // match any file.
        request_.sourceInventory = {{L"Kestrovan.exe", 3, std::string(64, 'a')}};
        request_.managedDeletions = {L"old.dll"};
        // Serves twice: its presence without a completed marker sends the step to run() and not
        // confirm(), and its content is what must turn up in the installed manifest.
        testing::writeFile(layout_.workspace / "pending.json", "{\"pending\":1}");
        testing::writeFile(launched(), "l");
        testing::writeFile(archive(), "a");
        setLogFile((layout_.target / "log.txt").wstring());
        // Both entry points succeed by default. Without the second line, a test with handed-over
        // markers would get a default outcome and stop before the clean-up.
        engine_.outcome.status = TransactionPhase::Committed;
        engine_.confirmed.status = TransactionPhase::Committed;
    }
    // The log path is set through a free function and outlives the fixture, so it is reset here to
    // keep later tests from logging into this scratch directory.
    ~InstallationTest() override { setLogFile(L""); }

    // Builds a new step for each call, so whatever carries over between two calls lives in the
    // fixture: the files, the counters and the recorded starts and messages. Tests that call it
    // twice must clear or index these themselves.
    int install() {
        Reporter reporter(messages_);
        TransactionInstallationStep step(engine_, starter_);
        return step.install(request_, reporter, *files_);
    }
    fs::path launched() const { return layout_.workspace / "launched.json"; }
    fs::path archive() const { return layout_.workspace / "archive.zip"; }
    fs::path manifest() const { return layout_.stateDirectory / "installed-manifest.json"; }
    std::string log() const { return testing::readFile(layout_.target / "log.txt"); }

    // Must stay declared before layout_, which the constructor builds from its path; members are
    // initialised in the order of declaration.
    testing::ScratchDirectory scratch_;
    testing::UpdateLayout layout_;
    UpdateRequest request_;
    RecordingMessageBoxes messages_;
    ScriptedEngine engine_;
    RecordingStarter starter_;
    // One instance for the whole test, so that its address can show that the engine received this
    // very file system and not another one.
    const std::unique_ptr<FileSystem> files_ = makeRealFileSystem();
};

TEST_F(InstallationTest, CommittedInstallationHandsOverCleansUpAndRestarts) {
    EXPECT_EQ(install(), 0);

    // The engine acts through the run's file system, the one that holds its directories.
    ASSERT_TRUE(engine_.options.has_value());
    EXPECT_EQ(&engine_.options->fileSystem, files_.get());
    EXPECT_EQ(engine_.options->sourceDirectory, layout_.source);
    EXPECT_EQ(engine_.options->targetDirectory, layout_.target);
    EXPECT_EQ(engine_.options->transactionDirectory, layout_.workspace / "transaction");
    EXPECT_TRUE(sameSourceInventory(engine_.options->inventory, request_.sourceInventory));
    EXPECT_EQ(engine_.options->managedDeletions, request_.managedDeletions);
    EXPECT_EQ(engine_.options->recoveryPolicy, RecoveryPolicy::RollForward);
    // The hook must stay unset in a real run; the same goes for beforeCommitHook in the
    // finalisation request below.
    EXPECT_FALSE(engine_.options->stepHook);

    // The manifest is a copy of the pending marker, made before finalize() is called. The scripted
    // finalize() moves no markers, so pending.json also stays in place for tests that install
    // twice.
    EXPECT_EQ(testing::readFile(manifest()), "{\"pending\":1}");
    EXPECT_FALSE(fs::exists(manifest().string() + ".tmp"));
    // Fatal on failure, because the next lines dereference finalizeRequest, which is set only by a
    // finalize() call.
    ASSERT_EQ(engine_.finalizations, 1);
    EXPECT_EQ(&engine_.finalizeRequest->fileSystem, files_.get());
    EXPECT_EQ(engine_.finalizeRequest->transactionDirectory, layout_.workspace / "transaction");
    EXPECT_EQ(engine_.finalizeRequest->pendingMarker, layout_.workspace / "pending.json");
    EXPECT_EQ(engine_.finalizeRequest->completedMarker, layout_.workspace / "completed.json");
    EXPECT_FALSE(engine_.finalizeRequest->beforeCommitHook);

    EXPECT_FALSE(fs::exists(launched()));
    EXPECT_FALSE(fs::exists(archive()));
    ASSERT_EQ(starter_.started.size(), 1u);
    // Compared as paths and not as strings, so the kind of separator used when the name was joined
    // to the target does not matter.
    EXPECT_EQ(fs::path(starter_.started[0].first), layout_.target / "Kestrovan.exe");
    EXPECT_EQ(starter_.started[0].second, request_.target);
    EXPECT_TRUE(messages_.shown.empty());
    // A run without a warning or an error leaves no log file at all, not even an empty one.
    EXPECT_FALSE(fs::exists(layout_.target / "log.txt"));
}

TEST_F(InstallationTest, FailedTransactionsAreReportedByStatus) {
    struct Case {
        TransactionPhase status;
        std::string details;
        std::wstring text;
        bool launchedDeleted;
    };
    // Only None keeps launched.json: the step deletes it for any other status when the markers
    // were not handed over. Backup, Apply and RolledBack share the default text with None, while
    // Rollback and Corrupt have their own. The rows without details check that no "Details:" part
    // is appended.
    const Case cases[] = {
        {TransactionPhase::None, "Release is missing Kestrovan.exe",
         kRestored + L"\n\nDetails: Release is missing Kestrovan.exe", false},
        {TransactionPhase::Backup, "", kRestored, true},
        {TransactionPhase::Apply, "disk full", kRestored + L"\n\nDetails: disk full", true},
        {TransactionPhase::RolledBack, "Size mismatch: a\r\nb",
         kRestored + L"\n\nDetails: Size mismatch: a\r\nb", true},
        {TransactionPhase::Rollback, "M; rollback incomplete: M2",
         kIncompleteRollback + L"\n\nDetails: M; rollback incomplete: M2", true},
        {TransactionPhase::Corrupt, "", kCorrupt, true},
        {TransactionPhase::Corrupt, "Transaction belongs to a different installation target",
         kCorrupt + L"\n\nDetails: Transaction belongs to a different installation target", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // Written again for each case, since the case before may have deleted it and the
        // expectation about its deletion would then prove nothing.
        testing::writeFile(launched(), "l");
        messages_.shown.clear();
        engine_.outcome.status = c.status;
        engine_.details = c.details;
        // Removed so that the log holds the line of this case alone; the check for a single line
        // break depends on it.
        fs::remove(layout_.target / "log.txt");

        EXPECT_EQ(install(), 5);
        ASSERT_EQ(messages_.shown.size(), 1u);
        EXPECT_EQ(messages_.shown[0],
                  (ShownMessage{L"Could not install update", c.text, MessageIcon::Error}));
        EXPECT_EQ(fs::exists(launched()), !c.launchedDeleted);
        // From here on the checks show that the step returned right after the error: no archive
        // removed, no manifest published, no finalisation and no restart. The counters are never
        // reset, so they cover the earlier cases too.
        EXPECT_TRUE(fs::exists(archive()));
        EXPECT_FALSE(fs::exists(manifest()));
        EXPECT_EQ(engine_.finalizations, 0);
        EXPECT_TRUE(starter_.started.empty());
        // One log line, with the line breaks escaped.
        const std::string line = log();
        // The first line break must be the last character, so the breaks in the message cannot
        // have been written raw. For an empty log both sides would be the same huge value and
        // match, which is why the next line also looks for the text.
        EXPECT_EQ(line.find("\n"), line.size() - 1);
        EXPECT_NE(line.find("] [ERROR] [Updater] The update"), std::string::npos);
    }
}

TEST_F(InstallationTest, IncompleteCleanupWarnsRestartsAndExits7) {
    struct Case {
        const char* name;
        bool manifestCopyFails;
        FinalizeResult finalizeResult;
        int finalizations;
    };
    // In the first row the finalisation result is never used: without a published manifest the
    // step skips finalize(), so the pending marker is not handed over, and the count stays 0. In
    // the second row the copy works and finalize() is called once.
    const Case cases[] = {
        {"manifest copy fails", true, FinalizeResult::Finalized, 0},
        {"finalisation fails", false, FinalizeResult::FinalizeFailed, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages_.shown.clear();
        starter_.started.clear();
        engine_.finalizations = 0;
        engine_.finalizeResult = c.finalizeResult;
        // A directory in the manifest's place cannot be replaced by a file.
        if (c.manifestCopyFails)
            fs::create_directories(manifest());
        else
            fs::remove_all(manifest());

        // The restart succeeded, so only the unfinished clean-up shapes the code. A failed restart
        // would have taken precedence with 6.
        EXPECT_EQ(install(), 7);
        EXPECT_EQ(engine_.finalizations, c.finalizations);
        EXPECT_EQ(messages_.shown,
                  (std::vector<ShownMessage>{
                      {L"Update installed", kCleanupIncomplete, MessageIcon::Warning}}));
        // The archive goes only after a complete clean-up, whereas launched.json is deleted as
        // soon as the transaction has committed.
        EXPECT_TRUE(fs::exists(archive()));
        EXPECT_FALSE(fs::exists(launched()));
        EXPECT_EQ(starter_.started.size(), 1u);
        // When the move onto the directory fails, the copy already exists under the temporary name
        // and has to be removed again.
        EXPECT_FALSE(fs::exists(manifest().string() + ".tmp"));
        EXPECT_NE(log().find("] [WARNING] [Updater] The files were installed"), std::string::npos);
    }
}

// The step treats a finalisation that was already done like one done now, so the archive is
// removed and no warning appears.
TEST_F(InstallationTest, AlreadyFinalizedCountsAsComplete) {
    engine_.finalizeResult = FinalizeResult::AlreadyFinalized;
    EXPECT_EQ(install(), 0);
    EXPECT_TRUE(messages_.shown.empty());
    EXPECT_FALSE(fs::exists(archive()));
}

// The second line names the program and the system's reason; the log keeps both.
TEST_F(InstallationTest, RestartThatFailsExits6AfterAnyWarning) {
    starter_.result = false;
    // The reason after the first line is the program's path and the starter's own words. The step
    // gets there only if its trust check accepted the program, since otherwise start() is not
    // called.
    const std::wstring failure = kNotRestarted + L"\n" +
                                 (layout_.target / "Kestrovan.exe").wstring() +
                                 L": execv: Permission denied (errno 13)";
    EXPECT_EQ(install(), 6);
    EXPECT_EQ(
        messages_.shown,
        (std::vector<ShownMessage>{{L"Could not install update", failure, MessageIcon::Error}}));
    EXPECT_NE(log().find("Kestrovan.exe: execv: Permission denied (errno 13)"), std::string::npos)
        << log();

    messages_.shown.clear();
    // Now both the clean-up and the restart fail. The warning comes first because the clean-up
    // precedes the restart, and the exit code is 6 because the failed restart returns before 7 is
    // considered.
    engine_.finalizeResult = FinalizeResult::FinalizeFailed;
    EXPECT_EQ(install(), 6);
    EXPECT_EQ(messages_.shown, (std::vector<ShownMessage>{
                                   {L"Update installed", kCleanupIncomplete, MessageIcon::Warning},
                                   {L"Could not install update", failure, MessageIcon::Error}}));
}

TEST_F(InstallationTest, AbsoluteRestartPathIsUsedUnchanged) {
    const std::wstring elsewhere = (scratch_.path() / "bin" / "app.exe").wstring();
    request_.restart = elsewhere;
    EXPECT_EQ(install(), 0);
    ASSERT_EQ(starter_.started.size(), 1u);
    EXPECT_EQ(starter_.started[0].first, elsewhere);

    // A relative path is joined to the target. The starter's list was not cleared, so this second
    // start is at index 1, and both sides are normalised because the separators may be mixed.
    request_.restart = L"sub/App.exe";
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(fs::path(starter_.started[1].first).lexically_normal(),
              (layout_.target / "sub" / "App.exe").lexically_normal());
}

// A run that was killed after the pending marker had become the completed
// marker: the transaction is not run again, only the clean-up is finished.
TEST_F(InstallationTest, HandedOverMarkersOnlyFinishTheCleanUp) {
    // This rename alone creates the handed-over state: no pending marker, but a completed one.
    fs::rename(layout_.workspace / "pending.json", layout_.workspace / "completed.json");
    // Stands for the manifest the interrupted run had published. The step must not publish again,
    // because its source, the pending marker, no longer exists.
    testing::writeFile(manifest(), "{\"pending\":1}");
    engine_.finalizeResult = FinalizeResult::AlreadyFinalized;
    EXPECT_EQ(install(), 0);
    EXPECT_EQ(engine_.runs, 0);
    EXPECT_EQ(engine_.confirmations, 1);
    // These options came through confirm(), which is given the same directories as run() would be.
    EXPECT_EQ(engine_.options->transactionDirectory, layout_.workspace / "transaction");
    EXPECT_EQ(engine_.finalizations, 1);
    EXPECT_EQ(testing::readFile(manifest()), "{\"pending\":1}");
    EXPECT_FALSE(fs::exists(launched()));
    EXPECT_FALSE(fs::exists(archive()));
    EXPECT_EQ(starter_.started.size(), 1u);
}

// Handed-over markers whose installation the engine does not confirm (a
// journal short of Committed, or a target that is not the release): the
// failure is reported and nothing at all is touched.
TEST_F(InstallationTest, HandedOverMarkersWithoutTheInstallationChangeNothing) {
    fs::rename(layout_.workspace / "pending.json", layout_.workspace / "completed.json");
    // With a pending marker, Corrupt deletes launched.json, as the table of failed transactions
    // shows. With handed-over markers the step deletes it only for Committed, so here it must
    // survive.
    engine_.confirmed.status = TransactionPhase::Corrupt;
    engine_.confirmDetails = "Update payload is not durably installed";
    EXPECT_EQ(install(), 5);
    EXPECT_EQ(engine_.runs, 0);
    EXPECT_EQ(engine_.finalizations, 0);
    ASSERT_EQ(messages_.shown.size(), 1u);
    EXPECT_EQ(messages_.shown[0].text,
              kCorrupt + L"\n\nDetails: Update payload is not durably installed");
    EXPECT_TRUE(fs::exists(launched()));
    EXPECT_TRUE(fs::exists(archive()));
    EXPECT_TRUE(fs::exists(layout_.workspace / "completed.json"));
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_TRUE(starter_.started.empty());
}

TEST(PublishInstalledManifestTest, ReplacesTheDestinationOrLeavesIt) {
    testing::ScratchDirectory scratch;
    const fs::path source = scratch.path() / "pending.json";
    const fs::path destination = scratch.path() / "installed-manifest.json";
    // Filled with i * 7 cut to a byte, which passes through all 256 values: 36 gives 252 and 37
    // gives 259, stored as 3. Zero bytes and line breaks are thus included, and a copy that
    // stopped at or translated them would be noticed.
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    testing::writeFile(source, content);
    testing::writeFile(destination, "old manifest");
    // The temporary is created exclusively, so a leftover under its name would make the copy fail
    // if it were not removed first.
    testing::writeFile(destination.string() + ".tmp", "leftover");

    EXPECT_TRUE(
        publishInstalledManifest(realFileSystem(), source.wstring(), destination.wstring()));
    EXPECT_EQ(testing::readFile(destination), content);
    // The source must be copied and not moved, as finalize() still needs the pending marker
    // afterwards.
    EXPECT_EQ(testing::readFile(source), content);
    EXPECT_FALSE(fs::exists(destination.string() + ".tmp"));

    // A missing source fails in the copy, before anything is moved, so the destination keeps the
    // content of the successful call above.
    EXPECT_FALSE(publishInstalledManifest(realFileSystem(), (scratch.path() / "missing").wstring(),
                                          destination.wstring()));
    EXPECT_EQ(testing::readFile(destination), content);
    EXPECT_FALSE(fs::exists(destination.string() + ".tmp"));

    // Into a directory that does not exist.
    EXPECT_FALSE(publishInstalledManifest(realFileSystem(), source.wstring(),
                                          (scratch.path() / "no" / "manifest").wstring()));
}

// The helper program leaves restart-record.txt in its working directory, holding the path of that
// directory, as the test below relies on.
fs::path restartRecorder() {
    return testing::hostPath(KESTROVAN_RESTART_RECORDER);
}

TEST(SystemApplicationStarterTest, StartsTheProgramInTheWorkingDirectory) {
    testing::ScratchDirectory scratch;
    // The space in the name checks that the path reaches the program whole and is not split into
    // words.
    const fs::path directory = scratch.path() / "work dir";
    fs::create_directories(directory);
    SystemApplicationStarter starter;
    ASSERT_TRUE(starter.start(restartRecorder().wstring(), directory.wstring()))
        << starter.lastFailure();
    EXPECT_EQ(starter.lastFailure(), "");
    // start() does not wait for the program, so its record may appear only some time after the
    // call has returned.
    const std::optional<std::string> record =
        testing::waitForFile(directory / "restart-record.txt");
    ASSERT_TRUE(record) << "the started program left no record";
    // Asks whether both paths lead to the same directory, since the program may spell it
    // differently from the test, for instance when a link is part of the path.
    EXPECT_TRUE(fs::equivalent(fs::path(*record), directory)) << *record;
}

TEST(SystemApplicationStarterTest, ProgramsThatCannotStartAreReported) {
    testing::ScratchDirectory scratch;
    SystemApplicationStarter starter;
    // The working directory exists, so on POSIX the child gets past chdir and fails in execv, and
    // its report comes back through the pipe.
    EXPECT_FALSE(
        starter.start((scratch.path() / "missing.exe").wstring(), scratch.path().wstring()));
    // The reason names the system's error: 2 is ERROR_FILE_NOT_FOUND on
    // Windows and ENOENT on POSIX.
    EXPECT_NE(starter.lastFailure().find(std::system_category().message(2)), std::string::npos)
        << starter.lastFailure();
}

// The real engine, with a directory of the update state swapped for a host
// link at the moment named.
class SwappingEngine : public TransactionEngine {
  public:
    // Each case sets one of the two; an empty function means no swap at that moment.
    std::function<void()> afterRun, beforeFinalize;
    TransactionOutcome run(const TransactionOptions& options, std::string& details) override {
        // The outcome is fixed before the swap, so the step goes on as after any committed
        // transaction and meets the link only in its later file work.
        const TransactionOutcome outcome = real.run(options, details);
        if (afterRun)
            afterRun();
        return outcome;
    }
    FinalizeResult finalize(const FinalizeRequest& request, std::string& message) override {
        if (beforeFinalize)
            beforeFinalize();
        return real.finalize(request, message);
    }
    TransactionOutcome confirm(const TransactionOptions& options, std::string& details) override {
        return real.confirm(options, details);
    }
    SystemTransactionEngine real;
};

// The workspace or the whole state directory swapped for a link to another
// installation's state once the run has taken them: after the transaction
// (next come the workspace files, the installed manifest and the markers) or
// just before the markers are handed over. Everything is reached from the
// directories held since the start of the run, so nothing behind the link
// is created, changed or removed, and the release is installed. The updater
// runs as an unprivileged account that owns the installation (POSIX as root:
// "kestrovan-tester"), which also makes the swap.
TEST(HeldStateTest, DirectorySwappedForALinkMidRunChangesNothingBehindIt) {
    struct Case {
        const char* name;
        bool stateDirectory;  // else the workspace
        bool beforeFinalize;  // else after the transaction
    };
    // After the transaction, launched.json, the manifest, the markers and the archive are still to
    // be handled. Before the hand-over, the first two are done and only the markers, the
    // transaction directory and the archive remain.
    const Case cases[] = {{"workspace, after the transaction", false, false},
                          {"workspace, before the hand-over", false, true},
                          {"state directory, after the transaction", true, false},
                          {"state directory, before the hand-over", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDirectory scratch;
        const testing::UpdateLayout layout(scratch.path());
        testing::writeFile(layout.workspace / "launched.json", "l");
        testing::writeFile(layout.workspace / "archive.zip", "a");
        const fs::path victim = scratch.path() / "victim";
        // The victim repeats the names the updater works with, so an operation that followed the
        // link would hit an existing file and show up in the comparison.
        const fs::path victimWorkspace = victim / "updates" / layout.id;
        for (const char* name : {"launched.json", "archive.zip", "pending.json"})
            testing::writeFile(victimWorkspace / name, std::string("victim's ") + name);
        testing::writeFile(victim / "installed-manifest.json", "victim's manifest");
        const auto victimBefore = testing::filesBelow(victim);
        const fs::path swapped = c.stateDirectory ? layout.stateDirectory : layout.workspace;

        std::string skipped;
        bool passed = false;
        std::string reason;
        // The body may run in another process, where failed gtest expectations and changed
        // variables would not reach this one. It therefore prints its findings to stderr and
        // returns a single bool.
        const bool ran = testing::runUnprivileged(
            [&](const testing::UnprivilegedAccount& account) {
                testing::giveTree(scratch.path(), account);
            },
            [&] {
                bool swappedIt = false;
                SwappingEngine engine;
                (c.beforeFinalize ? engine.beforeFinalize : engine.afterRun) = [&] {
                    swappedIt = testing::swapForHostLink(
                        swapped, c.stateDirectory ? victim : victimWorkspace, skipped);
                };
                RecordingMessageBoxes messages;
                SystemLockService lock;
                SystemProcessWaitApi processes;
                // Keeps the updater from really starting the installed file, whose content is just
                // the text "exe".
                RecordingStarter starter;
                TransactionInstallationStep step(engine, starter);
                UpdaterServices services{messages, lock, processes, step};
                std::vector<std::wstring> arguments = testing::withOption(
                    layout.arguments(), L"--source-inventory",
                    L"I1\n4b657374726f76616e2e657865:3:"
                    L"9095bdb859308b62acf04036ffd4adfe366d7f737d276eb6c46ae434f3816c9b\n");
                arguments.insert(arguments.begin(), L"KestrovanUpdater.exe");
                // Holds pointers into the strings of `arguments`, so that vector must not change
                // from here on; the program name is inserted beforehand for this reason.
                std::vector<const wchar_t*> argv;
                for (const std::wstring& argument : arguments)
                    argv.push_back(argument.c_str());
                // The exit code is not judged, only printed when the installation is missing,
                // because the files decide whether the test passes.
                const int code = runUpdater(static_cast<int>(argv.size()), argv.data(), services);
                setLogFile(L"");
                // Without a swap the case has tested nothing, so it must not pass. `skipped` gives
                // the cause and lets the caller turn this into a skip where the variable is
                // shared.
                if (!swappedIt) {
                    std::fprintf(stderr, "not swapped: %s\n", skipped.c_str());
                    return false;
                }
                testing::restoreSwapped(swapped);
                // Cleared once the swap has worked, because the caller takes a failure with a text
                // left in here for a skip, which would hide a real failure below.
                skipped.clear();
                bool ok = true;
                if (testing::filesBelow(victim) != victimBefore) {
                    std::fprintf(stderr, "failed: something behind the link changed\n");
                    ok = false;
                }
                // A run that gave up early would also leave the victim untouched, so the release
                // must be shown to be installed as well.
                if (testing::readFile(layout.target / "Kestrovan.exe") != "exe") {
                    std::fprintf(stderr, "failed: not installed (exit code %d)\n", code);
                    ok = false;
                }
                return ok;
            },
            passed, reason);
        // GTEST_SKIP returns from the whole test, so the cases after this one are not run either.
        if (!ran)
            GTEST_SKIP() << reason;
        // Set only where the body ran in this process (Windows itself).
        if (!passed && !skipped.empty())
            GTEST_SKIP() << skipped;
        EXPECT_TRUE(passed) << "see the lines above";
    }
}

}  // namespace
}  // namespace kestrovan::updater
