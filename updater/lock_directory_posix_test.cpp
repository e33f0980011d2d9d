#include "updater/lock_directory_posix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "updater/engine/engine_test_support.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

// Another local user got to the predictable names first. The lock must then
// come from the next trusted place, never from what the squatter made, and
// never be refused for good.
TEST(LockDirectoryTest, SquattedOrLinkedPlacesAreSkipped) {
    struct Case {
        const char* name;
        // Prepares the first base `squatted`; `elsewhere` is a directory the
        // attacker would like the lock file to be created in.
        std::function<bool(const fs::path& squatted, const fs::path& elsewhere)> attack;
    };
    const std::string own = "kestrovan-" + std::to_string(geteuid());
    const std::vector<Case> cases = {
        {"private directory made by another user",
         [&](const fs::path& squatted, const fs::path&) {
             fs::create_directories(squatted / own);
             fs::permissions(squatted / own, fs::perms::all);
             if (geteuid() == 0)
                 return ::chown((squatted / own).c_str(), 999, 999) == 0;
             return true;  // an open mode is what a non-root test can show
         }},
        {"private directory is a link",
         [&](const fs::path& squatted, const fs::path& elsewhere) {
             fs::create_directories(squatted);
             fs::permissions(elsewhere, fs::perms::owner_all);
             return !testing::createSymbolicLink(elsewhere, squatted / own, true);
         }},
        {"base is a link",
         [&](const fs::path& squatted, const fs::path& elsewhere) {
             fs::remove(squatted);
             return !testing::createSymbolicLink(elsewhere, squatted, true);
         }},
        {"base writable by others without the sticky bit",
         [&](const fs::path& squatted, const fs::path&) {
             fs::create_directories(squatted);
             fs::permissions(squatted, fs::perms::all);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDirectory scratch;
        const fs::path squatted = scratch.path() / "squatted";
        const fs::path elsewhere = scratch.path() / "elsewhere";
        const fs::path trusted = scratch.path() / "trusted";
        fs::create_directories(squatted);
        fs::create_directories(elsewhere);
        fs::create_directories(trusted);
        ASSERT_TRUE(c.attack(squatted, elsewhere));

        const int fd = openLockFile({squatted.string(), trusted.string()}, "x.lock");
        ASSERT_GE(fd, 0) << "a squatter must not make the lock fail";
        struct stat opened {};
        struct stat expected {};
        ASSERT_EQ(::fstat(fd, &opened), 0);
        ASSERT_EQ(::stat((trusted / own / "x.lock").c_str(), &expected), 0);
        EXPECT_EQ(opened.st_ino, expected.st_ino);
        EXPECT_EQ(expected.st_mode & 0777, 0600u);
        EXPECT_FALSE(fs::exists(elsewhere / "x.lock"));
        EXPECT_FALSE(fs::exists(elsewhere / own));
        ::close(fd);
    }
}

TEST(LockDirectoryTest, TheSameFileIsFoundAgainAndNoTrustedPlaceMeansNoLock) {
    testing::ScratchDirectory scratch;
    const int first = openLockFile({scratch.path().string()}, "y.lock");
    const int second = openLockFile({scratch.path().string()}, "y.lock");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(::fstat(first, &a), 0);
    ASSERT_EQ(::fstat(second, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ::close(first);
    ::close(second);

    EXPECT_EQ(openLockFile({}, "y.lock"), -1);
    EXPECT_EQ(openLockFile({"relative/base"}, "y.lock"), -1);
    EXPECT_EQ(openLockFile({scratch.path().string()}, "../y.lock"), -1);
}

TEST(LockDirectoryTest, RootUsesARootOwnedPlace) {
    const std::vector<std::string> bases = lockDirectoryBases();
    ASSERT_FALSE(bases.empty());
    if (geteuid() == 0) {
        EXPECT_EQ(bases, std::vector<std::string>{"/run"});
    } else {
        EXPECT_EQ(bases.front(), "/run/user/" + std::to_string(geteuid()));
    }
}

}  // namespace
}  // namespace kestrovan::updater
