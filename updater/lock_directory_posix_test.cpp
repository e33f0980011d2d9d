// Where the POSIX installation lock lives: a file in the installation's own
// state directory, which only the updater's account and root may write.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "updater/engine/engine_test_support.h"
#include "updater/lock.h"
#include "updater/testing/posix_acl.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

// A state directory "<scratch>/state/<key>" and the lock file's place in it.
struct StateDirectory {
    // The members below are initialised before this body runs, so path() can already use them.
    // Setting 0755 takes write access to the scratch directory from other accounts, whatever mode
    // it was made with.
    StateDirectory() {
        fs::create_directories(path());
        fs::permissions(scratch.path(), fs::perms(0755));
    }
    fs::path path() const { return scratch.path() / "state" / key; }
    // Spelled out instead of derived from installationLockName, with "-" for the backslash, so
    // that a changed file name makes the test fail.
    fs::path lockFile() const {
        return path() / ("Local-KestrovanUpdater-Installation-" + fs::path(key).string() + ".lock");
    }
    // The lock can be neither copied nor moved; C++17 builds the returned temporary directly in
    // the caller's variable.
    InstallationLock lock() const { return InstallationLock(key, path().wstring()); }

    testing::ScratchDirectory scratch;
    std::wstring key = std::wstring(64, L'7');
};

TEST(LockPlaceTest, OneFileInTheStateDirectoryForEveryUpdaterOfTheInstallation) {
    const StateDirectory state;
    InstallationLock first = state.lock();
    ASSERT_EQ(first.acquire(0), LockResult::Acquired);
    struct stat info {};
    ASSERT_EQ(::lstat(state.lockFile().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    InstallationLock second = state.lock();
    // Each lock opens the file itself, and flock belongs to that open, so two locks in one process
    // exclude each other as two processes do.
    EXPECT_EQ(second.acquire(0), LockResult::Busy);
    first.release();
    // release() closes the descriptor but leaves the file in place, so the second lock, opened
    // earlier, still refers to the same file.
    EXPECT_EQ(second.acquire(0), LockResult::Acquired);
}

// Wherever another account could have made or could hold the lock file, no
// lock is taken (the updater then stops before touching anything), and
// nothing is made where a planted link points.
TEST(LockPlaceTest, NoLockWhereAnotherAccountCouldTakeIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give the directories and files to another account";
    struct Case {
        const char* name;
        std::function<void(const StateDirectory&, const fs::path& elsewhere)> attack;
    };
    const std::vector<Case> cases = {
        {"state directory writable by every account",
         [](const StateDirectory& state, const fs::path&) {
             fs::permissions(state.path(), fs::perms(0777));
         }},
        {"directory above writable by others, not sticky",
         [](const StateDirectory& state, const fs::path&) {
             fs::permissions(state.path().parent_path(), fs::perms(0777));
         }},
        {"state directory writable through an ACL entry",
         [](const StateDirectory& state, const fs::path&) {
             // A failed ASSERT returns from this lambda only; the loop still goes on to the lock
             // check.
             ASSERT_EQ(testing::setAcl(state.path(), false, 05, {{false, 65534, 07}}, 07), 0);
         }},
        {"state directory of another account",
         [](const StateDirectory& state, const fs::path&) {
             ASSERT_EQ(::chown(state.path().c_str(), 65534, 65534), 0);
         }},
        {"lock file of another account",
         [](const StateDirectory& state, const fs::path&) {
             testing::writeFile(state.lockFile(), "");
             ASSERT_EQ(::chown(state.lockFile().c_str(), 65534, 65534), 0);
         }},
        {"lock name is a link",
         [](const StateDirectory& state, const fs::path& elsewhere) {
             // The target does not exist. If the link were followed, opening with O_CREAT would
             // make "planted.lock" there, which the last check in the loop would notice.
             fs::create_symlink(elsewhere / "planted.lock", state.lockFile());
         }},
        {"lock file with a second name",
         [](const StateDirectory& state, const fs::path& elsewhere) {
             testing::writeFile(state.lockFile(), "");
             // The file then has a link count of 2, while the lock accepts only 1.
             fs::create_hard_link(state.lockFile(), elsewhere / "second-name");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so that no change carries over to the next.
        const StateDirectory state;
        const fs::path elsewhere = state.scratch.path() / "elsewhere";
        fs::create_directories(elsewhere);
        // This must come before the lock is made: the constructor opens and checks the file, and
        // acquire() merely reports Failed when that left no descriptor.
        c.attack(state, elsewhere);
        InstallationLock lock = state.lock();
        EXPECT_EQ(lock.acquire(0), LockResult::Failed);
        EXPECT_FALSE(fs::exists(elsewhere / "planted.lock"));
    }
}

}  // namespace
}  // namespace kestrovan::updater
