/*
 * Tests the lists on two levels, over a small release tree in the temporary directory. Some tests
 * call the serializers directly and read the text back with the updater's own readers. The others
 * run the built program and check its exit code, its messages and the files it leaves, taking the
 * serializers' result as the expected output.
 */
#include "updater/tools/update_lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "updater/testing/test_support.h"
#include "updater/text.h"

namespace kestrovan::updater::tools {
namespace {
namespace fs = std::filesystem;

// Gives each test a directory named after it, so different tests do not meet in the same tree.
// Outputs that a test places beside root_ are outside the reach of TearDown, and the test must
// remove them itself.
class UpdateListsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kv-lists-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // A run that ended before TearDown may have left files, which would show up in the
        // inventory.
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub" / "deeper");
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const fs::path& relative, const std::string& content) {
        // The temporary stream is closed at the end of the statement, so the content is on file
        // before the next step reads it. Binary mode keeps the size equal to the content's length.
        std::ofstream(root_ / relative, std::ios::binary) << content;
    }
    fs::path root_;
};

TEST_F(UpdateListsTest, InventoryIsCanonicalAndReadBackByTheUpdater) {
    write("Kestrovan.exe", "app");
    write("a.txt", "abc");
    write("sub/deeper/Z.dat", "");
    // Larger than the 65536-byte read buffer, so hashing has to go round its loop more than once.
    write("sub/b.bin", std::string(70000, 'x'));

    const std::string text = serializedInventory(root_);
    SourceInventory read;
    std::string message;
    ASSERT_TRUE(readSourceInventory(text, read, &message)) << message;
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(toPortableUtf8(read.back().relativePath),
              "Kestrovan.exe");  // the executable sorts last
    // The expected order is a.txt, sub/b.bin, sub/deeper/Z.dat, Kestrovan.exe; the indexes below
    // depend on it.
    EXPECT_EQ(toPortableUtf8(read[0].relativePath), "a.txt");
    EXPECT_EQ(read[0].size, 3u);
    // The well-known SHA-256 of "abc"; the one expected for read[2] is that of empty input, which
    // covers a file without a single byte to hash.
    EXPECT_EQ(read[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(read[1].size, 70000u);
    EXPECT_EQ(read[2].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(UpdateListsTest, DeletionsAreSortedByKeyAndUnsafePathsRefused) {
    const std::string text = serializedDeletions({"old/B.txt", "old/a.txt"});
    ManagedDeletionList read;
    ASSERT_TRUE(readManagedDeletionList(text, read));
    ASSERT_EQ(read.size(), 2u);
    // Given second and read back first. By plain byte values "B" (0x42) would precede "a" (0x61),
    // so this also shows that the sort key is not the raw path.
    EXPECT_EQ(toPortableUtf8(read[0]), "old/a.txt");
    EXPECT_EQ(serializedDeletions({}), "D1\n");
    EXPECT_THROW(serializedDeletions({"../escape"}), std::runtime_error);
}

TEST_F(UpdateListsTest, LinksInTheReleaseAreRefused) {
    write("Kestrovan.exe", "app");
    std::error_code ec;
    // The link leads to a regular file of the same release, so a check that followed links would
    // accept it. The error_code overload lets the test skip where links may not be created.
    fs::create_symlink(root_ / "Kestrovan.exe", root_ / "link.exe", ec);
    if (ec)
        GTEST_SKIP() << "symbolic links cannot be created here: " << ec.message();
    EXPECT_THROW(serializedInventory(root_), std::runtime_error);
}

fs::path program() {
    return testing::hostPath(KESTROVAN_UPDATE_LISTS_PROGRAM);
}

// The program itself: an existing output is kept unless --force is given, and
// "-" is standard output, never a file of that name.
TEST_F(UpdateListsTest, ExistingOutputIsKeptUnlessForcedAndDashIsStandardOutput) {
    write("Kestrovan.exe", "app");
    const fs::path release = root_;
    // Beside the release and not in it; otherwise the output would itself become an entry of the
    // inventory.
    const fs::path output = root_.parent_path() / (root_.filename().string() + "-inventory.txt");
    std::ofstream(output, std::ios::binary) << "keep";

    testing::RunResult result =
        testing::runProgram(program(), {L"inventory", release.wstring(), output.wstring()});
    // The command line is valid and only the writing is refused, so the code is 1 and not 2.
    EXPECT_EQ(result.exitCode, 1);
    if (testing::capturesStandardError()) {
        EXPECT_EQ(result.standardError,
                  "KestrovanUpdateLists: " + output.string() + " exists; --force replaces it\n");
    }
    EXPECT_EQ(testing::readFile(output), "keep");

    result = testing::runProgram(program(),
                                 {L"inventory", L"--force", release.wstring(), output.wstring()});
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    // Computed afresh from the unchanged tree, so the program's file must match the serializer
    // byte for byte.
    EXPECT_EQ(testing::readFile(output), serializedInventory(root_));
    fs::remove(output);

    const fs::path standardOutput = root_.parent_path() / (root_.filename().string() + "-out.txt");
    result = testing::runProgram(program(), {L"deletions", L"-", L"old/a.txt", L"B.txt"},
                                 standardOutput);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    // The comparison is exact, so any line-end translation on the way to standard output would
    // show here.
    EXPECT_EQ(testing::readFile(standardOutput), serializedDeletions({"old/a.txt", "B.txt"}));
    EXPECT_FALSE(fs::exists("-"));
    fs::remove(standardOutput);
}

// A link at the output's name is never written through, even with --force:
// the file it leads to stays as it was.
TEST_F(UpdateListsTest, LinkAtTheOutputNameIsNeverWrittenThrough) {
    const fs::path victim = root_ / "victim.txt";
    write("victim.txt", "victim");
    const fs::path output = root_.parent_path() / (root_.filename().string() + "-link.txt");
    std::error_code ec;
    fs::create_symlink(victim, output, ec);
    if (ec)
        GTEST_SKIP() << "symbolic links cannot be created here: " << ec.message();
    // The two modes refuse the link by different routes: without --force because the name exists,
    // with --force because a link is not opened for replacing. Both must end in exit code 1.
    for (const bool force : {false, true}) {
        std::vector<std::wstring> arguments{L"deletions"};
        if (force)
            arguments.push_back(L"--force");
        arguments.insert(arguments.end(), {output.wstring(), L"old.txt"});
        EXPECT_EQ(testing::runProgram(program(), arguments).exitCode, 1) << force;
        EXPECT_EQ(testing::readFile(victim), "victim");
    }
    // Removes the link itself, not the file it leads to.
    fs::remove(output);
}

// A path as the wide text a command line carries, independent of the locale.
std::wstring wideOf(const fs::path& path) {
    // Goes through UTF-8 and the updater's own decoder, because path::wstring may depend on the
    // locale on POSIX.
    const std::u8string utf8 = path.u8string();
    return utf8ToWide(std::string(utf8.begin(), utf8.end()));
}

// Paths reach the tool whole, whatever the system's code page.
TEST_F(UpdateListsTest, NonAsciiPathsAreTakenAsGiven) {
    write("sub/Kestrovan.exe", "app");
    const fs::path release = root_ / "sub" / u8"r\u00e9lease";
    // SetUp's empty directory becomes the release, so after the next rename it holds Kestrovan.exe
    // alone, under a path with a non-ASCII letter.
    fs::rename(root_ / "sub" / "deeper", release);
    fs::rename(root_ / "sub" / "Kestrovan.exe", release / "Kestrovan.exe");
    // Inside root_, where TearDown removes it, but outside the release, so it does not list
    // itself.
    const fs::path output = root_ / u8"inv\u00e9ntaire.txt";
    const testing::RunResult result =
        testing::runProgram(program(), {L"inventory", wideOf(release), wideOf(output)});
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(testing::readFile(output), serializedInventory(release));
}

TEST_F(UpdateListsTest, CommandLineErrorsAndHelp) {
    const fs::path standardOutput = root_ / "out.txt";
    testing::RunResult result = testing::runProgram(program(), {L"--help"}, standardOutput);
    EXPECT_EQ(result.exitCode, 0);
    // rfind with position 0 tests for a prefix: it can match only at the start, and gives 0 when
    // it does.
    EXPECT_EQ(testing::readFile(standardOutput).rfind("usage: KestrovanUpdateLists inventory", 0),
              0u);
    result = testing::runProgram(program(), {L"--version"}, standardOutput);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(testing::readFile(standardOutput).rfind("KestrovanUpdateLists ", 0), 0u);

    // One case for each of four checks in main, with the start of the message it must print. In
    // the "--froce" case the misspelt option would otherwise be taken as OUTPUT and "out.txt" as a
    // path to delete.
    const struct {
        std::vector<std::wstring> arguments;
        const char* reason;
    } cases[] = {
        {{}, "no command given"},
        {{L"inventroy", L"a", L"b"}, "unknown command 'inventroy'"},
        {{L"deletions", L"--froce", L"out.txt"}, "unknown option '--froce'"},
        {{L"inventory", L"release"}, "inventory takes RELEASE_DIR and OUTPUT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        result = testing::runProgram(program(), c.arguments, standardOutput);
        EXPECT_EQ(result.exitCode, 2);
        if (testing::capturesStandardError()) {
            EXPECT_EQ(result.standardError.rfind(
                          std::string("KestrovanUpdateLists: ") + c.reason + "\nusage: ", 0),
                      0u)
                << result.standardError;
        }
    }
    // The refused command lines must not have created files under the names they mention.
    EXPECT_FALSE(fs::exists("--froce"));
    EXPECT_FALSE(fs::exists("out.txt"));
}

}  // namespace
}  // namespace kestrovan::updater::tools
