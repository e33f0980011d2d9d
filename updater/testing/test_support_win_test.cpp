// The waiting helper under Windows sharing rules. A program that renames a
// finished file into place (MoveFileExW) renames it through a handle with
// delete access, which it closes only after the new name has appeared; until
// then an open that does not share delete access, as std::ifstream's does
// not, fails with a sharing violation. POSIX opens know no sharing modes, so
// there the name's appearance is the whole story.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "updater/testing/test_support.h"

namespace kestrovan::updater::testing {
namespace {

TEST(WaitForFileTest, WaitsUntilTheRenamerLetsGoOfTheFile) {
    ScratchDirectory scratch;
    const std::filesystem::path path = scratch.path() / "restart-record.txt";
    writeFile(path, "C:\\work dir");
    // The handle MoveFileExW holds while it renames.
    const HANDLE renamer = CreateFileW(path.c_str(), DELETE | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                       /*dwFlagsAndAttributes=*/0, /*hTemplateFile=*/nullptr);
    ASSERT_NE(renamer, INVALID_HANDLE_VALUE) << GetLastError();
    std::thread finish([renamer] {
        Sleep(300);
        CloseHandle(renamer);
    });
    const std::optional<std::string> content = waitForFile(path);
    finish.join();
    EXPECT_EQ(content, std::optional<std::string>("C:\\work dir"));
}

}  // namespace
}  // namespace kestrovan::updater::testing
