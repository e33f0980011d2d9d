/*
 * Runs scan_release_tree on small trees built on the real file system and compares the file list,
 * directories, byte total and digest with fixed values, or the full text of the exception with the
 * expected message. The fixture gives each of its tests a scratch directory; make_root adds tree
 * roots below it, the test fills them, and scan_error turns a refusal into text. Since messages
 * are compared whole, a new wording in the scanner fails these tests. Cases that need links or
 * case-sensitive names skip themselves where the platform cannot provide them. The last test calls
 * the directory checks directly with lists made in memory.
 */
#include "delta/tree/release_tree.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "delta/tree/test_support.h"
#include "delta/tree/tree_directories.h"

namespace kestrovan::delta {
namespace {

namespace fs = std::filesystem;

// Writes the high half of each byte first, so 0xba becomes "ba" and a 32-byte digest gives 64
// lower-case characters, the form of the constants below.
std::string hex(const Sha256Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// Catches std::runtime_error and what derives from it, which includes
// std::filesystem::filesystem_error. Any other exception leaves the helper and fails the test
// instead of being compared as text.
template <typename Action>
std::string error_of(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    // Marks an action that returned normally. The bounds test expects this text for its passing
    // row, and where a refusal was expected but did not come, it appears in the failure output.
    return "(no error)";
}

// Written out rather than computed, so a change to the serialized bytes is noticed even when the
// scanner and compute_tree_digest change together.
constexpr const char* kEmptyTreeDigest =
    "d3fd86027a9bffdce3f7a65e55694639107355851f14d787eb03940a48c28cc1";
// The digest of a tree whose one file is named "a" and holds the three bytes "abc".
constexpr const char* kAbcTreeDigest =
    "16f1b61202d3b6f74d91c6e3259bf0bcc745b87b2ba7057290bcb337d39a98d2";

// GoogleTest builds a new fixture object for each test, so `scratch_` starts out empty and is
// removed again when the test ends, also after a skip or a failed assertion.
class ReleaseTreeTest : public ::testing::Test {
  protected:
    // A tree root below the scratch directory.
    fs::path make_root(const char* name) {
        fs::path root = scratch_ / name;
        // Succeeds as well when the directory is already there and keeps what it holds, so a test
        // that uses one name twice must empty it in between.
        fs::create_directories(root);
        return root;
    }
    // Drops the scanned tree and keeps only the outcome: the message of a refusal, or "(no
    // error)". Left-out limits are the defaults of ReleaseLimits.
    std::string scan_error(const fs::path& root, const ReleaseLimits& limits = {}) {
        return error_of([&] { scan_release_tree(root, limits); });
    }
    testing::ScratchDir scratch_;
};

// A root without files is accepted although an empty directory below a root is refused, and the
// root itself does not appear in `directories`.
TEST_F(ReleaseTreeTest, EmptyTree) {
    ReleaseTree tree = scan_release_tree(make_root("root"), ReleaseLimits{});
    EXPECT_TRUE(tree.files.empty());
    EXPECT_TRUE(tree.directories.empty());
    EXPECT_EQ(tree.total_bytes, 0u);
    EXPECT_EQ(hex(tree.digest), kEmptyTreeDigest);
    EXPECT_EQ(hex(compute_tree_digest({})), kEmptyTreeDigest);
}

TEST_F(ReleaseTreeTest, SingleFileTree) {
    fs::path root = make_root("root");
    testing::write_file(root / "a", "abc");
    ReleaseTree tree = scan_release_tree(root, ReleaseLimits{});
    ASSERT_EQ(tree.files.size(), 1u);
    EXPECT_EQ(tree.files[0].path, "a");
    EXPECT_EQ(tree.files[0].size, 3u);
    // The well-known SHA-256 of "abc", which checks the hashing of file content apart from the
    // tree digest.
    EXPECT_EQ(hex(tree.files[0].sha256),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex(tree.digest), kAbcTreeDigest);

    // The digest reads only path, size and hash.
    ReleaseFile described{"a", 3, tree.files[0].sha256};
    EXPECT_EQ(hex(compute_tree_digest({described})), kAbcTreeDigest);
}

TEST_F(ReleaseTreeTest, NestedTreeIsOrderedAndComplete) {
    fs::path root = make_root("root");
    testing::write_file(root / "b.txt", "bb");
    testing::write_file(root / "a/z", "z");
    testing::write_file(root / "a/b/c.txt", "ccc");
    testing::write_file(root / "a-", "dash");  // '-' sorts before '/'
    testing::write_file(root / "B", "upper");  // upper case sorts before lower
    ReleaseTree tree = scan_release_tree(root, ReleaseLimits{});

    std::vector<std::string> paths;
    for (const ReleaseFile& f : tree.files) {
        paths.push_back(f.path.str());
    }
    // Whole paths are compared byte by byte: "B" (0x42) precedes "a-" (0x61), and '-' (0x2D)
    // precedes '/' (0x2F). Visiting sorted names directory by directory would put the content of
    // "a" ahead of "a-" instead.
    EXPECT_EQ(paths, (std::vector<std::string>{"B", "a-", "a/b/c.txt", "a/z", "b.txt"}));
    EXPECT_EQ(tree.directories, (std::set<std::string>{"a", "a/b"}));
    // One term for each file in the order written above, 15 bytes in all.
    EXPECT_EQ(tree.total_bytes, 2u + 1 + 3 + 4 + 5);
    EXPECT_EQ(tree.digest, compute_tree_digest(tree.files));
}

TEST_F(ReleaseTreeTest, DigestDependsOnContentNotLocation) {
    fs::path first = make_root("first");
    fs::path second = make_root("second");
    for (const fs::path& root : {first, second}) {
        testing::write_file(root / "bin/app.exe", "program");
        testing::write_file(root / "readme", "text");
    }
    const Sha256Digest digest = scan_release_tree(first, ReleaseLimits{}).digest;
    EXPECT_EQ(scan_release_tree(second, ReleaseLimits{}).digest, digest);

    // Same size, other content.
    testing::write_file(second / "readme", "TEXT");
    EXPECT_NE(scan_release_tree(second, ReleaseLimits{}).digest, digest);
    // Each change is undone before the next, so that every comparison sees one difference alone.
    // The equality after the last rename confirms that the tree is back in its first state.
    testing::write_file(second / "readme", "text");
    // Other size.
    testing::write_file(second / "readme", "texts");
    EXPECT_NE(scan_release_tree(second, ReleaseLimits{}).digest, digest);
    testing::write_file(second / "readme", "text");
    // Other name.
    fs::rename(second / "readme", second / "readme2");
    EXPECT_NE(scan_release_tree(second, ReleaseLimits{}).digest, digest);
    fs::rename(second / "readme2", second / "readme");
    EXPECT_EQ(scan_release_tree(second, ReleaseLimits{}).digest, digest);

    // An empty directory is refused rather than changing the digest.
    fs::create_directories(second / "logs");
    EXPECT_EQ(scan_error(second),
              "Release tree contains an empty or unrepresented directory: extra=logs");
}

TEST_F(ReleaseTreeTest, EmptyDirectoriesAreListedOuterFirst) {
    fs::path root = make_root("root");
    testing::write_file(root / "keep/file", "x");
    fs::create_directories(root / "outer/inner");
    fs::create_directories(root / "keep/empty");
    // "keep" is not reported, because keep/file represents it. "outer" is, although it holds a
    // directory: only files count. A path sorts before longer paths that begin with it, which puts
    // "outer" ahead of "outer/inner".
    EXPECT_EQ(scan_error(root),
              "Release tree contains an empty or unrepresented directory:"
              " extra=keep/empty extra=outer extra=outer/inner");
}

TEST_F(ReleaseTreeTest, RootMustBeAnOrdinaryDirectory) {
    fs::path file = scratch_ / "file";
    testing::write_file(file, "x");
    EXPECT_EQ(scan_error(scratch_ / "missing"),
              "Could not inspect path: " + (scratch_ / "missing").string());
    EXPECT_EQ(scan_error(file), "Non-ordinary release entry rejected: " + file.string());
}

TEST_F(ReleaseTreeTest, RootThatIsALinkIsRefused) {
    fs::path target = make_root("target");
    std::string why;
    if (!testing::make_symlink(target, scratch_ / "link", true, why)) {
        GTEST_SKIP() << why;
    }
    // A fault of the root is reported with its path on disk, while a link found below the root is
    // reported with its release path, as the next tests show.
    EXPECT_EQ(scan_error(scratch_ / "link"),
              "Reparse point or symbolic link rejected: " + (scratch_ / "link").string());
}

TEST_F(ReleaseTreeTest, LinksInsideTheTreeAreRefusedBeforeDescending) {
    fs::path root = make_root("root");
    testing::write_file(root / "file", "x");
    // What lies behind the links would fail with other messages if it were
    // enumerated: an unsafe name and an empty directory.
    fs::path outside = make_root("outside");
    testing::write_file(outside / "bad~name", "x");
    fs::create_directories(outside / "empty");

    std::string why;
    if (!testing::make_symlink(outside, root / "dir-link", true, why)) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(scan_error(root), "Reparse point or symbolic link rejected: dir-link");
    // The scan stops at the first fault it meets, so with this link still present the next scan
    // could report it instead of file-link.
    testing::remove_link(root / "dir-link");

    // Asserted, not skipped: the directory link above could be created, so links are available
    // here.
    ASSERT_TRUE(testing::make_symlink(root / "file", root / "file-link", false, why)) << why;
    EXPECT_EQ(scan_error(root), "Reparse point or symbolic link rejected: file-link");
}

TEST_F(ReleaseTreeTest, JunctionInsideTheTreeIsRefused) {
    fs::path root = make_root("root");
    testing::write_file(root / "sub/file", "x");
    fs::path outside = make_root("outside");
    testing::write_file(outside / "bad~name", "x");
    std::string why;
    if (!testing::make_junction(outside, root / "sub/junction", why)) {
        GTEST_SKIP() << why;
    }
    // The release path uses '/' on every platform. Had the scan gone through the junction, the
    // name "bad~name" would have caused an unsafe-path message.
    EXPECT_EQ(scan_error(root), "Reparse point or symbolic link rejected: sub/junction");
}

TEST_F(ReleaseTreeTest, HardLinkedFileIsRefused) {
    fs::path root = make_root("root");
    testing::write_file(root / "file", "x");
    std::string why;
    // The second name lies outside the root, so comparing the entries of the tree with each other
    // could not reveal it.
    if (!testing::make_hard_link(root / "file", scratch_ / "outside-link", why)) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(scan_error(root), "Hard-linked release file rejected: " + (root / "file").string());
}

TEST_F(ReleaseTreeTest, CaseAliasIsRefused) {
    fs::path root = make_root("root");
    if (!testing::names_are_case_sensitive(root)) {
        GTEST_SKIP() << "this file system folds case, so no alias can be created";
    }
    testing::write_file(root / "Readme.txt", "1");
    testing::write_file(root / "README.TXT", "2");
    std::string error = scan_error(root);
    // The order in which a directory lists its entries is unspecified, so either spelling may be
    // met second and be the one reported.
    EXPECT_TRUE(error == "Case-insensitive path alias rejected: Readme.txt" ||
                error == "Case-insensitive path alias rejected: README.TXT")
        << error;

    // A directory and a file collide as well.
    fs::path mixed = make_root("mixed");
    testing::write_file(mixed / "data/file", "1");
    testing::write_file(mixed / "DATA", "2");
    error = scan_error(mixed);
    EXPECT_TRUE(error == "Case-insensitive path alias rejected: DATA" ||
                error == "Case-insensitive path alias rejected: data")
        << error;
}

TEST_F(ReleaseTreeTest, UnsafeNamesAreRefusedWithTheirReason) {
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"~backup",
         "Unsafe release path 'ok/~backup': path contains a character outside the v1 "
         "Windows-safe subset"},
        {"caf\xc3\xa9",
         "Unsafe release path 'ok/caf\xc3\xa9': path contains a character "
         "outside the v1 Windows-safe subset"},
    };
    for (const Case& c : cases) {
        fs::path root = make_root("unsafe");
        testing::write_file(root / "ok/file", "x");
        // Going through std::u8string makes the path read the bytes as UTF-8. A plain char string
        // is read in the native narrow encoding, which on Windows may turn c3 a9 into other
        // characters.
        testing::write_file(root / "ok" / fs::path(std::u8string(c.name, c.name + strlen(c.name))),
                            "x");
        EXPECT_EQ(scan_error(root), c.message);
        // Both cases use the same root name, so a file left from the first could be reported in
        // place of the second.
        fs::remove_all(root);
    }
}

TEST_F(ReleaseTreeTest, TrailingDotNameIsRefused) {
    fs::path root = make_root("root");
    testing::write_file(testing::verbatim(root / "name."), "x");
    // Windows normally drops a trailing dot, which would leave a harmless "name". Listing the
    // directory shows the name really stored, and the test goes on only when it is exactly
    // "name.".
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(root)) {
        names.push_back(entry.path().filename());
    }
    if (names != std::vector<fs::path>{fs::path("name.")}) {
        GTEST_SKIP() << "this platform cannot create a name with a trailing dot";
    }
    EXPECT_EQ(scan_error(root),
              "Unsafe release path 'name.': path contains a Windows-ambiguous segment");
}

TEST_F(ReleaseTreeTest, FileLargerThanTheFileBound) {
    fs::path root = make_root("root");
    testing::write_file(root / "small", "12");
    testing::write_file(root / "large", "123");
    ReleaseLimits limits;
    limits.max_file_bytes = 3;
    // A file of exactly the bound passes: 2 + 3 bytes. At the bound of 2 below, "small" still
    // fits, so the message can only name "large".
    EXPECT_EQ(scan_release_tree(root, limits).total_bytes, 5u);
    limits.max_file_bytes = 2;
    EXPECT_EQ(scan_error(root, limits),
              "File exceeds configured size limit: " + (root / "large").string());
}

TEST_F(ReleaseTreeTest, CountAndSizeBoundsAreInclusive) {
    fs::path root = make_root("root");
    testing::write_file(root / "d/one", "111");  // entries: d, d/one, d/two, three
    testing::write_file(root / "d/two", "222");
    testing::write_file(root / "three", "333");

    // The first row sets each bound to what the tree holds: 3 files, 4 entries with directory "d"
    // counted, and 9 bytes. Each later row lowers a single bound by one, so only that limit can be
    // the cause.
    struct Case {
        std::uint32_t max_file_count;
        std::uint32_t max_entry_count;
        std::uint64_t max_tree_bytes;
        const char* error;  // empty when the scan succeeds
    } cases[] = {
        {3, 4, 9, ""},
        {2, 4, 9, "Release tree exceeds configured file-count limit"},
        {3, 3, 9, "Release tree exceeds configured entry-count limit"},
        {3, 4, 8, "Release tree exceeds configured aggregate-size limit"},
    };
    for (const Case& c : cases) {
        ReleaseLimits limits;
        limits.max_file_count = c.max_file_count;
        limits.max_entry_count = c.max_entry_count;
        limits.max_tree_bytes = c.max_tree_bytes;
        std::string error = scan_error(root, limits);
        if (*c.error == '\0') {
            EXPECT_EQ(error, "(no error)");
        } else {
            EXPECT_EQ(error, c.error)
                << c.max_file_count << " " << c.max_entry_count << " " << c.max_tree_bytes;
        }
    }
}

TEST_F(ReleaseTreeTest, PathLengthLimitAppliesToEntries) {
    fs::path root = make_root("root");
    testing::write_file(root / "abcd/e", "x");
    ReleaseLimits limits;
    limits.max_path_bytes = 5;  // "abcd" passes, "abcd/e" (6 bytes) does not
    // The bound measures the release path, not the path on disk, which is longer than 5 bytes
    // already at the root.
    EXPECT_EQ(scan_error(root, limits),
              "Unsafe release path 'abcd/e': path length is outside configured limits");
}

TEST(TreeDirectoriesTest, ExtraItemsThenMissingItemsEachInPathOrder) {
    std::vector<ReleaseFile> files = {{"a/x", {}, 1, {}}, {"b/c/d", {}, 1, {}}, {"top", {}, 1, {}}};
    // "b" holds no file directly, yet b/c/d implies both "b" and "b/c". "top" lies in the root and
    // implies no directory.
    EXPECT_EQ(implied_directories(files), (std::set<std::string>{"a", "b", "b/c"}));
    // An exact match must return without throwing; an exception here would fail the test.
    check_directory_representation({"a", "b", "b/c"}, files);
    // Against the implied a, b and b/c, "a" matches, a/y and z are extra, and b and b/c are
    // missing. "z" is passed first but reported after "a/y".
    EXPECT_EQ(error_of([&] {
                  check_directory_representation({"z", "a", "a/y"}, files);
              }),
              "Release tree contains an empty or unrepresented directory:"
              " extra=a/y extra=z missing=b missing=b/c");
}

}  // namespace
}  // namespace kestrovan::delta
