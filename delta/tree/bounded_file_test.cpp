/*
 * Tests the SHA-256 helpers and the size-limited file readers, together with the entry check that
 * turns away links and entries of the wrong kind. Each file test builds real entries in a scratch
 * directory, then compares the exact text of the thrown error, path included, so rewording a
 * message breaks tests here. The growth test also installs a process-wide read hook, which the
 * fixture clears after every test. Tests that need a link skip themselves when the platform helper
 * cannot make one.
 */
#include "delta/tree/bounded_file.h"

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "delta/tree/test_support.h"

namespace kestrovan::delta {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes the high four bits of each byte first, so 0xba becomes "ba" and the text compares
// directly with the usual lowercase notation.
std::string hex(const Sha256Digest& digest) {
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The message of the runtime error `action` throws, or "(no error)".
template <typename Action>
std::string error_of(Action&& action) {
    // Exceptions not derived from std::runtime_error pass through and fail the calling test, so a
    // wrong exception type is not mistaken for a message.
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcSha256 =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256Test, KnownDigestsAndIncrementalFeeding) {
    EXPECT_EQ(hex(sha256_bytes(nullptr, 0)), kEmptySha256);
    EXPECT_EQ(hex(sha256_bytes("abc", 3)), kAbcSha256);

    // Splits the same three bytes as 1 + 0 + 2; the empty update with a null pointer must leave
    // the running digest unchanged.
    Sha256Stream pieces;
    pieces.update("a", 1);
    pieces.update(nullptr, 0);
    pieces.update("bc", 2);
    EXPECT_EQ(hex(pieces.finish()), kAbcSha256);
}

TEST(Sha256Test, U64IsFedBigEndian) {
    Sha256Stream stream;
    stream.update_u64_be(1);
    const std::uint8_t expected[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(stream.finish(), sha256_bytes(expected, sizeof expected));

    // Eight distinct bytes pin every position, whereas the value 1 above only shows where the
    // lowest byte goes.
    Sha256Stream wide;
    wide.update_u64_be(0x0102030405060708ULL);
    const std::uint8_t ordered[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(wide.finish(), sha256_bytes(ordered, sizeof ordered));
}

class BoundedFileTest : public ::testing::Test {
  protected:
    // GoogleTest runs this even after a failed fatal assertion. The growth test's hook captures a
    // local by reference, so leaving it installed would let a later read call into a dead stack
    // frame.
    void TearDown() override { testing::set_read_file_hook(nullptr); }
    testing::ScratchDir scratch_;
};

TEST_F(BoundedFileTest, HashesAcrossChunksAndCountsBytes) {
    // Longer than two 64 KiB chunks, with content that differs per position.
    std::string content;
    // The letters repeat every 26 positions, which does not divide 65536: the first chunk starts
    // with 'a', the second with 'i' (65536 * 7 % 26 = 8). Chunks read twice or in the wrong order
    // therefore change the result. The last 18928 bytes form a partial third chunk.
    for (int i = 0; i < 150000; ++i) {
        content += static_cast<char>('a' + (i * 7) % 26);
    }
    auto file = scratch_ / "big.bin";
    testing::write_file(file, content);

    std::uint64_t count = 0;
    Sha256Digest digest = hash_file_bounded(file, content.size(), &count);
    EXPECT_EQ(digest, sha256_bytes(content.data(), content.size()));
    EXPECT_EQ(count, content.size());

    std::vector<std::uint8_t> read = read_file_bounded(file, content.size());
    EXPECT_EQ(std::string(read.begin(), read.end()), content);
}

TEST_F(BoundedFileTest, EmptyFile) {
    auto file = scratch_ / "empty";
    testing::write_file(file, "");
    // Starts at a nonzero value so that the zero checked below proves the count was written.
    std::uint64_t count = 99;
    EXPECT_EQ(hex(hash_file_bounded(file, 0, &count)), kEmptySha256);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(read_file_bounded(file, 0).empty());
}

TEST_F(BoundedFileTest, BoundIsInclusive) {
    auto file = scratch_ / "abc";
    testing::write_file(file, "abc");
    EXPECT_EQ(hex(hash_file_bounded(file, 3)), kAbcSha256);
    EXPECT_EQ(read_file_bounded(file, 3).size(), 3u);

    const std::string shown = file.string();
    // One byte under the size is enough to fail, and the two readers report it with different
    // messages.
    EXPECT_EQ(error_of([&] { hash_file_bounded(file, 2); }),
              "File exceeds configured size limit: " + shown);
    EXPECT_EQ(error_of([&] { read_file_bounded(file, 2); }),
              "File cannot be read within configured limits: " + shown);
}

TEST_F(BoundedFileTest, DetectsAFileThatGrowsWhileRead) {
    auto file = scratch_ / "growing";
    testing::write_file(file, "abc");
    int calls = 0;
    // The hook makes the file longer during the read. The limit of 100 is far above the 4 bytes
    // reached, so the error can only come from the change and not from the bound.
    testing::set_read_file_hook([&](const std::filesystem::path& p) {
        ++calls;
        testing::append_file(p, "d");
    });
    EXPECT_EQ(error_of([&] { read_file_bounded(file, 100); }),
              "File changed while it was being read: " + file.string());
    EXPECT_EQ(calls, 1);

    // Without a change the same read succeeds.
    testing::set_read_file_hook(nullptr);
    // Three original bytes plus the one the hook appended; the growth stayed on disk.
    EXPECT_EQ(read_file_bounded(file, 100).size(), 4u);
}

TEST_F(BoundedFileTest, CheckReleaseEntryRefusesWhatIsNotOrdinary) {
    auto file = scratch_ / "file";
    auto dir = scratch_ / "dir";
    testing::write_file(file, "x");
    std::filesystem::create_directories(dir);
    auto missing = scratch_ / "missing";

    // Success has no result to compare: an exception from either call would fail the test.
    check_release_entry(file, false);
    check_release_entry(dir, true);
    struct Case {
        std::filesystem::path path;
        bool expect_directory;
        const char* message;
    } cases[] = {
        {missing, false, "Could not inspect path: "},
        {missing, true, "Could not inspect path: "},
        {dir, false, "Non-ordinary release entry rejected: "},
        {file, true, "Non-ordinary release entry rejected: "},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { check_release_entry(c.path, c.expect_directory); }),
                  c.message + c.path.string());
    }
    // The readers run the same check before they open anything.
    EXPECT_EQ(error_of([&] { hash_file_bounded(dir, 10); }),
              "Non-ordinary release entry rejected: " + dir.string());
    EXPECT_EQ(error_of([&] { read_file_bounded(missing, 10); }),
              "Could not inspect path: " + missing.string());
}

TEST_F(BoundedFileTest, RefusesHardLinkedFiles) {
    auto file = scratch_ / "file";
    testing::write_file(file, "x");
    std::string why;
    // Skipping returns from the test body, so nothing below runs without the second name.
    if (!testing::make_hard_link(file, scratch_ / "second", why)) {
        GTEST_SKIP() << why;
    }
    // The link count belongs to the file and not to a name, so the original name is refused just
    // like the added one.
    for (const auto& path : {file, scratch_ / "second"}) {
        const std::string expected = "Hard-linked release file rejected: " + path.string();
        EXPECT_EQ(error_of([&] { check_release_entry(path, false); }), expected);
        EXPECT_EQ(error_of([&] { hash_file_bounded(path, 10); }), expected);
        EXPECT_EQ(error_of([&] { read_file_bounded(path, 10); }), expected);
    }
}

TEST_F(BoundedFileTest, RefusesSymbolicLinksWhateverTheyPointTo) {
    auto file = scratch_ / "file";
    auto dir = scratch_ / "dir";
    testing::write_file(file, "x");
    std::filesystem::create_directories(dir);
    std::string why;
    if (!testing::make_symlink(file, scratch_ / "file-link", false, why) ||
        !testing::make_symlink(dir, scratch_ / "dir-link", true, why) ||
        !testing::make_symlink(scratch_ / "nowhere", scratch_ / "dangling", false, why)) {
        GTEST_SKIP() << why;
    }
    for (const char* name : {"file-link", "dir-link", "dangling"}) {
        auto link = scratch_ / name;
        const std::string expected = "Reparse point or symbolic link rejected: " + link.string();
        // Both expectations must give the link message. For "file-link" with a directory expected,
        // or "dangling" with either, this shows that the link is reported ahead of a wrong kind or
        // a missing target.
        EXPECT_EQ(error_of([&] { check_release_entry(link, false); }), expected);
        EXPECT_EQ(error_of([&] { check_release_entry(link, true); }), expected);
        EXPECT_EQ(error_of([&] { hash_file_bounded(link, 10); }), expected);
        EXPECT_EQ(error_of([&] { read_file_bounded(link, 10); }), expected);
    }
}

TEST_F(BoundedFileTest, RefusesJunctions) {
    auto dir = scratch_ / "dir";
    std::filesystem::create_directories(dir);
    auto junction = scratch_ / "junction";
    std::string why;
    if (!testing::make_junction(dir, junction, why)) {
        GTEST_SKIP() << why;
    }
    // A directory is expected here, so the refusal cannot be put down to asking for the wrong
    // kind.
    EXPECT_EQ(error_of([&] { check_release_entry(junction, true); }),
              "Reparse point or symbolic link rejected: " + junction.string());
}

}  // namespace
}  // namespace kestrovan::delta
