/*
 * Drives runUpdater from an argument vector to its exit code. The request's files are real and lie
 * in a scratch directory, while message boxes, lock, processes and installation step are fakes
 * that record calls or follow a script. A test sets a fake's result, calls run(), then reads the
 * exit code, the fakes' records and the log file in the target. The fakes live as long as the
 * fixture, so their records add up over several runs in one test unless the test resets them.
 */
#include "updater/updater.h"

#include <gtest/gtest.h>

#include "updater/log.h"
#include "updater/text.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

using testing::UpdateLayout;
using testing::withOption;

// The defaulted equality lets a test compare the whole list of boxes at once, which pins caption,
// text, icon, order and number together.
struct ShownMessage {
    std::wstring caption, text;
    MessageIcon icon;
    bool operator==(const ShownMessage&) const = default;
};

class RecordingMessageBoxes : public MessageBoxes {
  public:
    std::vector<ShownMessage> shown;
    void show(const std::wstring& caption, const std::wstring& text, MessageIcon icon) override {
        shown.push_back({caption, text, icon});
    }
    // Text is appended, not replaced, so output printed twice would no longer equal the expected
    // text. A test that runs twice has to clear this in between.
    std::wstring printed;
    void print(const std::wstring& text) override { printed += text; }
};

class ScriptedLock : public LockService {
  public:
    LockResult result = LockResult::Acquired;
    int acquired = 0, released = 0;
    std::wstring key;
    LockResult acquire(const std::wstring& installKey, const std::wstring&,
                       std::int64_t timeoutMs) override {
        ++acquired;
        key = installKey;
        // The literal stands here instead of kLockTimeoutMs, so changing the constant makes the
        // tests fail until this number is changed too.
        EXPECT_EQ(timeoutMs, 1000);
        return result;
    }
    // Counts calls whatever acquire() returned. LockOutcomes relies on this, as the run also calls
    // release() after Busy and Failed.
    void release() override { ++released; }
};

// Answers every wait with one result by scripting the process operations.
class ScriptedProcesses : public ProcessWaitApi {
  public:
    // The outcome a test wants. The operations below derive their answers from it, so that the
    // real waiting logic arrives at this result by itself.
    ProcessWaitResult result = ProcessWaitResult::Exited;
    int opened = 0;
    std::uint32_t pid = 0, timeout = 0;
    ProcessHandle openProcess(std::uint32_t processId, std::uint32_t,
                              std::uint32_t& error) override {
        ++opened;
        pid = processId;
        // Both outcomes give a null handle and differ only in the error number: 87 must be read as
        // "not running", 5 as a failure to open.
        if (result == ProcessWaitResult::NotRunning || result == ProcessWaitResult::OpenFailed) {
            error = result == ProcessWaitResult::NotRunning ? 87 : 5;
            return nullptr;
        }
        error = 0;
        // Serves merely as a non-null handle; the other operations of this fake ignore the handle
        // they are given.
        return this;
    }
    bool getProcessCreationTime(ProcessHandle, std::uint64_t& time, std::uint32_t&) override {
        // 77 equals the creation time that waitingFor() puts on the command line. With 1 the
        // process has the right id but another creation time, so it counts as a different process.
        time = result == ProcessWaitResult::DifferentProcess ? 1 : 77;
        return result != ProcessWaitResult::QueryFailed;
    }
    std::uint32_t waitForProcess(ProcessHandle, std::uint32_t timeoutMs, std::uint32_t&) override {
        // Recorded only when the run gets as far as waiting. After an outcome decided earlier,
        // such as NotRunning, it still holds the value of a previous run.
        timeout = timeoutMs;
        if (result == ProcessWaitResult::TimedOut)
            return kWaitTimedOut;
        return result == ProcessWaitResult::WaitFailed ? kWaitFailed : kWaitSignalled;
    }
    void closeProcessHandle(ProcessHandle) override {}
};

class RecordingInstallation : public InstallationStep {
  public:
    int calls = 0;
    // A copy, so that a test can look at the request after run() has returned.
    UpdateRequest seen;
    int install(const UpdateRequest& request, Reporter&, FileSystem&) override {
        ++calls;
        seen = request;
        return 0;
    }
};

class UpdaterRunTest : public ::testing::Test {
  protected:
    UpdaterRunTest() : layout_(scratch_.path()) {}
    // The destructor's body runs before the members are destroyed, so the log file is set anew
    // while scratch_ still exists.
    ~UpdaterRunTest() override { setLogFile(L""); }

    int run(std::vector<std::wstring> arguments) {
        // Takes the place of argv[0], so run({}) passes an argc of 1: a program name and no
        // arguments.
        arguments.insert(arguments.begin(), L"KestrovanUpdater.exe");
        std::vector<const wchar_t*> argv;
        // The pointers are taken after the insertion above, which may move the strings. They stay
        // valid during the call because `arguments` is not changed again.
        for (const std::wstring& argument : arguments)
            argv.push_back(argument.c_str());
        UpdaterServices services{messages_, lock_, processes_, installation_};
        return runUpdater(static_cast<int>(argv.size()), argv.data(), services);
    }
    // Adds the process id and the creation time together. 77 is the time ScriptedProcesses reports
    // unless it is scripted as DifferentProcess.
    std::vector<std::wstring> waitingFor(std::uint32_t pid) const {
        return withOption(withOption(layout_.arguments(), L"--wait-pid", std::to_wstring(pid)),
                          L"--wait-process-created-at", L"77");
    }
    std::string log() const { return testing::readFile(layout_.target / "log.txt"); }
    bool logExists() const { return std::filesystem::exists(layout_.target / "log.txt"); }
    // Spells the caption out instead of using kErrorCaption, so a changed constant shows up as a
    // failure.
    ShownMessage error(const std::wstring& text) const {
        return {L"Could not install update", text, MessageIcon::Error};
    }

    // Must stay declared before layout_, whose constructor is given scratch_.path(): members are
    // initialised in the order of declaration.
    testing::ScratchDirectory scratch_;
    UpdateLayout layout_;
    RecordingMessageBoxes messages_;
    ScriptedLock lock_;
    ScriptedProcesses processes_;
    RecordingInstallation installation_;
};

// The first line is the fixed text; the second names the option and the rule.
TEST_F(UpdaterRunTest, InvalidArgumentsShowOneBoxAndTouchNothing) {
    EXPECT_EQ(run({}), 2);
    // The value has one character, hence "its length is 1" in the second message expected below.
    EXPECT_EQ(run(withOption(layout_.arguments(), L"--update-id", L"x")), 2);
    EXPECT_EQ(run({L"--help", L"--version"}), 2);  // only alone do they ask for text
    // The boxes of the three runs have added up, so this one comparison shows that each run
    // produced exactly one box, in this order.
    EXPECT_EQ(messages_.shown,
              (std::vector<ShownMessage>{
                  error(L"Invalid updater arguments.\nNo arguments were given; --help shows the "
                        L"command line."),
                  error(L"Invalid updater arguments.\n--update-id must be 64 lowercase "
                        L"hexadecimal digits (0-9, a-f); its length is 1."),
                  error(L"Invalid updater arguments.\nUnknown option \"--help\".")}));
    EXPECT_TRUE(messages_.printed.empty());
    EXPECT_EQ(lock_.acquired, 0);
    EXPECT_FALSE(logExists());
}

TEST_F(UpdaterRunTest, HelpAndVersionPrintAndDoNothingElse) {
    EXPECT_EQ(run({L"--help"}), 0);
    EXPECT_EQ(messages_.printed, kUsage);
    EXPECT_NE(messages_.printed.find(L"--wait-process-created-at FILETIME"), std::wstring::npos);
    // print() appends, so without this the version text would follow the usage text and the check
    // for its beginning would fail.
    messages_.printed.clear();
    EXPECT_EQ(run({L"--version"}), 0);
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // version number after the prefix is left open.
    EXPECT_EQ(messages_.printed.rfind(L"KestrovanUpdater ", 0), 0u) << messages_.printed;
    EXPECT_TRUE(messages_.shown.empty());
    EXPECT_EQ(lock_.acquired, 0);
    EXPECT_FALSE(logExists());
}

// Without a pending marker the installation would succeed and its hand-over
// fail: the request is refused before anything is locked, logged or touched.
// Markers already handed over (completed, no pending) are an interrupted
// clean-up and go on to the installation step.
TEST_F(UpdaterRunTest, MissingPendingMarkerIsRefusedBeforeAnythingChanges) {
    const std::filesystem::path pending = layout_.workspace / "pending.json";
    std::filesystem::remove(pending);
    EXPECT_EQ(run(layout_.arguments()), 3);
    ASSERT_EQ(messages_.shown.size(), 1u);
    const std::wstring prefix =
        L"The update source, target, or state path failed safety validation. The pending marker "
        L"named by --state-file does not exist: ";
    // The path that follows the prefix depends on the machine, so only the fixed text and the file
    // name are checked.
    EXPECT_EQ(messages_.shown[0].text.rfind(prefix, 0), 0u) << messages_.shown[0].text;
    EXPECT_NE(messages_.shown[0].text.find(L"pending.json"), std::wstring::npos);
    EXPECT_EQ(lock_.acquired, 0);
    EXPECT_EQ(installation_.calls, 0);
    EXPECT_FALSE(logExists());
    EXPECT_FALSE(std::filesystem::exists(layout_.workspace / "transaction"));

    // Something of that name now exists, but it is a directory, so a check for mere existence
    // would wrongly accept it.
    std::filesystem::create_directory(pending);  // not a file either
    EXPECT_EQ(run(layout_.arguments()), 3);
    // Clears the name again, so the last run has a completed marker and no pending one, which is
    // the interrupted clean-up.
    std::filesystem::remove(pending);

    testing::writeFile(layout_.workspace / "completed.json", "{}");
    EXPECT_EQ(run(layout_.arguments()), 0);
    EXPECT_EQ(installation_.calls, 1);
}

TEST_F(UpdaterRunTest, RejectedRequestIsShownButNotLogged) {
    const auto outside = scratch_.path() / "elsewhere";
    // The directory has its own Kestrovan.exe, so nothing but its place is wrong with it.
    testing::writeFile(outside / "Kestrovan.exe", "exe");
    EXPECT_EQ(run(withOption(layout_.arguments(), L"--source", outside.wstring())), 3);
    EXPECT_EQ(messages_.shown,
              std::vector<ShownMessage>{error(
                  L"The update source, target, or state path failed safety validation. The release "
                  L"source is outside the installation's authenticated stages directory.")});
    EXPECT_EQ(lock_.acquired, 0);
    EXPECT_FALSE(logExists());
}

TEST_F(UpdaterRunTest, ValidRequestWithoutWaitReachesTheInstallation) {
    EXPECT_EQ(run(layout_.arguments()), 0);
    EXPECT_EQ(installation_.calls, 1);
    // Without --wait-pid the run must not open a process at all.
    EXPECT_EQ(processes_.opened, 0);
    EXPECT_EQ(lock_.key, layout_.key);
    EXPECT_EQ(lock_.released, 1);
    EXPECT_TRUE(messages_.shown.empty());
    // The installation receives the canonical paths; restart stays as given.
    EXPECT_TRUE(std::filesystem::equivalent(installation_.seen.target, layout_.target));
    EXPECT_EQ(installation_.seen.restart, L"Kestrovan.exe");
}

TEST_F(UpdaterRunTest, LockOutcomes) {
    lock_.result = LockResult::Busy;
    // Busy is a quiet success: exit code 0, no box, no log file and no installation, since another
    // updater holds the lock.
    EXPECT_EQ(run(layout_.arguments()), 0);
    EXPECT_TRUE(messages_.shown.empty());
    EXPECT_FALSE(logExists());
    EXPECT_EQ(installation_.calls, 0);
    EXPECT_EQ(lock_.released, 1);

    lock_.result = LockResult::Failed;
    EXPECT_EQ(run(layout_.arguments()), 3);
    EXPECT_EQ(messages_.shown,
              std::vector<ShownMessage>{error(L"Could not create the update transaction lock.")});
    // Failed does open the log, unlike Busy. The search starts at the closing bracket of the
    // line's first field, whose content is not pinned.
    EXPECT_NE(log().find("] [ERROR] [Updater] Could not create the update transaction lock.\r\n"),
              std::string::npos);
    EXPECT_EQ(installation_.calls, 0);
    EXPECT_EQ(lock_.released, 2);
}

TEST_F(UpdaterRunTest, WaitOutcomes) {
    const std::wstring timedOut =
        L"The running application did not exit in time. No files were changed.";
    const std::wstring unverified =
        L"Could not safely verify that the running application exited. No files were changed.";
    // A null message marks the outcomes after which the installation goes ahead. The other
    // pointers lead into the two strings above, which outlive the loop.
    const std::pair<ProcessWaitResult, const wchar_t*> cases[] = {
        {ProcessWaitResult::Exited, nullptr},
        {ProcessWaitResult::NotRunning, nullptr},
        {ProcessWaitResult::DifferentProcess, nullptr},
        {ProcessWaitResult::TimedOut, timedOut.c_str()},
        {ProcessWaitResult::OpenFailed, unverified.c_str()},
        {ProcessWaitResult::QueryFailed, unverified.c_str()},
        {ProcessWaitResult::WaitFailed, unverified.c_str()},
    };
    for (const auto& [result, message] : cases) {
        // One fixture serves all seven cases, so boxes and installation calls are reset here. The
        // lock counters are not, for the check after the loop.
        messages_.shown.clear();
        installation_.calls = 0;
        processes_.result = result;
        const int code = run(waitingFor(4321));
        EXPECT_EQ(processes_.pid, 4321u);
        if (message == nullptr) {
            EXPECT_EQ(code, 0) << static_cast<int>(result);
            EXPECT_EQ(installation_.calls, 1);
            EXPECT_TRUE(messages_.shown.empty());
            // In the NotRunning and DifferentProcess cases the recorded timeout would be left over
            // from the first case and prove nothing.
            if (result == ProcessWaitResult::Exited) {
                EXPECT_EQ(processes_.timeout, 60000u);
            }
        } else {
            EXPECT_EQ(code, 4) << static_cast<int>(result);
            EXPECT_EQ(installation_.calls, 0);
            EXPECT_EQ(messages_.shown, std::vector<ShownMessage>{error(message)});
            EXPECT_NE(log().find(wideToUtf8(message) + "\r\n"), std::string::npos);
        }
    }
    // Over all seven runs each acquire() must have its release(), including the runs that end with
    // exit code 4.
    EXPECT_EQ(lock_.released, lock_.acquired);
}

}  // namespace
}  // namespace kestrovan::updater
