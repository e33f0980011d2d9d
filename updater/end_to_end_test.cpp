// The KestrovanUpdater program from a request to its exit code, on update
// state laid out as the application leaves it: real releases, real
// installations, the real transaction, restart and crash recovery.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <system_error>
#include <thread>

#include "updater/engine/durable_file.h"
#include "updater/engine/file_system.h"
#include "updater/engine/journal.h"
#include "updater/engine/rooted_directory.h"
#include "updater/engine/sha256.h"
#include "updater/lists.h"
#include "updater/lock.h"
#include "updater/process_wait.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;  // portable relative path -> content

// Under Wine every process start and file operation is slower: the crash
// test there uses a smaller release and fewer instants.
constexpr bool kUnderEmulator = KESTROVAN_EMULATED_TESTS;

fs::path program() {
    return testing::hostPath(KESTROVAN_UPDATER_PROGRAM);
}
fs::path sleeper() {
    return testing::hostPath(KESTROVAN_TEST_SLEEPER);
}
fs::path restartRecorder() {
    return testing::hostPath(KESTROVAN_RESTART_RECORDER);
}

std::string sha256Hex(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    const auto digest = hash.finish();
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string randomBytes(std::mt19937& random, size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

void writeFiles(const fs::path& root, const Files& files) {
    for (const auto& [path, content] : files)
        testing::writeFile(root / fs::path(path).make_preferred(), content);
}

// Every regular file below `root`, by portable relative path.
// Compares file sets by name and size first, so that a failure stays readable.
void expectSameFiles(const Files& actual, const Files& expected) {
    std::vector<std::string> missing, unexpected, different;
    for (const auto& [path, content] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end())
            missing.push_back(path);
        else if (found->second != content)
            different.push_back(path);
    }
    for (const auto& [path, content] : actual) {
        if (!expected.count(path))
            unexpected.push_back(path);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing.front();
    EXPECT_TRUE(unexpected.empty())
        << unexpected.size() << " unexpected, first " << unexpected.front();
    EXPECT_TRUE(different.empty()) << different.size() << " differ, first " << different.front();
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

// One update: an installation, the release that replaces it and the update
// state of the application, all below a scratch directory.
struct Update {
    Files installed;                     // what the previous release installed
    Files unmanaged;                     // files in the target that no release manages
    Files release;                       // the new release
    std::vector<std::string> deletions;  // managed deletion list
    std::string pending = "{\"update\":\"pending marker bytes\"}\n";

    // The target once the release is installed.
    Files expectedTarget() const {
        Files target = unmanaged;
        for (const auto& [path, content] : installed) {
            if (std::find(deletions.begin(), deletions.end(), path) == deletions.end())
                target[path] = content;
        }
        for (const auto& [path, content] : release)
            target[path] = content;
        return target;
    }
    Files originalTarget() const {
        Files target = unmanaged;
        target.insert(installed.begin(), installed.end());
        return target;
    }
};

// A few hundred files in nested directories, some larger than one 64 KiB
// block; the release replaces some, keeps some, adds some in new directories
// and deletes some. `scale` multiplies the sizes of the replaced files.
Update realisticUpdate(std::mt19937& random, size_t scale = 1) {
    Update update;
    std::uniform_int_distribution<size_t> small(0, 12000);
    auto size = [&](int i) {
        return i % 9 == 0 ? 65536 * (1 + i % 3) + small(random) : small(random);
    };
    for (int i = 0; i < 160; ++i) {
        const std::string path =
            "a/b" + std::to_string(i % 5) + "/c" + std::to_string(i % 3) + "/f" + std::to_string(i);
        update.installed[path] = randomBytes(random, size(i));
        if (i < 20) {
            update.deletions.push_back(path);
        } else if (i % 4 == 0) {
            update.release[path] = randomBytes(random, size(i) * scale);  // replaced
        } else {
            update.release[path] = update.installed[path];  // unchanged
        }
    }
    for (int i = 0; i < 30; ++i) {
        update.release["n/x" + std::to_string(i % 4) + "/y/g" + std::to_string(i)] =
            randomBytes(random, size(i) * scale);
    }
    for (int i = 0; i < 150; ++i) {
        const std::string path =
            i % 2 ? "u/v" + std::to_string(i % 7) + "/user" + std::to_string(i)
                  : "a/b" + std::to_string(i % 5) + "/settings" + std::to_string(i);
        update.unmanaged[path] = randomBytes(random, small(random));
    }
    update.installed["Kestrovan.exe"] = "the previous application";
    update.release["Kestrovan.exe"] = testing::readFile(restartRecorder());
    return update;
}

class UpdaterEndToEndTest : public ::testing::Test {
  protected:
    // The update state and the target lie in the directory that `root` makes
    // of the scratch directory (the scratch directory itself by default).
    using Root = fs::path (*)(const fs::path& scratch);
    explicit UpdaterEndToEndTest(Root root = nullptr)
        : layout_(root ? root(scratch_.path()) : scratch_.path()), random_(20261215) {}

    // Lays the update out: target, staged release, workspace with the
    // pending marker and the application's other files.
    void prepare(const Update& update) {
        update_ = update;
        testing::removeTree(layout_.source);
        writeFiles(layout_.target, update.originalTarget());
        writeFiles(layout_.source, update.release);
        // The release's executable must stay executable (it is the restarted
        // application).
        // (Removed first: the standard library cannot overwrite in the
        // extended-length form.)
        fs::remove(layout_.source / "Kestrovan.exe");
        fs::copy_file(restartRecorder(), layout_.source / "Kestrovan.exe");
        testing::writeFile(layout_.workspace / "pending.json", update.pending);
        testing::writeFile(launched(), "{\"launched\":true}");
        testing::writeFile(layout_.workspace / "archive.zip", "PK archive");

        SourceInventory inventory;
        for (const auto& [path, content] : update.release)
            inventory.push_back({fs::path(path).wstring(), content.size(), sha256Hex(content)});
        ManagedDeletionList deletions;
        for (const std::string& path : update.deletions)
            deletions.push_back(fs::path(path).wstring());
        const std::string inventoryText = writeSourceInventory(inventory);
        const std::string deletionText = writeManagedDeletionList(deletions);
        ASSERT_LE(inventoryText.size(), kMaxSerializedListBytes)
            << "the release has too many files";
        arguments_ = testing::withOption(layout_.arguments(), L"--source-inventory",
                                         std::wstring(inventoryText.begin(), inventoryText.end()));
        if (!deletions.empty()) {
            arguments_ =
                testing::withOption(arguments_, L"--managed-deletions",
                                    std::wstring(deletionText.begin(), deletionText.end()));
        }
    }

    fs::path launched() const { return layout_.workspace / "launched.json"; }
    fs::path transaction() const { return layout_.workspace / "transaction"; }
    fs::path pending() const { return layout_.workspace / "pending.json"; }
    fs::path completed() const { return layout_.workspace / "completed.json"; }
    fs::path manifest() const { return layout_.stateDirectory / "installed-manifest.json"; }
    fs::path record() const { return layout_.target / "restart-record.txt"; }
    fs::path logFile() const { return layout_.target / "log.txt"; }

    // Everything a complete installation leaves behind.
    void expectInstalled() {
        const std::optional<std::string> restarted = testing::waitForFile(record());
        ASSERT_TRUE(restarted) << "the application was not restarted";
        EXPECT_TRUE(testing::sameFile(fs::path(*restarted), layout_.target)) << *restarted;
        fs::remove(record());
        EXPECT_FALSE(fs::exists(logFile())) << testing::readFile(logFile());
        expectSameFiles(testing::filesBelow(layout_.target), update_.expectedTarget());
        EXPECT_FALSE(fs::exists(pending()));
        EXPECT_EQ(testing::readFile(completed()), update_.pending);
        EXPECT_EQ(testing::readFile(manifest()), update_.pending);
        EXPECT_FALSE(fs::exists(manifest().string() + ".tmp"));
        EXPECT_FALSE(fs::exists(transaction()));
        EXPECT_FALSE(fs::exists(launched()));
        EXPECT_FALSE(fs::exists(layout_.workspace / "archive.zip"));
    }

    // Starts the updater, kills it hard once `reached` says so and returns the
    // phase of the journal that it left (None: no readable journal), or
    // nothing when the updater ended first.
    std::optional<TransactionPhase> killAt(const std::function<bool()>& reached,
                                           std::string& state) {
        testing::ChildProcess updater(program(), arguments_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (!reached()) {
            if (updater.wait(0) || std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (updater.wait(0))
            return std::nullopt;
        updater.kill();
        TransactionJournal journal;
        const JournalLoadStatus status = loadJournal(*makeRealFileSystem(), transaction(), journal);
        state = "journal status " + std::to_string(static_cast<int>(status)) + ", phase " +
                std::to_string(static_cast<int>(journal.phase)) + ", backup progress " +
                std::to_string(journal.backupProgress) + ", apply progress " +
                std::to_string(journal.applyProgress) + ", completed marker " +
                std::to_string(fs::exists(completed()));
        return status == JournalLoadStatus::Loaded ? journal.phase : TransactionPhase::None;
    }

    testing::ScratchDirectory scratch_;
    testing::UpdateLayout layout_;
    std::mt19937 random_;
    Update update_;
    std::vector<std::wstring> arguments_;
};

TEST_F(UpdaterEndToEndTest, RealisticUpdateIsInstalledAndTheApplicationRestarted) {
    prepare(realisticUpdate(random_));
    ASSERT_GE(update_.originalTarget().size(), 300u);

    const testing::RunResult result = testing::runProgram(program(), arguments_);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    expectInstalled();
}

TEST_F(UpdaterEndToEndTest, ReleaseFileAlteredAfterTheInventoryLeavesTheTargetUnchanged) {
    prepare(realisticUpdate(random_));
    // Same size, one byte different.
    const std::string altered = "a/b0/c1/f40";
    ASSERT_TRUE(update_.release.count(altered));
    std::string content = update_.release[altered];
    content[content.size() / 2] ^= 0x5a;
    testing::writeFile(layout_.source / altered, content);

    const testing::RunResult result = testing::runProgram(program(), arguments_);
    EXPECT_EQ(result.exitCode, 5);

    const std::string log = testing::readFile(logFile());
    const std::regex line(
        R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d\] \[ERROR\] \[Updater\] )"
        R"(The update failed\. The original installation was restored\.\\n\\nDetails: )"
        R"(Release source does not match authenticated inventory: [^\r\n]*f40\r\n)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
    if (testing::capturesStandardError()) {
        EXPECT_EQ(result.standardError.rfind("Could not install update\nThe update failed. The "
                                             "original installation was restored.\n\nDetails: ",
                                             0),
                  0u)
            << result.standardError;
    }

    fs::remove(logFile());
    expectSameFiles(testing::filesBelow(layout_.target), update_.originalTarget());
    EXPECT_EQ(testing::readFile(pending()), update_.pending);
    EXPECT_FALSE(fs::exists(completed()));
    EXPECT_FALSE(fs::exists(manifest()));
    // Refused before anything was recorded: the application's files stay.
    EXPECT_TRUE(fs::exists(launched()));
    EXPECT_TRUE(fs::exists(layout_.workspace / "archive.zip"));
}

// A small update for the tests about the run around the transaction.
Update smallUpdate(std::mt19937& random) {
    Update update;
    update.installed = {{"Kestrovan.exe", "old"},
                        {"lib/a.dll", randomBytes(random, 70000)},
                        {"lib/gone.dll", "obsolete"}};
    update.unmanaged = {{"user.cfg", "mine"}};
    update.release = {{"lib/a.dll", randomBytes(random, 80000)}, {"new/b.dat", "new file"}};
    update.release["Kestrovan.exe"] = testing::readFile(restartRecorder());
    update.deletions = {"lib/gone.dll"};
    return update;
}

TEST_F(UpdaterEndToEndTest, SecondUpdaterLeavesAtOnceWhileTheInstallationIsLocked) {
    prepare(smallUpdate(random_));
    InstallationLock holder(layout_.key, layout_.stateDirectory.wstring());
    ASSERT_EQ(holder.acquire(0), LockResult::Acquired);

    const testing::RunResult busy = testing::runProgram(program(), arguments_);
    EXPECT_EQ(busy.exitCode, 0);
    // It gives up after its one-second wait for the lock, not when the holder
    // lets go (never, here). The upper bound only has to stay well below the
    // time after which runProgram gives up: under Wine on a loaded machine a
    // program start alone can take several seconds.
    EXPECT_GE(busy.seconds, 0.9);
    EXPECT_LT(busy.seconds, 40.0);
    EXPECT_EQ(busy.standardError, "");
    EXPECT_FALSE(fs::exists(logFile()));
    expectSameFiles(testing::filesBelow(layout_.target), update_.originalTarget());
    EXPECT_TRUE(fs::exists(pending()));
    EXPECT_FALSE(fs::exists(transaction()));
    holder.release();

    EXPECT_EQ(testing::runProgram(program(), arguments_).exitCode, 0);
    expectInstalled();
}

TEST_F(UpdaterEndToEndTest, UpdateProceedsOnceTheApplicationHasExited) {
    prepare(smallUpdate(random_));
    testing::ChildProcess application(sleeper(), {L"700"});
    const std::uint64_t created = creationTimeOf(application.pid());
    ASSERT_NE(created, 0u);
    const auto arguments = testing::withOption(
        testing::withOption(arguments_, L"--wait-pid", std::to_wstring(application.pid())),
        L"--wait-process-created-at", std::to_wstring(created));

    const testing::RunResult result = testing::runProgram(program(), arguments);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_TRUE(application.wait(0).has_value()) << "the updater did not wait for the application";
    expectInstalled();
}

TEST_F(UpdaterEndToEndTest, RestartProgramThatCannotStartExits6AfterInstalling) {
    prepare(smallUpdate(random_));
    const testing::RunResult result = testing::runProgram(
        program(), testing::withOption(arguments_, L"--restart", L"missing.exe"));
    EXPECT_EQ(result.exitCode, 6);
    // The second line names the program and the system's reason: 2 is
    // ERROR_FILE_NOT_FOUND on Windows and ENOENT on POSIX.
    const std::string restartPath = (layout_.target / "missing.exe").string();
    const std::string reason = std::system_category().message(2);
    if (testing::capturesStandardError()) {
        const std::string shown =
            "Could not install update\nThe update was installed, but the application could not be "
            "restarted.\n" +
            restartPath + ": ";
        EXPECT_EQ(result.standardError.rfind(shown, 0), 0u) << result.standardError;
        EXPECT_NE(result.standardError.find(reason), std::string::npos) << result.standardError;
    }
    const std::string log = testing::readFile(logFile());
    EXPECT_NE(
        log.find("] [ERROR] [Updater] The update was installed, but the application could not "
                 "be restarted.\\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("missing.exe: "), std::string::npos) << log;
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    fs::remove(logFile());
    expectSameFiles(testing::filesBelow(layout_.target), update_.expectedTarget());
    EXPECT_EQ(testing::readFile(completed()), update_.pending);
    EXPECT_EQ(testing::readFile(manifest()), update_.pending);
    EXPECT_FALSE(fs::exists(transaction()));
}

// What an interrupted run leaves, or what the account that owns the target
// puts at a name the updater uses, never stops the update for good: a
// directory tree at a replaced file's temporary name is removed by the
// updater's own walk; a transaction directory holding only the temporary of
// the very first journal commit is a transaction that never began.
TEST_F(UpdaterEndToEndTest, LeftoversAtTheUpdatersNamesDoNotBlockTheUpdate) {
    const std::vector<std::pair<const char*, std::function<void()>>> leftovers = {
        {"directory tree at a temporary name",
         [&] {
             testing::writeFile(layout_.target / "lib/a.dll.kestrovan-update-new/inner/x.bin", "x");
         }},
        {"only the temporary of the first journal commit",
         [&] {
             testing::writeFile(transaction() / "journal.1.new",
                                "KESTROVAN-UPDATE-TRANSACTION-2\ngeneration 1\n");
         }},
    };
    for (const auto& [name, leave] : leftovers) {
        SCOPED_TRACE(name);
        // Emptied, not removed: Wine refuses to remove the directories themselves.
        for (const fs::path& directory : {layout_.target, layout_.workspace}) {
            for (const auto& entry : fs::directory_iterator(directory))
                fs::remove_all(entry.path());
        }
        fs::remove(manifest());
        prepare(smallUpdate(random_));
        leave();
        const testing::RunResult result = testing::runProgram(program(), arguments_);
        EXPECT_EQ(result.exitCode, 0) << result.standardError;
        expectInstalled();
    }
}

// The markers prove nothing by themselves: whoever can write the workspace can
// rename pending.json to completed.json. With no journal and the previous
// release in the target, the run fails and changes nothing; once the release
// really is installed, the same markers only finish the clean-up.
TEST_F(UpdaterEndToEndTest, HandedOverMarkersCountOnlyForAnInstalledRelease) {
    prepare(smallUpdate(random_));
    fs::rename(pending(), completed());
    const testing::RunResult forged = testing::runProgram(program(), arguments_);
    EXPECT_EQ(forged.exitCode, 5);
    const std::string log = testing::readFile(logFile());
    EXPECT_NE(log.find("[ERROR] [Updater] The update transaction state is corrupt. No cleanup was "
                       "attempted; the protected update workspace was preserved.\\n\\nDetails: "
                       "Update payload is not durably installed\r\n"),
              std::string::npos)
        << log;
    fs::remove(logFile());
    expectSameFiles(testing::filesBelow(layout_.target), update_.originalTarget());
    EXPECT_TRUE(fs::exists(completed()));
    EXPECT_FALSE(fs::exists(manifest()));
    EXPECT_TRUE(fs::exists(launched()));
    EXPECT_TRUE(fs::exists(layout_.workspace / "archive.zip"));
    EXPECT_FALSE(fs::exists(record())) << "the application was restarted";

    fs::rename(completed(), pending());
    ASSERT_EQ(testing::runProgram(program(), arguments_).exitCode, 0);
    expectInstalled();
    // Killed after the hand-over, before the restart: the next run confirms
    // the release in the target and restarts the application.
    const testing::RunResult again = testing::runProgram(program(), arguments_);
    EXPECT_EQ(again.exitCode, 0) << again.standardError;
    ASSERT_TRUE(testing::waitForFile(record())) << "the application was not restarted";
}

// --- Long paths ------------------------------------------------------------------

// Directory names of 50 characters below the scratch directory, as many as
// make the target, the shortest path of the request, longer than 310
// characters: every path of the request (the state directory's 64-digit key
// and the workspace's 64-digit ID below them) is then longer than 300
// characters, and the backups below the workspace longer still. No deeper than
// that: Wine's own process creation fails for a program whose path is longer
// than about 340 characters, whatever form it is given in, so the restart
// could not be shown. The test itself reaches the files through the
// extended-length form, which the standard library's Windows calls need
// beyond MAX_PATH; the request names them without it.
fs::path longRoot(const fs::path& scratch) {
    fs::path root = toExtendedLengthPath(fs::absolute(scratch));
    for (char c = 'a'; withoutExtendedPrefix(root / "target").native().size() <= 310; ++c)
        root /= std::string(50, c);
    return root;
}

class UpdaterLongPathTest : public UpdaterEndToEndTest {
  protected:
    UpdaterLongPathTest() : UpdaterEndToEndTest(longRoot) {}
    // The standard library's removal of the scratch directory cannot reach
    // beyond MAX_PATH on Windows: the chain's directories are first moved up
    // to short names, deepest first.
    ~UpdaterLongPathTest() override {
        const fs::path top = toExtendedLengthPath(fs::absolute(scratch_.path()));
        int moved = 0;
        for (fs::path chain = longRoot(scratch_.path()); chain != top && chain.has_relative_path();
             chain = chain.parent_path()) {
            std::error_code ignored;
            fs::rename(chain, top / std::to_string(++moved), ignored);
        }
    }

    void prepare(const Update& update) {
        UpdaterEndToEndTest::prepare(update);
        for (std::wstring& argument : arguments_) {
            if (argument.rfind(LR"(\\?\)", 0) == 0)
                argument = withoutExtendedPrefix(argument).wstring();
        }
    }
};

// A request whose every path is beyond MAX_PATH is refused by the engine and
// leaves everything as it was, then installs, like a short one. A directory
// at the path of a release file stops the first run. The test reads the
// trees through filesBelow, which takes the extended-length form.
//
// The restart hands the shell the application and the target as its working
// directory in their short forms, which it needs beyond MAX_PATH (Wine;
// Windows without long paths enabled). On a volume that keeps no short names
// the run ends with exit 6 and its message after a complete installation.
TEST_F(UpdaterLongPathTest, UpdateBeyondMaxPathFailsCleanlyThenInstalls) {
    prepare(smallUpdate(random_));
    for (const std::wstring option : {L"--source", L"--target", L"--workspace", L"--state-file",
                                      L"--completed-file", L"--installed-manifest-file"}) {
        const auto name = std::find(arguments_.begin(), arguments_.end(), option);
        ASSERT_NE(name, arguments_.end());
        EXPECT_GT((name + 1)->size(), 300u) << *(name + 1);
        EXPECT_NE((name + 1)->rfind(LR"(\\?\)", 0), 0u) << *(name + 1);
    }
    const fs::path blocker = layout_.target / "new" / "b.dat" / "inside";
    testing::writeFile(blocker, "a directory in the way");
    Files blocked = update_.originalTarget();
    blocked["new/b.dat/inside"] = "a directory in the way";
    expectSameFiles(testing::filesBelow(layout_.target), blocked);
    const Files workspace = testing::filesBelow(layout_.workspace);

    const testing::RunResult failed = testing::runProgram(program(), arguments_);
    EXPECT_EQ(failed.exitCode, 5) << failed.standardError;
    Files target = testing::filesBelow(layout_.target);
    EXPECT_NE(target["log.txt"].find("] [ERROR] [Updater] The update failed. The original "
                                     "installation was restored."),
              std::string::npos)
        << target["log.txt"];
    target.erase("log.txt");
    expectSameFiles(target, blocked);
    expectSameFiles(testing::filesBelow(layout_.workspace), workspace);

    fs::remove(blocker);
    fs::remove(blocker.parent_path());
    fs::remove(blocker.parent_path().parent_path());
    const testing::RunResult installed = testing::runProgram(program(), arguments_);
    const bool restartable = testing::shellCanBeGiven(layout_.target);
    // The restarted application writes its record after the updater has ended.
    if (restartable) {
        EXPECT_TRUE(testing::waitForFile(layout_.target / "restart-record.txt"));
    }
    target = testing::filesBelow(layout_.target);
    const std::string log = target["log.txt"];
    EXPECT_EQ(target.erase("log.txt"), 1u) << "the log of the failed run stays";
    if (!restartable) {
        EXPECT_EQ(installed.exitCode, 6) << log;
        EXPECT_EQ(target.count("restart-record.txt"), 0u);
        EXPECT_NE(log.find("The update failed. The original installation was restored.\\n\\n"
                           "Details: Update target entry is not a regular file\r\n["),
                  std::string::npos)
            << log;
        // The last line: the restart failure, then the program and the system's reason.
        const std::string restartFailed =
            "[ERROR] [Updater] The update was installed, but the application could not be "
            "restarted.\\n";
        const std::size_t lastLine = log.rfind('\n', log.size() - 2) + 1;
        EXPECT_NE(log.find(restartFailed, lastLine), std::string::npos) << log;
        EXPECT_NE(log.find("Kestrovan.exe: ", lastLine), std::string::npos) << log;
        EXPECT_TRUE(log.ends_with("\r\n")) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
    } else {
        EXPECT_EQ(installed.exitCode, 0) << log;
        EXPECT_EQ(target.erase("restart-record.txt"), 1u) << "the application was not restarted";
    }
    expectSameFiles(target, update_.expectedTarget());
    const Files state = testing::filesBelow(layout_.stateDirectory);
    const std::string id(layout_.id.begin(), layout_.id.end());
    EXPECT_EQ(state.count("updates/" + id + "/pending.json"), 0u);
    EXPECT_EQ(state.at("updates/" + id + "/completed.json"), update_.pending);
    EXPECT_EQ(state.at("installed-manifest.json"), update_.pending);
    for (const auto& [path, content] : state)
        EXPECT_EQ(path.find("/transaction/"), std::string::npos) << path;
}

// Beyond MAX_PATH as below it: a run killed in the middle of its changes
// leaves a journal that the next run follows; that run, finding a release
// file altered since, puts back what the first one changed; the run after
// the release is mended installs it and restarts the application.
TEST_F(UpdaterLongPathTest, KilledRunRollsBackAndResumesBeyondMaxPath) {
    prepare(realisticUpdate(random_, kUnderEmulator ? 4 : 12));
    if (!testing::shellCanBeGiven(layout_.target))
        GTEST_SKIP() << "the volume keeps no short names: the shell cannot start the "
                        "application from a target beyond MAX_PATH";
    // Named with the native separator: the extended-length form takes no other.
    const fs::path deleted = layout_.target / fs::path(update_.deletions[0]).make_preferred();
    std::string state;
    const std::optional<TransactionPhase> phase =
        killAt([&deleted] { return !fs::exists(deleted); }, state);
    ASSERT_EQ(phase, TransactionPhase::Apply) << state;

    const std::string altered = "n/x3/y/g27";
    ASSERT_TRUE(update_.release.count(altered));
    std::string content = update_.release[altered];
    content[content.size() / 2] ^= 0x5a;
    testing::writeFile(layout_.source / fs::path(altered).make_preferred(), content);
    const testing::RunResult rolledBack = testing::runProgram(program(), arguments_);
    EXPECT_EQ(rolledBack.exitCode, 5) << state << "\n" << rolledBack.standardError;
    const std::string log = testing::readFile(logFile());
    EXPECT_NE(log.find("The update failed. The original installation was restored."),
              std::string::npos)
        << log;
    fs::remove(logFile());
    expectSameFiles(testing::filesBelow(layout_.target), update_.originalTarget());
    EXPECT_EQ(testing::readFile(pending()), update_.pending);
    EXPECT_FALSE(fs::exists(completed()));

    testing::writeFile(layout_.source / fs::path(altered).make_preferred(),
                       update_.release[altered]);
    const testing::RunResult installed = testing::runProgram(program(), arguments_);
    EXPECT_EQ(installed.exitCode, 0) << installed.standardError;
    expectInstalled();
}

// --- Killed mid-way -----------------------------------------------------------

size_t countFiles(const fs::path& directory) {
    std::error_code error;
    size_t count = 0;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    return count;
}

using UpdaterCrashTest = UpdaterEndToEndTest;

TEST_F(UpdaterCrashTest, KilledAtAnyInstantTheNextRunCompletesTheRelease) {
    // Replaced and new files of some hundreds of KB each make the run take
    // long enough to be caught in every phase.
    const size_t scale = kUnderEmulator ? 4 : 12;
    auto backupHolds = [this](size_t files) {
        return [this, files] { return countFiles(transaction() / "backup") >= files; };
    };
    auto targetHolds = [this](const std::string& path) {
        return [this, path] { return fs::exists(layout_.target / path); };
    };
    struct Case {
        const char* name;
        std::function<bool()> reached;
        std::vector<TransactionPhase> phases;  // where the kill may land
        bool underEmulator;
    };
    // Past the marker hand-over the journal may be gone or half removed.
    const std::vector<TransactionPhase> finalisation = {TransactionPhase::Committed,
                                                        TransactionPhase::None};
    const Case cases[] = {
        {"early backup", backupHolds(1), {TransactionPhase::Backup}, true},
        {"late backup", backupHolds(120), {TransactionPhase::Backup}, false},
        // The deletions come first, then the release files in path order.
        {"early apply",
         [this] { return !fs::exists(layout_.target / update_.deletions[0]); },
         {TransactionPhase::Apply},
         true},
        {"mid apply", targetHolds("n/x0/y/g0"), {TransactionPhase::Apply}, false},
        // About twenty release files follow this one, but the apply phase
        // commits in batches and a loaded machine may take longer than those
        // files' copies to deliver the kill: the kill may then land in the
        // commit or the finalisation, states the next run must finish too.
        {"late apply",
         targetHolds("n/x1/y/g1"),
         {TransactionPhase::Apply, TransactionPhase::Committed, TransactionPhase::None},
         false},
        {"manifest published", [this] { return fs::exists(manifest()); }, finalisation, false},
        {"marker handed over", [this] { return fs::exists(completed()); }, finalisation, false},
    };
    for (const Case& c : cases) {
        if (kUnderEmulator && !c.underEmulator)
            continue;
        SCOPED_TRACE(c.name);
        fs::remove_all(layout_.target);
        fs::remove_all(layout_.workspace);
        fs::remove(manifest());
        prepare(realisticUpdate(random_, scale));

        std::string state;
        const std::optional<TransactionPhase> phase = killAt(c.reached, state);
        ASSERT_TRUE(phase) << "the updater finished before it was killed";
        EXPECT_NE(std::find(c.phases.begin(), c.phases.end(), *phase), c.phases.end()) << state;
        fs::remove(record());

        const testing::RunResult again = testing::runProgram(program(), arguments_);
        EXPECT_EQ(again.exitCode, 0) << state << "\n" << again.standardError;
        expectInstalled();
    }
}

}  // namespace
}  // namespace kestrovan::updater
