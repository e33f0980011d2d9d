#include "updater/engine/fault_injection.h"

#include <gtest/gtest.h>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_test_support.h"
#include "updater/engine/transaction.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;

void writeNew(FileSystem& files, const fs::path& path, const std::string& content) {
    std::error_code ec;
    auto file = files.openFile(path, OpenMode::CreateTruncate, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::size_t written = 0;
    file->write(content.data(), content.size(), written, ec);
    ASSERT_FALSE(ec) << ec.message();
}

// What survives a power cut depends on what was made durable before it.
TEST(FaultInjectionTest, PowerCutKeepsOnlyDurableState) {
    ScratchDirectory scratch;
    const fs::path dir = scratch.path();
    writeFile(dir / "old.txt", "old");
    writeFile(dir / "doomed.txt", "doomed");
    writeFile(dir / "other" / "kept.txt", "kept");
    {
        FaultInjectingFileSystem faults;
        // Created and flushed in a directory that is never synced afterwards:
        // the syncs of other directories below do not carry it along.
        writeNew(faults, dir / "other" / "c.txt", "c");
        flushFileToDisk(faults, dir / "other" / "c.txt");
        // Flushed and moved into place: durable (a non-ASCII name on purpose).
        writeNew(faults, dir / nativePath(L"\u00e4.new"), "flushed");
        flushFileToDisk(faults, dir / nativePath(L"\u00e4.new"));
        moveReplacing(faults, dir / nativePath(L"\u00e4.new"), dir / nativePath(L"\u00e4.txt"));
        // Moved without a flush: the name survives, the data does not.
        writeNew(faults, dir / "b.new", "unflushed");
        moveReplacing(faults, dir / "b.new", dir / "b.txt");
        // Overwritten without a flush: the old content comes back.
        writeNew(faults, dir / "old.txt", "overwritten");
        // Created and flushed, then its directory synced by a removal there:
        // both the new name and the removal are durable.
        writeNew(faults, dir / "d.txt", "d");
        flushFileToDisk(faults, dir / "d.txt");
        std::error_code ec;
        faults.removeFile(dir / "doomed.txt", ec);
        ASSERT_FALSE(ec);
        // Directory creation syncs each new directory's parent.
        faults.createDirectories(dir / "x" / "y", ec);
        ASSERT_FALSE(ec);
        // Created after the last sync of its directory: it disappears.
        writeNew(faults, dir / "e.txt", "e");
        flushFileToDisk(faults, dir / "e.txt");
        faults.cutPowerNow();
        EXPECT_TRUE(faults.powerIsCut());
        faults.removeFile(dir / nativePath(L"\u00e4.txt"), ec);
        EXPECT_EQ(ec, deviceNotReadyError()) << "operations after the cut fail";
    }
    EXPECT_EQ(readFile(dir / nativePath(L"\u00e4.txt")), "flushed");
    EXPECT_EQ(readFile(dir / "b.txt"), "");
    EXPECT_EQ(readFile(dir / "old.txt"), "old");
    EXPECT_FALSE(fs::exists(dir / "other" / "c.txt"));
    EXPECT_EQ(readFile(dir / "other" / "kept.txt"), "kept");
    EXPECT_EQ(readFile(dir / "d.txt"), "d");
    EXPECT_FALSE(fs::exists(dir / "doomed.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "x" / "y"));
    EXPECT_FALSE(fs::exists(dir / "e.txt"));
    EXPECT_FALSE(fs::exists(dir / nativePath(L"\u00e4.new")));
}

TEST(FaultInjectionTest, ArmedOperationFailsOnceWithTheChosenError) {
    ScratchDirectory scratch;
    writeFile(scratch.path() / "f", "f");
    FaultInjectingFileSystem faults;
    std::error_code ec;
    faults.status(scratch.path() / "f", ec);
    faults.failOperation(2, accessDeniedError(), FileOperation::Status);
    faults.attributes(scratch.path() / "f", ec);
    EXPECT_FALSE(ec);
    faults.listDirectory(scratch.path(), ec);
    EXPECT_FALSE(ec) << "another kind does not count";
    faults.status(scratch.path() / "f", ec);
    EXPECT_EQ(ec, accessDeniedError());
    faults.status(scratch.path() / "f", ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(faults.operationCount(), 5u);
    EXPECT_EQ(faults.operationCount(FileOperation::Status), 4u);

    faults.cutPowerAt(1, FileOperation::Move);
    EXPECT_THROW(moveReplacing(faults, scratch.path() / "f", scratch.path() / "g"), SimulatedCrash);
    EXPECT_TRUE(fs::exists(scratch.path() / "f")) << "the cut move never happened";
    EXPECT_FALSE(fs::exists(scratch.path() / "g"));
}

TEST(FaultInjectionTest, ErrorsReadLikeTheSystemsOwn) {
    const std::system_error error(diskFullError(), "Could not write");
    EXPECT_EQ(std::string(error.what()), "Could not write: " + diskFullError().message());
    EXPECT_FALSE(diskFullError().message().empty());
    EXPECT_NE(diskFullError(), accessDeniedError());
    EXPECT_NE(accessDeniedError(), sharingViolationError());
}

}  // namespace
}  // namespace kestrovan::updater
