#include "delta/rooted_dir.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "delta/test_support/scratch.h"

namespace kestrovan::delta {
namespace {

using testing::FileMap;
using testing::ScratchDir;

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Makes a directory link, or says why this platform cannot (Windows programs
// under Wine cannot create them).
bool link_directory(const std::filesystem::path& target, const std::filesystem::path& link,
                    std::string& why) {
    std::error_code ec;
    std::filesystem::create_directory_symlink(target, link, ec);
    why = ec ? "cannot create directory links here: " + ec.message() : "";
    return !ec;
}

TEST(RootedDirTest, CreatesParentsWritesOnceAndReadsBack) {
    ScratchDir scratch;
    RootedDir out = RootedDir::create_new(scratch / "out");
    out.write_new_file("a/b/c.bin", bytes("payload"));
    out.write_new_file("a/d.txt", bytes("d"));
    out.write_new_file("empty", {});
    EXPECT_EQ(testing::read_tree(scratch / "out"),
              (FileMap{{"a/b/c.bin", "payload"}, {"a/d.txt", "d"}, {"empty", ""}}));
    EXPECT_EQ(error_of([&] { out.write_new_file("a/b/c.bin", bytes("other")); }),
              "Target file already exists: a/b/c.bin");
    EXPECT_EQ(testing::read_file(scratch / "out" / "a" / "b" / "c.bin"), "payload");
    EXPECT_EQ(out.read_file("a/b/c.bin", 7), bytes("payload"));
    EXPECT_EQ(error_of([&] { out.read_file("a/b/c.bin", 6); }), "Could not read file: a/b/c.bin");
    EXPECT_EQ(error_of([&] { out.read_file("a/b", 100); }), "Could not read file: a/b");
    EXPECT_EQ(error_of([&] { RootedDir::create_new(scratch / "out"); }),
              "Could not create delta output directory");
}

// A link planted at a directory name, before the directory is reached or
// after it was created and entered, never leads outside: the first is
// refused, the second is not followed because the open handle is used.
TEST(RootedDirTest, DirectoriesSwappedForLinksAreNeverFollowed) {
    ScratchDir scratch;
    std::filesystem::create_directories(scratch / "outside");
    std::string why;
    if (!link_directory(scratch / "outside", scratch / "probe", why)) {
        GTEST_SKIP() << why;
    }
    RootedDir out = RootedDir::create_new(scratch / "out");
    out.write_new_file("d/first", bytes("1"));

    // The directory already entered is moved away and a link takes its name.
    std::filesystem::rename(scratch / "out" / "d", scratch / "moved");
    ASSERT_TRUE(link_directory(scratch / "outside", scratch / "out" / "d", why)) << why;
    try {
        out.write_new_file("d/second", bytes("2"));
    } catch (const std::runtime_error&) {
        // Refusing is as good as writing into the moved directory.
    }
    // A link planted where a directory is still to be created.
    ASSERT_TRUE(link_directory(scratch / "outside", scratch / "out" / "e", why)) << why;
    EXPECT_EQ(error_of([&] { out.write_new_file("e/f", bytes("3")); }),
              "Could not create target directory: e/f");
    // The root itself swapped for a link.
    std::filesystem::rename(scratch / "out", scratch / "out-moved");
    ASSERT_TRUE(link_directory(scratch / "outside", scratch / "out", why)) << why;
    out.write_new_file("g", bytes("4"));

    EXPECT_TRUE(std::filesystem::is_empty(scratch / "outside"));
    EXPECT_EQ(testing::read_file(scratch / "out-moved" / "g"), "4");
}

TEST(RootedDirTest, ReadsNeverFollowLinks) {
    ScratchDir scratch;
    testing::write_tree(scratch / "outside", {{"secret", "s"}});
    testing::write_tree(scratch / "base", {{"plain", "p"}});
    std::string why;
    if (!link_directory(scratch / "outside", scratch / "base" / "dir", why)) {
        GTEST_SKIP() << why;
    }
    std::filesystem::create_symlink(scratch / "outside" / "secret", scratch / "base" / "file");
    RootedDir base = RootedDir::open_existing(scratch / "base");
    EXPECT_EQ(base.read_file("plain", 10), bytes("p"));
    EXPECT_EQ(error_of([&] { base.read_file("dir/secret", 10); }),
              "Could not read file: dir/secret");
    EXPECT_EQ(error_of([&] { base.read_file("file", 10); }), "Could not read file: file");
    EXPECT_NE(error_of([&] { RootedDir::open_existing(scratch / "base" / "dir"); }), "");
}

}  // namespace
}  // namespace kestrovan::delta
