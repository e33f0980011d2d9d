// The KestrovanUpdater program itself, started as a separate process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cwctype>
#include <thread>

#include "updater/canonical.h"
#include "updater/lock.h"
#include "updater/process_wait.h"
#include "updater/testing/open_to_everyone.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

using testing::UpdateLayout;
using testing::withOption;

std::filesystem::path program() {
    return testing::hostPath(KESTROVAN_UPDATER_PROGRAM);
}
std::filesystem::path sleeper() {
    return testing::hostPath(KESTROVAN_TEST_SLEEPER);
}

std::uint64_t creationTimeOf(std::uint32_t pid) {
    SystemProcessWaitApi api;
    std::uint32_t error = 0;
    ProcessHandle handle = api.openProcess(pid, kSynchronizeAndQueryLimited, error);
    std::uint64_t time = 0;
    if (handle != nullptr) {
        api.getProcessCreationTime(handle, time, error);
        api.closeProcessHandle(handle);
    }
    return time;
}

// Waits until some process holds the installation lock of `layout`.
bool lockHeldElsewhere(const testing::UpdateLayout& layout) {
    for (int attempt = 0; attempt < 600; ++attempt) {  // up to 30 s on a loaded machine
        InstallationLock probe(layout.key, layout.stateDirectory.wstring());
        if (probe.acquire(0) == LockResult::Busy)
            return true;
        probe.release();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class UpdaterProgramTest : public ::testing::Test {
  protected:
    UpdaterProgramTest() : layout_(scratch_.path()) {}
    std::filesystem::path logFile() const { return layout_.target / "log.txt"; }
    void expectStandardError(const testing::RunResult& result, const std::string& expected) {
        if (testing::capturesStandardError()) {
            EXPECT_EQ(result.standardError, expected);
        }
    }

    testing::ScratchDirectory scratch_;
    UpdateLayout layout_;
};

TEST_F(UpdaterProgramTest, InvalidArgumentsExit2) {
    const std::pair<std::vector<std::wstring>, const char*> cases[] = {
        {{}, "No arguments were given; --help shows the command line."},
        {{L"--source"}, "Missing value for --source."},
        {withOption(layout_.arguments(), L"--wait-pid", L"x"),
         "--wait-pid \"x\" is not a decimal number."},
    };
    for (const auto& [arguments, reason] : cases) {
        const testing::RunResult result = testing::runProgram(program(), arguments);
        EXPECT_EQ(result.exitCode, 2);
        expectStandardError(
            result,
            std::string("Could not install update\nInvalid updater arguments.\n") + reason + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

// A GUI program on Windows: the text reaches the standard output it was given.
TEST_F(UpdaterProgramTest, HelpAndVersionGoToStandardOutput) {
    const std::filesystem::path output = scratch_.path() / "output.txt";
    testing::RunResult result = testing::runProgram(program(), {L"--help"}, output);
    EXPECT_EQ(result.exitCode, 0);
    expectStandardError(result, "");
    const std::string usage = testing::readFile(output);
    EXPECT_EQ(usage.rfind("usage: KestrovanUpdater --source DIR", 0), 0u) << usage;
    EXPECT_NE(usage.find("--wait-process-created-at FILETIME"), std::string::npos) << usage;
    EXPECT_EQ(usage.find('\r'), std::string::npos) << "line feeds are written as they are";

    result = testing::runProgram(program(), {L"--version"}, output);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(testing::readFile(output).rfind("KestrovanUpdater ", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

TEST_F(UpdaterProgramTest, SourceOutsideTheStagesDirectoryExits3WithoutLog) {
    const auto outside = scratch_.path() / "elsewhere";
    testing::writeFile(outside / "Kestrovan.exe", "exe");
    const testing::RunResult result = testing::runProgram(
        program(), withOption(layout_.arguments(), L"--source", outside.wstring()));
    EXPECT_EQ(result.exitCode, 3);
    expectStandardError(result,
                        "Could not install update\nThe update source, target, or state path failed "
                        "safety validation. The release source is outside the installation's "
                        "authenticated stages directory.\n");
    EXPECT_FALSE(std::filesystem::exists(logFile()));
}

// Where a backslash is an ordinary character and letter case tells names
// apart (POSIX), a request cannot pass one place off as another: a marker
// named "state\<key>\installed-manifest.json" in an ancestor of the state
// directory, or a release in another tree spelled like the stages directory
// in capitals, is refused before anything is touched.
TEST_F(UpdaterProgramTest, LookalikePathsAreRefusedWhereTheFileSystemTellsThemApart) {
    if (isSeparator(L'\\', nativePathStyle()) || namesIgnoreCase())
        GTEST_SKIP() << "a backslash separates and letter case is ignored here: the paths are "
                        "the same places";
    std::wstring upperKey = layout_.key, upperId = layout_.id.substr(0, 32);
    for (std::wstring* text : {&upperKey, &upperId})
        for (wchar_t& c : *text)
            c = static_cast<wchar_t>(std::towupper(c));
    const std::filesystem::path lookalike = scratch_.path() / "STATE" / upperKey / "S" / upperId;
    testing::writeFile(lookalike / "Kestrovan.exe", "exe");
    const struct {
        const char* option;
        std::wstring value;
        const char* message;
    } cases[] = {
        // The scratch directory holds "state", the parent of the state directory.
        {"--installed-manifest-file",
         (scratch_.path() / (L"state\\" + layout_.key + L"\\installed-manifest.json")).wstring(),
         "The installed manifest marker path contains a backslash, which is not a path separator "
         "on this system."},
        {"--source", lookalike.wstring(),
         "The release source is outside the installation's authenticated stages directory."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const std::wstring option(c.option, c.option + std::strlen(c.option));
        const testing::RunResult result =
            testing::runProgram(program(), withOption(layout_.arguments(), option, c.value));
        EXPECT_EQ(result.exitCode, 3);
        expectStandardError(result,
                            std::string("Could not install update\nThe update source, target, or "
                                        "state path failed safety validation. ") +
                                c.message + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    EXPECT_TRUE(std::filesystem::exists(layout_.workspace / "pending.json"));
    EXPECT_FALSE(std::filesystem::exists(layout_.workspace / "completed.json"));
}

TEST_F(UpdaterProgramTest, ValidRequestGetsPastValidationLockAndWait) {
    testing::ChildProcess application(sleeper(), {L"500"});
    const std::uint64_t created = creationTimeOf(application.pid());
    ASSERT_NE(created, 0u);
    const auto arguments = withOption(
        withOption(layout_.arguments(), L"--wait-pid", std::to_wstring(application.pid())),
        L"--wait-process-created-at", std::to_wstring(created));
    const testing::RunResult result = testing::runProgram(program(), arguments);
    EXPECT_EQ(result.exitCode, 5);
    EXPECT_TRUE(application.wait(0).has_value()) << "the updater ended before the application";
    // The layout's inventory does not match its release file: the engine
    // refuses the release before it changes anything.
    const std::string line =
        "[ERROR] [Updater] The update failed. The original installation was restored.\\n\\n"
        "Details: ";
    EXPECT_NE(testing::readFile(logFile()).find(line), std::string::npos);
}

TEST_F(UpdaterProgramTest, SecondUpdaterIsBusyAndACrashedHolderReleasesTheLock) {
    // The first updater waits for a long-running "application" while it holds
    // the installation lock.
    testing::ChildProcess application(sleeper(), {L"60000"});
    const auto waiting = withOption(
        withOption(layout_.arguments(), L"--wait-pid", std::to_wstring(application.pid())),
        L"--wait-process-created-at", std::to_wstring(creationTimeOf(application.pid())));
    testing::ChildProcess holder(program(), waiting);
    ASSERT_TRUE(lockHeldElsewhere(layout_)) << "the first updater never took the lock";

    const testing::RunResult busy = testing::runProgram(program(), layout_.arguments());
    EXPECT_EQ(busy.exitCode, 0);
    EXPECT_GE(busy.seconds, 0.9);
    expectStandardError(busy, "");
    EXPECT_FALSE(std::filesystem::exists(logFile()));

    holder.kill();  // ends without releasing: an abandoned lock
    const testing::RunResult after = testing::runProgram(program(), layout_.arguments());
    EXPECT_EQ(after.exitCode, 5);
    application.kill();
}

// A workspace that every account may write, holding a journal slot that one
// of them planted: the request is refused before anything is locked, logged,
// read or started (exit 3). Under Wine the Everyone ACE becomes the Unix mode
// 0777, which Wine reads back as an ACE that lets Everyone write and delete.
TEST_F(UpdaterProgramTest, WorkspaceOthersCanWriteIsRefusedBeforeAnythingIsTouched) {
    const std::filesystem::path slot = layout_.workspace / "transaction" / "journal.1";
    testing::writeFile(slot, "planted");
    ASSERT_TRUE(testing::openToEveryone(layout_.workspace));
    const testing::RunResult result = testing::runProgram(program(), layout_.arguments());
    EXPECT_EQ(result.exitCode, 3);
    if (testing::capturesStandardError()) {
        EXPECT_NE(result.standardError.find(": writable by another account"), std::string::npos)
            << result.standardError;
    }
    EXPECT_FALSE(std::filesystem::exists(logFile()));
    EXPECT_EQ(testing::readFile(slot), "planted");
    EXPECT_TRUE(std::filesystem::is_empty(layout_.target));
}
}  // namespace
}  // namespace kestrovan::updater
