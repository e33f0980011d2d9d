#include "updater/tools/update_lists.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace kestrovan::updater::tools {
namespace {
namespace fs = std::filesystem;

class UpdateListsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                ("kv-lists-" +
                 std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub" / "deeper");
    }
    void TearDown() override { fs::remove_all(root_); }
    void write(const fs::path& relative, const std::string& content) {
        std::ofstream(root_ / relative, std::ios::binary) << content;
    }
    fs::path root_;
};

TEST_F(UpdateListsTest, InventoryIsCanonicalAndReadBackByTheUpdater) {
    write("Kestrovan.exe", "app");
    write("a.txt", "abc");
    write("sub/deeper/Z.dat", "");
    write("sub/b.bin", std::string(70000, 'x'));

    const std::string text = serializedInventory(root_);
    SourceInventory read;
    std::string message;
    ASSERT_TRUE(readSourceInventory(text, read, &message)) << message;
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(toPortableUtf8(read.back().relativePath),
              "Kestrovan.exe");  // the executable sorts last
    EXPECT_EQ(toPortableUtf8(read[0].relativePath), "a.txt");
    EXPECT_EQ(read[0].size, 3u);
    EXPECT_EQ(read[0].sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(read[1].size, 70000u);
    EXPECT_EQ(read[2].sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(UpdateListsTest, DeletionsAreSortedByKeyAndUnsafePathsRefused) {
    const std::string text = serializedDeletions({"old/B.txt", "old/a.txt"});
    ManagedDeletionList read;
    ASSERT_TRUE(readManagedDeletionList(text, read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(toPortableUtf8(read[0]), "old/a.txt");
    EXPECT_EQ(serializedDeletions({}), "D1\n");
    EXPECT_THROW(serializedDeletions({"../escape"}), std::runtime_error);
}

TEST_F(UpdateListsTest, LinksInTheReleaseAreRefused) {
    write("Kestrovan.exe", "app");
    std::error_code ec;
    fs::create_symlink(root_ / "Kestrovan.exe", root_ / "link.exe", ec);
    if (ec)
        GTEST_SKIP() << "symbolic links cannot be created here: " << ec.message();
    EXPECT_THROW(serializedInventory(root_), std::runtime_error);
}

}  // namespace
}  // namespace kestrovan::updater::tools
