/*
 * Checks the digests, path forms, durable moves and root confinement against real files in scratch
 * directories. The digest tests compare hashes of files with fnv1a64 over the same bytes in
 * memory, which is itself pinned to known values first. The path tests show that resolving a path
 * is purely textual, and that a link is refused only when the file system opens the path.
 */
#include "updater/engine/durable_file.h"

#include <gtest/gtest.h>

#include "updater/engine/engine_test_support.h"
#include "updater/engine/file_system.h"
#include "updater/engine/rooted_directory.h"
#include "updater/lists.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;

TEST(DurableFileTest, Fnv1aKnownValues) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
    // Continuing from the state after "foo" must equal hashing "foobar" in one go; the block-wise
    // file hashes rely on this.
    EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
}

TEST(DurableFileTest, ExtendedLengthForms) {
    if (!testing::windowsPaths()) {
        // A backslash is a file-name character on POSIX: nothing may change.
        for (const char* path : {"/a/b", "rel\\x", "//server/share"}) {
            EXPECT_EQ(toExtendedLengthPath(path).string(), path);
        }
        return;
    }
    // The slash forms expect the separators to be turned before the prefix is chosen:
    // "//server/share" is treated as a UNC path, while "a/b" has its slash turned but gets no
    // prefix.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
        {L"C:/a/b", L"\\\\?\\C:\\a\\b"},
        {L"\\\\?\\C:\\a", L"\\\\?\\C:\\a"},
        {L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
        {L"//server/share", L"\\\\?\\UNC\\server\\share"},
        {L"relative\\x", L"relative\\x"},
        {L"a/b", L"a\\b"},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(toExtendedLengthPath(fs::path(input)).wstring(), expected);
    }
}

TEST(DurableFileTest, ContentDigestCoversEveryBlock) {
    ScratchDirectory scratch;
    // 131089 bytes: two full blocks and a tail of 17.
    std::string content(65536 * 2 + 17, '\0');
    // i * 7 alone repeats every 256 bytes and would make both full blocks equal. With i / 251
    // added, the first block starts with 0 and the second with 5, so a block hashed twice or out
    // of order changes the digest.
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 251);
    writeFile(scratch.path() / "f.bin", content);
    EXPECT_EQ(contentDigest64(realFileSystem(), scratch.path() / "f.bin"), fnv1a64(content));
    writeFile(scratch.path() / "empty", "");
    // No byte is hashed, so the digest is still the starting state.
    EXPECT_EQ(contentDigest64(realFileSystem(), scratch.path() / "empty"), kFnv1a64Offset);

    const fs::path missing = scratch.path() / "missing";
    try {
        contentDigest64(realFileSystem(), missing);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        // std::system_error is also a runtime_error, so the text is compared to pin down which
        // error was thrown.
        EXPECT_EQ(std::string(e.what()),
                  "Could not open file for hashing: " + displayPath(missing));
    }
}

// Files of unequal sizes keep the four lanes out of step: lanes empty at
// different blocks, take the next file, and the last ones finish alone.
TEST(DurableFileTest, ContentDigestsOfManyFilesMatchEachFileAlone) {
    ScratchDirectory scratch;
    // The sizes sit on and around the block limit, and ten files outnumber the lanes. In the first
    // round the empty file is passed over, and the 1-byte file holds the common count to 1. The
    // file of 131072 bytes ends exactly on a block, so its end shows only in a further read of 0
    // bytes.
    const std::size_t sizes[] = {200000, 0, 1, 65535, 65536, 65537, 7, 131072, 300001, 3};
    std::vector<fs::path> paths;
    std::vector<std::string> contents;
    for (std::size_t size : sizes) {
        std::string content(size, '\0');
        // The size is part of the content, so the 7-byte and the 3-byte file differ from their
        // first byte and swapped results would show.
        for (std::size_t i = 0; i < size; ++i)
            content[i] = static_cast<char>(i * 131 + size + i / 509);
        paths.push_back(scratch.path() / ("f" + std::to_string(paths.size())));
        writeFile(paths.back(), content);
        contents.push_back(std::move(content));
    }
    const std::vector<ContentDigest> digests = contentDigests64(realFileSystem(), paths);
    ASSERT_EQ(digests.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].string());
        EXPECT_EQ(digests[i].size, contents[i].size());
        EXPECT_EQ(digests[i].digest, fnv1a64(contents[i]));
    }
    EXPECT_TRUE(contentDigests64(realFileSystem(), {}).empty());

    // At index 5 the missing file is reached in the second round, when the lane of the 1-byte file
    // needs a new one and the other three are partway through theirs. The error must still name
    // the missing path.
    paths.insert(paths.begin() + 5, scratch.path() / "missing");
    try {
        contentDigests64(realFileSystem(), paths);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Could not open file for hashing: " + displayPath(scratch.path() / "missing"));
    }
}

TEST(DurableFileTest, MoveReplacingAndFlush) {
    ScratchDirectory scratch;
    writeFile(scratch.path() / "new", "new");
    writeFile(scratch.path() / "old", "old");
    // Flushing comes before the move, so that the target name never points at content that is not
    // yet on the disk.
    flushFileToDisk(realFileSystem(), scratch.path() / "new");
    moveReplacing(realFileSystem(), scratch.path() / "new", scratch.path() / "old");
    EXPECT_EQ(readFile(scratch.path() / "old"), "new");
    EXPECT_FALSE(fs::exists(scratch.path() / "new"));

    try {
        // "new" has been moved away. The flush opens existing files only, so it must report not
        // found and not create an empty file.
        flushFileToDisk(realFileSystem(), scratch.path() / "new");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(isNotFoundError(e.code())) << e.what();
    }
    EXPECT_THROW(moveReplacing(realFileSystem(), scratch.path() / "new", scratch.path() / "old"),
                 std::system_error);
    // The failed move must leave the earlier target content in place.
    EXPECT_EQ(readFile(scratch.path() / "old"), "new");
}

TEST(DurableFileTest, ResolveUnderRootRefusesClimbs) {
    ScratchDirectory scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "sub");
    struct Case {
        std::wstring relative;
        bool accepted;
    };
    // "sub/new" does not exist and is still accepted, since nothing is looked up. "sub/./a.txt",
    // the empty path and "con.txt" stay inside the root lexically, so it is the isSafeRelativePath
    // check that refuses them, and on every platform.
    const std::vector<Case> cases = {
        {L"a.txt", true},     {L"sub/new/b.txt", true},    {L"sub\\c.txt", true},
        {L"../a.txt", false}, {L"sub/../../a.txt", false}, {L"sub/./a.txt", false},
        {L"", false},         {L"con.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toPortableUtf8(c.relative));
        if (c.accepted) {
            // The expected path goes through nativePath() as well, so the backslash case holds
            // both where it separates and where it is part of a name.
            EXPECT_EQ(resolveUnderRoot(root, nativePath(c.relative), "update target"),
                      (root / nativePath(c.relative)).lexically_normal());
            continue;
        }
        try {
            resolveUnderRoot(root, nativePath(c.relative), "update target");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsafe update target path");
        }
    }
    // Joining an absolute path drops the root, which would give a path beside it.
    const fs::path absolute = scratch.path() / "x";
    EXPECT_THROW(resolveUnderRoot(root, absolute, "backup root"), std::runtime_error);
}

// Nothing is looked up by name: the path is lexical, and the file system that
// acts on it opens every element from the root without following a link, so
// a link in the root is refused where the path is used, wherever it leads,
// and nothing is created behind it.
TEST(DurableFileTest, PathsResolvedUnderARootLeadThroughNoLink) {
    ScratchDirectory scratch;
    const fs::path root = scratch.path() / "root";
    fs::create_directories(root / "inside");
    fs::create_directories(scratch.path() / "outside");
    std::error_code ec;
    // One link leads out of the root and the other stays inside it; both must be refused, because
    // the rule is about links and not about where they end.
    ec = testing::createSymbolicLink(scratch.path() / "outside", root / "out", true);
    if (ec)
        GTEST_SKIP() << "cannot create a directory link here: " << ec.message();
    // Once the first link could be created, a failure here is an error and no longer a reason to
    // skip.
    ec = testing::createSymbolicLink(root / "inside", root / "in", true);
    ASSERT_FALSE(ec) << ec.message();

    for (const wchar_t* relative : {L"out/a.txt", L"in/a.txt"}) {
        SCOPED_TRACE(toPortableUtf8(relative));
        // Resolving succeeds for both, as the text of the path shows no link; the refusal comes
        // from openFile below.
        const fs::path path = resolveUnderRoot(root, nativePath(relative), "update target");
        EXPECT_EQ(path, (root / nativePath(relative)).lexically_normal());
        realFileSystem().openFile(path, OpenMode::CreateExclusive, ec);
        EXPECT_EQ(ec, linkRefusedError()) << ec.message();
    }
    // CreateExclusive would have made a.txt behind a link that was followed, so both link targets
    // must still be empty.
    EXPECT_TRUE(fs::is_empty(scratch.path() / "outside"));
    EXPECT_TRUE(fs::is_empty(root / "inside"));
}

}  // namespace
}  // namespace kestrovan::updater
