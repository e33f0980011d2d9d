// Whole updates while another local user works against them: links planted at
// the names the updater creates, directories swapped for links between a check
// and the use, read-only installed files, and an updater that itself runs
// without rights beyond the installation's owner.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_test_support.h"
#include "updater/engine/file_system.h"
#include "updater/engine/run.h"
#include "updater/engine/steps.h"
#include "updater/engine/transaction_test_fixture.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::FastScratch;
using testing::ReleaseFixture;
using testing::treeDifference;

// A file and a directory outside the installation that the attacker wants the
// updater to overwrite, chmod or fill.
struct Victims {
    explicit Victims(const fs::path& root)
        : file(root / "outside" / "victim.txt"), directory(root / "outside" / "dir") {
        testing::writeBytes(file, "secret");
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        fs::create_directories(directory);
    }
    void expectUntouched() const {
        EXPECT_EQ(testing::readBytes(file), "secret");
        if (!testing::windowsPaths()) {
            EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        EXPECT_TRUE(fs::is_empty(directory)) << "something was written into " << directory;
    }
    fs::path file;
    fs::path directory;
};

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Acts between two of the updater's operations: right after the updater
// removed a stale temporary (the name is free and predictable), it plants a
// link there, once per temporary name.
class LinkPlanter final : public FileSystemWrapper {
  public:
    using Plant = std::function<std::error_code(const fs::path& at)>;
    LinkPlanter(std::string suffix, Plant plant)
        : FileSystemWrapper(realFileSystem()),
          suffix_(std::move(suffix)),
          plant_(std::move(plant)) {}

    void removeFile(const fs::path& path, std::error_code& ec) override {
        target().removeFile(path, ec);
        plantAfterRemoval(path);
    }
    std::uintmax_t removeAll(const fs::path& path, std::error_code& ec) override {
        const std::uintmax_t removed = target().removeAll(path, ec);
        plantAfterRemoval(path);
        return removed;
    }
    std::size_t plantedCount() const { return planted_.size(); }
    const std::set<std::string>& planted() const { return planted_; }
    std::error_code failure() const { return failure_; }

  private:
    void plantAfterRemoval(const fs::path& path) {
        const std::string name = path.filename().string();
        if (endsWith(name, suffix_) && planted_.insert(path.string()).second) {
            failure_ = plant_(path);
        }
    }

    std::string suffix_;
    Plant plant_;
    std::set<std::string> planted_;
    std::error_code failure_;
};

// Runs `swap` when the release file `source` is locked for the second time:
// the first lock verifies the release before anything changes, the second
// comes once the updater has checked the target path of that file and is
// about to create its temporary there.
class SwapOnSecondLock final : public FileSystemWrapper {
  public:
    SwapOnSecondLock(fs::path source, std::function<void()> swap)
        : FileSystemWrapper(realFileSystem()), source_(std::move(source)), swap_(std::move(swap)) {}

    std::unique_ptr<FileHandle> openFile(const fs::path& path, OpenMode mode, std::error_code& ec,
                                         std::uint32_t permissionBits = 0) override {
        if (mode == OpenMode::ReadLocked && path.lexically_normal() == source_.lexically_normal() &&
            ++locks_ == 2) {
            swap_();
        }
        return target().openFile(path, mode, ec, permissionBits);
    }

  private:
    fs::path source_;
    std::function<void()> swap_;
    int locks_ = 0;
};

// Runs `swap` when the run first holds its directories, before it has looked
// at any of them.
class SwapAtFirstHold final : public FileSystemWrapper {
  public:
    explicit SwapAtFirstHold(std::function<void()> swap)
        : FileSystemWrapper(realFileSystem()), swap_(std::move(swap)) {}

    void holdDirectories(const std::vector<fs::path>& directories) override {
        if (swap_) {
            const std::function<void()> swap = std::move(swap_);
            swap_ = nullptr;
            swap();
        }
        target().holdDirectories(directories);
    }

  private:
    std::function<void()> swap_;
};

class HostileFileSystemTest : public ::testing::Test {
  protected:
    HostileFileSystemTest() : fixture(scratch.path(), testing::standardRelease()) {}

    FastScratch scratch;
    ReleaseFixture fixture;
    Victims victims{scratch.path()};
};

// Every temporary the updater creates (backup copies, target copies, journal
// slots) is created exclusively, never through what holds its name.
TEST_F(HostileFileSystemTest, LinksPlantedAtTemporaryNamesAreNeverWrittenThrough) {
    struct Case {
        const char* name;
        const char* suffix;
        bool hardLink;
    };
    const Case cases[] = {
        {"symbolic link at the copy temporaries", ".kestrovan-update-new", false},
        {"hard link at the copy temporaries", ".kestrovan-update-new", true},
        {"symbolic link at the journal temporary", ".new", false},
        {"hard link at the journal temporary", ".new", true},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.reset();
        const fs::path victim = victims.file;
        LinkPlanter planter(c.suffix, [&](const fs::path& at) {
            return c.hardLink ? testing::createHardLink(victim, at)
                              : testing::createSymbolicLink(victim, at, false);
        });
        TransactionOutcome outcome;
        std::string details;
        outcome = runTransaction(fixture.options(planter), &details);
        if (planter.failure()) {
            // Wine creates hard links but no symbolic links: the other cases run.
            skipped += std::string(skipped.empty() ? "" : ", ") + c.name + " (" +
                       planter.failure().message() + ")";
            continue;
        }
        ASSERT_GT(planter.plantedCount(), 0u) << details;
        victims.expectUntouched();
        // The planted name either made a step fail and the update roll back,
        // or was replaced by the updater's own file.
        // A failed backup leaves the target as it was for the next run.
        if (outcome.status == TransactionPhase::Committed) {
            EXPECT_EQ(treeDifference(fixture.installed, fixture.targetTree()), "");
        } else if (outcome.status == TransactionPhase::Rollback) {
            // Names planted at the restore temporaries too stop the rollback;
            // the next run, once the neighbour's links are gone, finishes it.
            EXPECT_NE(details.find("; rollback incomplete: "), std::string::npos) << details;
            for (const std::string& link : planter.planted())
                fs::remove(fs::path(link));
            std::string again;
            EXPECT_EQ(runTransaction(fixture.options(), &again).status,
                      TransactionPhase::RolledBack)
                << again;
            EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "") << again;
            victims.expectUntouched();
        } else {
            EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "") << details;
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << "links the platform cannot create; not run: " << skipped;
}

// The attacker owns a directory inside the installation and swaps it for a
// link to a directory outside after the updater checked the path and before
// it writes there. The swap is made at the host's level (under Wine by the
// Unix side: a directory the updater holds cannot be renamed by name).
TEST_F(HostileFileSystemTest, DirectorySwappedForALinkMidRunIsNotFollowed) {
    struct Case {
        const char* name;
        std::string swapped;  // the directory of the target replaced by a link
        std::string entry;    // swapped once this entry's release file is verified
    };
    const Case cases[] = {
        {"existing directory", "data", "data/config.txt"},
        {"directory the update created", "plugins/extra", "plugins/extra/readme.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.reset();
        const fs::path source = fixture.source / fs::path(c.entry);
        std::string planted;
        const fs::path swapped = fixture.target / fs::path(c.swapped);
        SwapOnSecondLock swapper(source, [&] {
            std::string reason;
            planted = testing::swapForHostLink(swapped, victims.directory, reason)
                          ? "yes"
                          : "failed: " + reason;
        });
        TransactionOutcome outcome;
        std::string details;
        outcome = runTransaction(fixture.options(swapper), &details);
        if (planted.rfind("failed", 0) == 0)
            GTEST_SKIP() << "the platform cannot create a directory link: " << planted;
        ASSERT_EQ(planted, "yes");
        victims.expectUntouched();
        EXPECT_NE(outcome.status, TransactionPhase::Committed) << details;
        // Put the attacker's swap back so that the next case starts clean.
        testing::restoreSwapped(swapped);
    }
}

// A directory of the run (the target, the release source, the transaction
// directory) that is a link when the run starts, swapped in after the request
// was checked: the run judges and acts on the path it was given, walked
// without following a link, so it never resolves the link by name and works
// on the directory behind it, and nothing there changes.
TEST_F(HostileFileSystemTest, DirectorySwappedForALinkBeforeTheRunIsNotFollowed) {
    struct Case {
        const char* name;
        fs::path swapped;
    };
    const Case cases[] = {
        {"target", fixture.target},
        {"release source", fixture.source},
        {"transaction directory", fixture.transactionDirectory()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixture.reset();
        fs::create_directories(c.swapped);
        std::string planted;
        SwapAtFirstHold swapper([&] {
            std::string reason;
            planted = testing::swapForHostLink(c.swapped, victims.directory, reason)
                          ? "yes"
                          : "failed: " + reason;
        });
        std::string details;
        const TransactionOutcome outcome = runTransaction(fixture.options(swapper), &details);
        if (planted.rfind("failed", 0) == 0)
            GTEST_SKIP() << "the platform cannot create a directory link: " << planted;
        ASSERT_EQ(planted, "yes");
        victims.expectUntouched();
        EXPECT_NE(outcome.status, TransactionPhase::Committed) << details;
        testing::restoreSwapped(c.swapped);
        EXPECT_EQ(treeDifference(fixture.baseline, fixture.targetTree()), "");
    }
}

fs::perms permissionsOf(const fs::path& path) {
    return fs::status(path).permissions() & fs::perms::all;
}

// A read-only installed file (mode 0444; FILE_ATTRIBUTE_READONLY) is backed
// up, replaced, and restored by a rollback with its attributes, by an updater
// that has no rights beyond the installation owner's (root ignores the mode).
TEST_F(HostileFileSystemTest, ReadOnlyInstalledFilesAreReplacedAndRestored) {
    const fs::path readOnly = fixture.target / "data" / "config.txt";
    // Windows shows FILE_ATTRIBUTE_READONLY as no write bits.
    const fs::perms readOnlyBits =
        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    auto makeReadOnly = [&] {
        fixture.reset();
        fs::permissions(readOnly,
                        fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    };
    bool passed = false;
    std::string reason;
    const bool ran = testing::runUnprivileged(
        [&](const testing::UnprivilegedAccount& account) {
            makeReadOnly();
            testing::giveTree(scratch.path(), account);
        },
        [&] {
            bool ok = true;
            auto check = [&ok](bool condition, const std::string& what) {
                if (!condition) {
                    std::fprintf(stderr, "failed: %s\n", what.c_str());
                    ok = false;
                }
            };
            std::string details;
            TransactionOutcome outcome = runTransaction(fixture.options(), &details);
            check(outcome.status == TransactionPhase::Committed, "update committed: " + details);
            check(treeDifference(fixture.installed, fixture.targetTree()).empty(),
                  "release installed");
            check(permissionsOf(fixture.transactionDirectory() / "backup" / "data" /
                                "config.txt") == readOnlyBits,
                  "the backup keeps the read-only attribute");

            // A second update over the same read-only file that fails after
            // applying everything rolls back to the read-only original.
            std::error_code ignored;
            fs::permissions(fixture.target, fs::perms::owner_all, fs::perm_options::add, ignored);
            // The backup is read-only: the updater's own removal copes with that.
            realFileSystem().removeAll(fixture.workspace / "transaction", ignored);
            fs::remove_all(fixture.target / "data", ignored);
            testing::writeTree(fixture.target, {{"data/", testing::kDirectory},
                                                {"data/config.txt", "old configuration"}});
            fs::permissions(
                readOnly, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                fs::perm_options::remove);
            StepHook failLate = [&](std::int32_t point, std::uint64_t index) {
                if (point == static_cast<std::int32_t>(StepPoint::AfterApply) &&
                    index + 1 == fixture.inventory.size() + fixture.deletions.size()) {
                    throw std::runtime_error("apply failed on purpose");
                }
            };
            outcome =
                runTransaction(fixture.options(RecoveryPolicy::RollForward, failLate), &details);
            check(outcome.status == TransactionPhase::RolledBack, "rolled back: " + details);
            check(testing::readBytes(readOnly) == "old configuration", "original restored");
            check(permissionsOf(readOnly) == readOnlyBits, "the restored file is read-only again");
            return ok;
        },
        passed, reason);
    std::error_code ignored;
    fs::permissions(readOnly, fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::permissions(fixture.transactionDirectory() / "backup" / "data" / "config.txt",
                    fs::perms::owner_write, fs::perm_options::add, ignored);
    if (!ran)
        GTEST_SKIP() << reason;
    EXPECT_TRUE(passed) << "see the failed checks above";
}

}  // namespace
}  // namespace kestrovan::updater
