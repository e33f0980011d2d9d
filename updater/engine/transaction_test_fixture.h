// Test fixture for whole update transactions: a staged release, an
// installation target and a workspace, and trees compared by content.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "updater/engine/file_system.h"
#include "updater/engine/transaction.h"
#include "updater/lists.h"

namespace kestrovan::updater::testing {

// A directory tree by content: relative path with "/" separators -> bytes;
// a directory appears as "path/" -> "<dir>".
using Tree = std::map<std::string, std::string>;
inline const std::string kDirectory = "<dir>";

Tree readTree(const std::filesystem::path& root);
void writeTree(const std::filesystem::path& root, const Tree& tree);
// Empty when equal; otherwise one line per differing path.
std::string treeDifference(const Tree& expected, const Tree& actual);

void writeBytes(const std::filesystem::path& path, const std::string& bytes);
std::string readBytes(const std::filesystem::path& path);

// A fresh directory removed with its contents on destruction. It lies on a
// memory file system where one is reachable (Linux's /dev/shm): the
// transaction tests flush thousands of small files, which costs milliseconds
// each on a disk and microseconds there. Not under Wine, where /dev/shm's
// sticky bit is invisible and the trust rule refuses to work beneath it.
class FastScratch {
  public:
    FastScratch();
    ~FastScratch();
    FastScratch(const FastScratch&) = delete;
    FastScratch& operator=(const FastScratch&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct ReleaseSpec {
    Tree baseline;                       // the target before the update
    Tree release;                        // the staged release (files only)
    std::vector<std::string> deletions;  // managed deletions
};

// Replaced files (the executable among them), new files in new nested
// directories, an empty file, managed deletions of a present and an absent
// file, and files the update does not manage.
ReleaseSpec standardRelease();

// Lays out `shape` below `root`: "source" (the release), "target" (the
// baseline) and "workspace". The inventory is computed from the release files.
class ReleaseFixture {
  public:
    ReleaseFixture(const std::filesystem::path& root, ReleaseSpec shape);

    std::filesystem::path source, target, workspace;
    SourceInventory inventory;
    ManagedDeletionList deletions;
    Tree baseline;   // the target as it is before the update
    Tree installed;  // the target as a committed update must leave it

    std::filesystem::path transactionDirectory() const { return workspace / "transaction"; }
    // The options of the fixture's update, acting through `files` (by default
    // the real file system).
    TransactionOptions options(FileSystem& files,
                               RecoveryPolicy policy = RecoveryPolicy::RollForward,
                               StepHook hook = {}) const;
    TransactionOptions options(RecoveryPolicy policy = RecoveryPolicy::RollForward,
                               StepHook hook = {}) const;
    // Puts the baseline back into the target and empties the workspace.
    void reset() const;
    Tree targetTree() const { return readTree(target); }
};

std::string sha256HexOf(const std::string& bytes);

}  // namespace kestrovan::updater::testing
