// A FileSystem for tests that counts the engine's file operations and can make
// one of them fail or cut the power at it.
//
// Usage: wrap the real file system, pass the wrapper to the code under test
// (the engine's entry points and lower functions take the FileSystem they act
// through), run the code once to count the operations, then run it again for
// N = 1..count with failOperation(N, ...) or cutPowerAt(N).
//
// Power-cut model (after LevelDB's fault-injection test): the wrapper remembers,
// for every file it has seen written, the content that is durable (the content
// before the first write, or what the last flush made durable), and every
// namespace change (created or deleted files and directories) whose directory
// has not been synced since. The model is strict: a change of a directory entry
// is durable only once its own parent directory is synced, which the seam's
// contract does at every completed move (both directories), removal (the
// parent), directory creation (each new directory's parent) and directory
// sync (that directory); a file created by openFile or copyFile stays
// undurable by name until then, and a sync of one
// directory makes nothing durable elsewhere (no file system's journal is
// assumed to carry other directories along). File data is durable only once
// flushed; a copy is flushed by contract. At the cut the wrapper closes every
// handle it handed out, reverts each tracked file to its durable content,
// undoes the namespace changes not yet durable (newest first: created files
// and directories disappear, deleted ones come back with their durable
// content), then throws SimulatedCrash; every later operation fails with an
// I/O error.
// A move that was not completed (the cut operation itself) never happened.
//
// Files that existed before the wrapper saw them are taken as durable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "updater/engine/engine_test_support.h"
#include "updater/engine/file_system.h"

namespace kestrovan::updater {

class FaultInjectingFileSystem : public FileSystemWrapper {
  public:
    explicit FaultInjectingFileSystem(FileSystem& target = realFileSystem());
    ~FaultInjectingFileSystem() override;

    // Number of operations performed or attempted so far (all kinds, or one kind).
    std::uint64_t operationCount() const noexcept { return count_; }
    std::uint64_t operationCount(FileOperation kind) const noexcept;
    // One line per operation: "<n> <kind> <path>", for diagnosing a failing case.
    const std::vector<std::string>& operationLog() const noexcept { return log_; }

    // The nth operation (1-based, counted among operations of `kind` when given)
    // is not performed and fails with `error` instead. One failure per arming.
    void failOperation(std::uint64_t n, std::error_code error,
                       std::optional<FileOperation> kind = std::nullopt);

    // Power fails at the nth operation (1-based, among operations of `kind` when
    // given): it is not performed, everything not yet durable is dropped and
    // SimulatedCrash is thrown.
    void cutPowerAt(std::uint64_t n, std::optional<FileOperation> kind = std::nullopt);

    // Cuts the power now, between operations, without throwing.
    void cutPowerNow();

    bool powerIsCut() const noexcept { return dead_; }

    // FileSystem
    std::unique_ptr<FileHandle> openFile(const std::filesystem::path& path, OpenMode mode,
                                         std::error_code& ec,
                                         std::uint32_t permissionBits = 0) override;
    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to,
                       std::error_code& ec) override;
    void removeFile(const std::filesystem::path& path, std::error_code& ec) override;
    bool remove(const std::filesystem::path& path, std::error_code& ec) override;
    std::uintmax_t removeAll(const std::filesystem::path& path, std::error_code& ec) override;
    bool createDirectories(const std::filesystem::path& path, std::error_code& ec,
                           std::uint32_t permissionBits = kPublicDirectoryBits) override;
    std::filesystem::file_status status(const std::filesystem::path& path,
                                        std::error_code& ec) override;
    std::filesystem::file_status symlinkStatus(const std::filesystem::path& path,
                                               std::error_code& ec) override;
    std::uintmax_t fileSize(const std::filesystem::path& path, std::error_code& ec) override;
    PathAttributes attributes(const std::filesystem::path& path, std::error_code& ec) override;
    std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path,
                                              std::error_code& ec) override;
    std::vector<TreeEntry> listTree(const std::filesystem::path& path,
                                    std::error_code& ec) override;
    void copyFile(const std::filesystem::path& from, const std::filesystem::path& to,
                  std::error_code& ec, std::uint64_t size = kSizeWhenOpened,
                  CopySource source = CopySource::Any) override;
    void syncDirectory(const std::filesystem::path& path, std::error_code& ec) override;

  private:
    class TrackedHandle;
    friend class TrackedHandle;

    // Counts one operation; returns false (with `ec` set) when it must not be
    // performed. Throws SimulatedCrash at an armed power cut.
    bool begin(FileOperation kind, const std::filesystem::path& path, std::error_code& ec);

    struct FileState {
        std::string durable;  // the content a power cut leaves ("" for a new file)
        std::string current;  // the content written so far
    };
    struct Undo {
        enum class Kind {
            RemoveCreatedFile,
            RemoveCreatedDirectory,
            RestoreFile,
            RestoreDirectory
        };
        Kind kind;
        std::filesystem::path path;
        std::string content;
    };

    static std::string key(const std::filesystem::path& path);
    void trackBeforeWrite(const std::filesystem::path& path);
    void markDurable(const std::filesystem::path& path);
    void recordRemoval(const std::filesystem::path& path);
    void recordCreatedDirectories(const std::filesystem::path& path);
    // Makes the pending namespace changes of entries directly in `directory` durable.
    void markDirectorySynced(const std::filesystem::path& directory);
    void revert();

    std::uint64_t count_ = 0;
    std::map<FileOperation, std::uint64_t> kindCounts_;
    std::vector<std::string> log_;

    struct Arm {
        std::uint64_t n = 0;
        std::optional<FileOperation> kind;
        std::error_code error;
        bool powerCut = false;
    };
    std::optional<Arm> arm_;
    bool dead_ = false;

    std::map<std::string, std::filesystem::path> paths_;  // key -> path
    std::map<std::string, FileState> files_;              // files written in this scope
    std::vector<Undo> undo_;                              // namespace changes not yet durable
    std::set<TrackedHandle*> handles_;
};

}  // namespace kestrovan::updater
