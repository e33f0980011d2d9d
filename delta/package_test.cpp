/*
 * Checks the delta package reader against packages built in the test itself. A list of file
 * changes becomes a spec of header, records and payloads, which is serialized, written to a
 * scratch file and read back. Faults are put in either in the spec, where the header can be
 * recomputed to match, or in the finished bytes, where nothing is corrected afterwards. Outcomes
 * are compared by exact message, so the tests also fix which check speaks first when a package
 * could fail several. Tests that write files use a scratch directory of their own and share no
 * state.
 */
#include "delta/package.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "delta/compress.h"
#include "delta/generate.h"
#include "delta/report.h"
#include "delta/test_support/package_builder.h"
#include "delta/test_support/scratch.h"

namespace kestrovan::delta {
namespace {

using testing::FileChange;
using testing::PackageSpec;
using testing::ScratchDir;

// One change per operation, in ascending path order as the reader demands. The refusal cases
// address these by index (0 add, 1 remove, 2 replace_full, 3 replace_delta, 4 unchanged) and rely
// on their lengths, so reordering or rewording them changes what those cases test. A missing side
// is nullopt: "a.txt" has no base and "b.txt" no target.
std::vector<FileChange> five_operations() {
    return {
        {DeltaOperation::add, "a.txt", std::nullopt, "alpha\n"},
        {DeltaOperation::remove, "b.txt", "bravo", std::nullopt},
        {DeltaOperation::replace_full, "c.txt", "charlie-old", "charlie-new!"},
        {DeltaOperation::replace_delta, "dir/d.txt", "delta delta delta delta one",
         "delta delta delta delta two"},
        {DeltaOperation::unchanged, "e.txt", "echo", "echo"},
    };
}

// Fills the field from its last byte backwards, so 32769 with width 4 becomes 00 00 80 01. Bits
// beyond the width are dropped. It overwrites in place without a bounds check, so the whole field
// must already lie within the string.
void put_be(std::string& bytes, std::size_t offset, std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        bytes[offset + static_cast<std::size_t>(i)] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

// Turns both outcomes into a string, so that a table can hold "(accepted)" beside the refusal
// messages and compare them in the same way.
std::string read_error(const std::filesystem::path& path) {
    try {
        read_delta_package(path, ReleaseLimits{});
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(DeltaPackageTest, ReadsBackWhatWasWritten) {
    ScratchDir scratch;
    const PackageSpec layout = testing::make_package_spec(five_operations());
    const std::string bytes = testing::serialize_package(layout);
    testing::write_file(scratch / "p.kdelta", bytes);

    const DeltaPackage package = read_delta_package(scratch / "p.kdelta", ReleaseLimits{});
    EXPECT_EQ(package.summary.format_name, "per-file-zstd-v1");
    EXPECT_EQ(package.summary.package_size, bytes.size());
    EXPECT_EQ(package.summary.package_sha256, sha256_bytes(bytes.data(), bytes.size()));
    EXPECT_EQ(package.base_tree_sha256, layout.header.base_tree_sha256);
    EXPECT_EQ(package.target_tree_sha256, layout.header.target_tree_sha256);
    // Five records but four files on each side: the base lacks "a.txt" and the target lacks
    // "b.txt".
    EXPECT_EQ(package.base_file_count, 4u);
    EXPECT_EQ(package.target_file_count, 4u);
    // The body is everything after the 128-byte header: records, paths and payloads.
    EXPECT_EQ(package.body_bytes, bytes.size() - 128);
    ASSERT_EQ(package.summary.records.size(), layout.records.size());
    for (std::size_t i = 0; i < layout.records.size(); ++i) {
        const DeltaRecord& got = package.summary.records[i];
        const DeltaRecord& want = layout.records[i];
        EXPECT_EQ(got.operation, want.operation);
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.base_size, want.base_size);
        EXPECT_EQ(got.target_sha256, want.target_sha256);
        EXPECT_EQ(got.payload_sha256, want.payload_sha256);
        // The offset must point at the payload itself.
        const std::size_t offset = package.payload_offsets[i];
        EXPECT_EQ(offset, testing::record_offset(layout, i) + 128 + want.path.size());
        // Removed and unchanged files have empty payloads. For the last record, "e.txt", the
        // offset then equals the file's length, which substr accepts and answers with an empty
        // string.
        EXPECT_EQ(bytes.substr(offset, layout.payloads[i].size()),
                  std::string(layout.payloads[i].begin(), layout.payloads[i].end()));
    }
}

// The header layout checked against bytes written out by hand.
TEST(DeltaPackageTest, HeaderAndRecordLayoutIsBigEndianAtFixedOffsets) {
    const PackageSpec layout = testing::make_package_spec(
        {{DeltaOperation::unchanged, "a", std::string("abc"), std::string("abc")}});
    const std::string bytes = testing::serialize_package(layout);
    // Header, the fixed part of one record and the one-byte path "a"; an unchanged file has no
    // payload.
    ASSERT_EQ(bytes.size(), 128u + 128u + 1u);

    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end.
    std::string expected("KSTVDELTA1\r\n\x1A\n\0\0", 16);
    // Version 1, then the header size 0x80, which is 128.
    expected += std::string("\0\0\0\x01\0\0\0\x80", 8);
    expected +=
        std::string(layout.header.base_tree_sha256.begin(), layout.header.base_tree_sha256.end());
    expected += std::string(layout.header.target_tree_sha256.begin(),
                            layout.header.target_tree_sha256.end());
    expected += std::string("\0\0\0\0\0\0\0\x03", 8);                       // base bytes
    expected += std::string("\0\0\0\0\0\0\0\x03", 8);                       // target bytes
    expected += std::string("\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\0\0\0", 16);  // counts, reserved
    // 0x81 is 129: one 128-byte fixed record part and one byte of path.
    expected += std::string("\0\0\0\0\0\0\0\x81", 8);                       // body bytes
    // One operation byte (0, unchanged), one reserved byte, a reserved two-byte word and a
    // four-byte path length.
    expected += std::string("\0\0\0\0\0\0\0\x01", 8);  // op, reserved, path length
    expected += std::string("\0\0\0\0\0\0\0\x03", 8);  // base size
    expected += std::string("\0\0\0\0\0\0\0\x03", 8);  // target size
    expected += std::string(8, '\0');                  // payload size
    const std::string abc_sha =
        std::string(layout.records[0].base_sha256.begin(), layout.records[0].base_sha256.end());
    // The base and target digests are equal for an unchanged file, and the digest of its absent
    // payload is all zero. The path comes last, after the fixed part.
    expected += abc_sha + abc_sha + std::string(32, '\0') + "a";
    EXPECT_EQ(bytes, expected);
    // The tree digest of a tree holding only 'a' = "abc".
    EXPECT_EQ(to_hex_lower(layout.header.base_tree_sha256),
              "16f1b61202d3b6f74d91c6e3259bf0bcc745b87b2ba7057290bcb337d39a98d2");
}

// No files on either side is a legal case: a package may end right after its header, and the
// digest of an empty tree is still a real hash that has to match.
TEST(DeltaPackageTest, BareHeaderOfTwoEmptyTreesIsAValidPackage) {
    ScratchDir scratch;
    const std::string bytes = testing::serialize_package(testing::make_package_spec({}));
    ASSERT_EQ(bytes.size(), 128u);
    testing::write_file(scratch / "empty.kdelta", bytes);
    const DeltaPackage package = read_delta_package(scratch / "empty.kdelta", ReleaseLimits{});
    EXPECT_TRUE(package.summary.records.empty());
    EXPECT_EQ(to_hex_lower(package.base_tree_sha256),
              "d3fd86027a9bffdce3f7a65e55694639107355851f14d787eb03940a48c28cc1");

    // One byte less than a header is refused by the size check, not reported as a truncated
    // record.
    testing::write_file(scratch / "short.kdelta", bytes.substr(0, 127));
    EXPECT_EQ(read_error(scratch / "short.kdelta"),
              "Delta package size is outside configured limits");
}

// One way to damage the five-operation package. Either edit may be null and is then skipped. An
// edit of the bytes comes after the header was computed, so it has to repair by itself each header
// field that would otherwise be refused first.
struct RefusalCase {
    const char* name;
    std::function<void(PackageSpec&)> edit_spec;  // before serializing; header refreshed after
    std::function<void(std::string&, const PackageSpec&)> edit_bytes;  // after serializing
    std::string message;
};

// Each case should break one rule and leave the checks before it satisfied, since only the first
// fault is reported and its message must match exactly.
TEST(DeltaPackageTest, RefusesEveryInconsistency) {
    const auto op_of = [](PackageSpec& s, std::size_t i, DeltaOperation op) {
        // Changes the code alone. Sizes, digests and payload stay as the old operation had them,
        // which is how a delete turned into unchanged ends up with a base but no target.
        s.records[i].operation = static_cast<std::uint8_t>(op);
    };
    // Record 0 adds "alpha\n"; its payload replaced, with a digest to match.
    const auto payload_of = [](PackageSpec& s, const std::vector<std::uint8_t>& payload) {
        // The three fields move together. With a stale digest the reader would report a payload
        // mismatch and never get to look at the frame.
        s.payloads[0] = payload;
        s.records[0].payload_size = payload.size();
        s.records[0].payload_sha256 = sha256_bytes(payload.data(), payload.size());
    };
    const auto frame_of = [](const std::string& content) {
        return compress_payload(testing::to_bytes(content), {}, 3, ReleaseLimits{});
    };
    const auto joined = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A frame header declaring 6 bytes of content (four-byte field) with the
    // given window descriptor, followed by one last raw block of "alpha\n".
    const auto hand_frame = [](std::uint8_t window, std::uint8_t block_type) {
        // The bytes are the Zstandard magic number, a descriptor, the window byte and the content
        // size 6 in little-endian order. The block header packs size, type and the last-block
        // flag: type 0 (raw) gives 48 + 0 + 1 = 0x31, and the reserved type 3 gives 48 + 6 + 1 =
        // 0x37. Window byte 0xA8 declares 2 to the power 31 bytes (10 + 21), which is 2 GiB, while
        // 0x00 declares 1 KiB.
        return std::vector<std::uint8_t>{
            0x28,
            0xB5,
            0x2F,
            0xFD,
            0x80,
            window,
            6,
            0,
            0,
            0,
            static_cast<std::uint8_t>((6 << 3) | (block_type << 1) | 1),
            0,
            0,
            'a',
            'l',
            'p',
            'h',
            'a',
            '\n'};
    };
    // Byte edits use fixed header offsets: version at 16, header size at 20, the two tree digests
    // at 24 and 56, tree sizes from 88, the three counts from 104, the reserved word at 116 and
    // the body size at 120. Limits are tried with the first value above them, such as 32769
    // operations or 16385 files.
    const std::vector<RefusalCase> cases = {
        {"magic", nullptr, [](std::string& b, auto&) { b[3] ^= 1; },
         "Delta package magic is invalid"},
        {"version 2 with a bad header size", nullptr,
         [](std::string& b, auto&) {
             // Both fields are wrong here, and the single message covers either.
             put_be(b, 16, 2, 4);
             put_be(b, 20, 0xFFFFFFFF, 4);
         },
         "Delta package version or header size is unsupported"},
        {"header size", nullptr, [](std::string& b, auto&) { put_be(b, 20, 129, 4); },
         "Delta package version or header size is unsupported"},
        {"header reserved", nullptr, [](std::string& b, auto&) { b[119] = 1; },
         "Delta package header reserved field is nonzero"},
        {"operation count above limit", nullptr,
         [](std::string& b, auto&) { put_be(b, 104, 32769, 4); },
         "Delta package header exceeds limits or is inconsistent"},
        {"file count above limit", nullptr, [](std::string& b, auto&) { put_be(b, 112, 16385, 4); },
         "Delta package header exceeds limits or is inconsistent"},
        {"tree bytes above limit", nullptr,
         [](std::string& b, auto&) { put_be(b, 88, 8589934593ULL, 8); },
         "Delta package header exceeds limits or is inconsistent"},
        {"one byte appended", nullptr, [](std::string& b, auto&) { b += 'x'; },
         "Delta package header exceeds limits or is inconsistent"},
        {"one byte appended and counted", nullptr,
         [](std::string& b, auto&) {
             b += 'x';
             // With the body size corrected the header check passes, so the extra byte is found
             // only after the last record. The case before leaves the count alone and is refused
             // at the header.
             put_be(b, 120, b.size() - 128, 8);
         },
         "Delta package has trailing bytes"},
        {"cut inside the last record", nullptr,
         [](std::string& b, auto&) {
             // The last record is 128 + 5 bytes without a payload, so the cut takes its whole path
             // and five bytes of its fixed part. The body size is corrected so that the parser
             // runs into the end instead of the header check refusing the file.
             b.resize(b.size() - 10);
             put_be(b, 120, b.size() - 128, 8);
         },
         "Delta package is truncated"},
        {"operation 5", [&](PackageSpec& s) { s.records[4].operation = 5; }, nullptr,
         "Delta package contains an unknown operation"},
        {"record reserved byte", nullptr,
         [](std::string& b, const PackageSpec& s) { b[testing::record_offset(s, 1) + 1] = 1; },
         "Delta record reserved fields are nonzero"},
        {"record reserved word", nullptr,
         [](std::string& b, const PackageSpec& s) { b[testing::record_offset(s, 1) + 3] = 1; },
         "Delta record reserved fields are nonzero"},
        {"path length 0", nullptr,
         [](std::string& b, const PackageSpec& s) {
             // Within a record the path length is at offset 4, the base size at 8 and the payload
             // size at 24.
             put_be(b, testing::record_offset(s, 0) + 4, 0, 4);
         },
         "Delta record exceeds configured limits"},
        {"path length 1025", nullptr,
         [](std::string& b, const PackageSpec& s) {
             // One above 1024. The length is refused as a number, before it could be used to find
             // the payload.
             put_be(b, testing::record_offset(s, 0) + 4, 1025, 4);
         },
         "Delta record exceeds configured limits"},
        {"base size above file limit", nullptr,
         [](std::string& b, const PackageSpec& s) {
             // One byte above 512 MiB, set in the record of the removed file, which does have a
             // base.
             put_be(b, testing::record_offset(s, 1) + 8, 536870913ULL, 8);
         },
         "Delta record exceeds configured limits"},
        {"payload above memory limit", nullptr,
         [](std::string& b, const PackageSpec& s) {
             // One byte above 1 GiB. The file holds nowhere near that much, yet the refusal is
             // about the limit and not about truncation.
             put_be(b, testing::record_offset(s, 0) + 24, 1073741825ULL, 8);
         },
         "Delta record exceeds configured limits"},
        {"traversal path", [](PackageSpec& s) { s.records[0].path = "../a.txt"; }, nullptr,
         "Unsafe delta path '../a.txt': path contains a traversal or empty segment"},
        {"device name", [](PackageSpec& s) { s.records[0].path = "aux.txt"; }, nullptr,
         "Unsafe delta path 'aux.txt': path contains a Windows-ambiguous segment"},
        {"control bytes in a path", [](PackageSpec& s) { s.records[0].path = "a\x1b[31m\r\n.txt"; },
         nullptr,
         "Unsafe delta path 'a\\x1b[31m\\x0d\\x0a.txt': path contains a character outside "
         "the v1 Windows-safe subset"},
        {"C1 control and invalid UTF-8 in a path",
         [](PackageSpec& s) {
             // The literal is split after \x9b because a hex escape takes in every hex digit that
             // follows, and "31" would become part of it. The expected message shows each of the
             // odd bytes escaped singly.
             s.records[0].path =
                 "a\xc2\x9b"
                 "31m\xff\xc3.txt";
         },
         nullptr,
         "Unsafe delta path 'a\\xc2\\x9b31m\\xff\\xc3.txt': path contains a character outside "
         "the v1 Windows-safe subset"},
        {"a directory spelt in two cases",
         [](PackageSpec& s) {
             s.records[2].path = "DIR/c.txt";  // 'D' < 'a': ascending by bytes
             // Moves record 2 to the front and keeps the others in order, giving DIR/c.txt, a.txt,
             // b.txt, dir/d.txt, e.txt. The order check is satisfied, and "dir" is the second
             // spelling met, so it is the one named.
             std::rotate(s.records.begin(), s.records.begin() + 2, s.records.begin() + 3);
             // Payload i belongs to record i, so both lists have to move alike.
             std::rotate(s.payloads.begin(), s.payloads.begin() + 2, s.payloads.begin() + 3);
         },
         nullptr, "Case-insensitive path alias rejected: dir"},
        {"a file that is also a directory", [](PackageSpec& s) { s.records[2].path = "dir"; },
         nullptr, "Delta package paths do not form a tree: dir/d.txt"},
        {"records out of order",
         [](PackageSpec& s) {
             // Swapping the payloads too keeps every record whole and leaves the order as the only
             // fault.
             std::swap(s.records[0], s.records[1]);
             std::swap(s.payloads[0], s.payloads[1]);
         },
         nullptr, "Delta records are not in canonical path order"},
        {"same path twice", [](PackageSpec& s) { s.records[1].path = "a.txt"; }, nullptr,
         "Delta records are not in canonical path order"},
        {"a target tree of more entries than a scan admits",
         [](PackageSpec& s) {
             // Replaces the whole spec. At 511 entries a chain, 65 chains make 33215 entries,
             // above the 32768 that are admitted, and the implied directories count among them.
             s = testing::make_package_spec(testing::deep_chains(DeltaOperation::add, 65, 0));
         },
         nullptr, "Delta package tree exceeds configured entry-count limit"},
        {"paths differing only in case",
         [](PackageSpec& s) {
             // The paths C.txt, b.txt, c.txt ascend by bytes, and the DIR case shows that a
             // capital ahead of small letters is not refused as such. What is refused is the pair
             // C.txt and c.txt, under the order message.
             s.records[0].path = "C.txt";  // 'C' < 'c': ascending by bytes
         },
         nullptr, "Delta records are not in canonical path order"},
        {"add with a base size", [](PackageSpec& s) { s.records[0].base_size = 1; }, nullptr,
         "Delta record contains inconsistent absent fields"},
        {"delete with a payload",
         [&](PackageSpec& s) {
             // Borrows a valid payload with its size and digest, so that its mere presence on a
             // delete is the fault.
             s.payloads[1] = s.payloads[0];
             s.records[1].payload_size = s.records[0].payload_size;
             s.records[1].payload_sha256 = s.records[0].payload_sha256;
         },
         nullptr, "Delta record contains inconsistent absent fields"},
        {"replace without a payload",
         [&](PackageSpec& s) {
             // Payload, size and digest are cleared together, which makes a well-formed absent
             // payload that a replace may not have.
             s.payloads[2].clear();
             s.records[2].payload_size = 0;
             s.records[2].payload_sha256 = {};
         },
         nullptr, "Delta record contains inconsistent absent fields"},
        {"delete turned into unchanged",
         [&](PackageSpec& s) { op_of(s, 1, DeltaOperation::unchanged); }, nullptr,
         "Unchanged delta record does not describe identical files"},
        // Frame faults that need no decoding, refused with the decoder's messages.
        {"two frames in one payload",
         [&](PackageSpec& s) { payload_of(s, joined(frame_of("alpha\n"), frame_of("alpha\n"))); },
         nullptr, "Zstandard payload must be exactly one frame"},
        {"a skippable frame first",
         [&](PackageSpec& s) {
             // An empty skippable frame is legal Zstandard and decoders pass over it, so the
             // content would still come out as "alpha\n". The reader refuses it because the
             // payload must be one frame and nothing else.
             payload_of(s, joined({0x50, 0x2A, 0x4D, 0x18, 0, 0, 0, 0}, frame_of("alpha\n")));
         },
         nullptr, "Zstandard payload must be exactly one frame"},
        {"a frame of another length", [&](PackageSpec& s) { payload_of(s, frame_of("alpha")); },
         nullptr, "Zstandard output size does not match record"},
        {"a window above the memory limit",
         [&](PackageSpec& s) { payload_of(s, hand_frame(0xA8, 0)); }, nullptr,
         "Zstandard window exceeds configured memory limit"},
        {"a reserved block type", [&](PackageSpec& s) { payload_of(s, hand_frame(0x00, 3)); },
         nullptr, "Zstandard decompression failed: Data corruption detected"},
        {"a frame cut short",
         [&](PackageSpec& s) {
             // The digest is computed after the cut, so the frame is judged by its structure and
             // not by its hash.
             std::vector<std::uint8_t> frame = frame_of("alpha\n");
             frame.pop_back();
             payload_of(s, frame);
         },
         nullptr, "Zstandard decompression failed: Src size is incorrect"},
        {"not a frame", [&](PackageSpec& s) { payload_of(s, testing::to_bytes("garbage!")); },
         nullptr, "Zstandard decompression failed: Unknown frame descriptor"},
        {"base, payload and target above the memory limit",
         [](PackageSpec& s) {
             // Both sizes are the largest a file may have, and together they make exactly 1 GiB,
             // so the payload is what exceeds the limit. The frame's real content is far shorter
             // than the target size now claimed, so the memory check has to come before that
             // comparison.
             s.records[3].base_size = 536870912;
             s.records[3].target_size = 536870912;
         },
         nullptr, "Zstandard decompression exceeds configured memory limit"},
        {"payload byte flipped", nullptr,
         [](std::string& b, const PackageSpec& s) {
             // Skips the fixed part and the path to reach the sixth payload byte. The record keeps
             // its old digest, so the hash must fail before the damaged frame is judged.
             b[testing::record_offset(s, 3) + 128 + s.records[3].path.size() + 5] ^= 0x10;
         },
         "Delta payload SHA-256 mismatch: dir/d.txt"},
        {"file count off by one", nullptr, [](std::string& b, auto&) { b[115] ^= 1; },
         "Delta package canonical tree metadata mismatch"},
        {"tree digests swapped", nullptr,
         [](std::string& b, auto&) {
             // Exchanges the 32 bytes at 24 with the 32 at 56, which are the base and target tree
             // digests.
             std::swap_ranges(b.begin() + 24, b.begin() + 56, b.begin() + 56);
         },
         "Delta package canonical tree metadata mismatch"},
        {"record size not in the tree bytes", [](PackageSpec& s) { s.records[1].base_size += 1; },
         nullptr, "Delta package canonical tree metadata mismatch"},
    };

    ScratchDir scratch;
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no edit carries over into the next.
        PackageSpec layout = testing::make_package_spec(five_operations());
        const PackageSpec untouched = layout;
        if (c.edit_spec) {
            c.edit_spec(layout);
            // Keep the header true to the records unless the case is about it.
            if (c.message != "Delta package canonical tree metadata mismatch") {
                // Without this, a changed path or size would leave the stored tree digests and
                // totals stale. The cases that expect the metadata message need just that stale
                // header and are left out.
                testing::refresh_header(layout);
            }
        }
        std::string bytes = testing::serialize_package(layout);
        if (c.edit_bytes) {
            // Gets the spec as edited, because record offsets depend on the path and payload
            // lengths that were really written.
            c.edit_bytes(bytes, layout);
        }
        testing::write_file(scratch / "case.kdelta", bytes);
        EXPECT_EQ(read_error(scratch / "case.kdelta"), c.message);

        DeltaSummary summary;
        // An arbitrary mark, which shows below whether the failed call wrote to the summary.
        summary.package_size = 7;
        std::string error;
        EXPECT_FALSE(
            try_read_delta_summary(scratch / "case.kdelta", ReleaseLimits{}, summary, error));
        EXPECT_EQ(error, c.message);
        EXPECT_EQ(summary.package_size, 7u) << "a refused package must leave the summary alone";
    }
}

// While the package is open nobody else may write, rename or delete it; the
// bytes parsed are the bytes later read.
TEST(DeltaPackageTest, OpenPackageKeepsWritersOut) {
    if (!package_file_excludes_writers()) {
        GTEST_SKIP() << "POSIX has no mandatory share modes; the digest of the parsed bytes and "
                        "the payload digests stand in (see the in-place rewrite race test)";
    }
    ScratchDir scratch;
    const auto path = scratch / "p.kdelta";
    testing::write_file(path,
                        testing::serialize_package(testing::make_package_spec(five_operations())));
    {
        // Lives only in this inner block, so that the handle is closed before the last attempt to
        // open the file for writing.
        const std::unique_ptr<PackageSource> source = open_package_file(path);
        // Append mode does not truncate, so the package stays intact even if the open should
        // succeed.
        std::ofstream writer(path, std::ios::binary | std::ios::app);
        EXPECT_FALSE(writer.is_open()) << "opened for writing";
        std::error_code ec;
        std::filesystem::rename(path, scratch / "moved", ec);
        EXPECT_TRUE(ec) << "renamed";
        EXPECT_FALSE(std::filesystem::remove(path, ec)) << "deleted";
        // Reads through the handle that was open all along, so the attempts above must not have
        // disturbed it.
        EXPECT_EQ(read_delta_package(*source, ReleaseLimits{}).summary.records.size(), 5u);
    }
    // The same open now succeeds, which shows that the held source kept the writer out and not the
    // file's permissions.
    std::ofstream writer(path, std::ios::binary | std::ios::app);
    EXPECT_TRUE(writer.is_open());
}

// A file may give way to a directory of the same name between the trees.
TEST(DeltaPackageTest, FileReplacedByDirectoryAcrossTheTreesIsATree) {
    ScratchDir scratch;
    // "a" exists only in the base and "a/b" only in the target. Taken together they would
    // conflict, so the reader has to judge each side by itself.
    const PackageSpec layout = testing::make_package_spec({
        {DeltaOperation::remove, "a", "file", std::nullopt},
        {DeltaOperation::add, "a/b", std::nullopt, "below"},
    });
    testing::write_file(scratch / "p.kdelta", testing::serialize_package(layout));
    EXPECT_EQ(read_delta_package(scratch / "p.kdelta", ReleaseLimits{}).summary.records.size(), 2u);
}

// The tree each side forms, over paths whose directories are met again
// after other paths: a case alias is found wherever the second spelling
// begins, and a file is a directory in any case.
TEST(DeltaPackageTest, EachSideFormsATreeInOneLetterCase) {
    // An unchanged file is on both sides, so a conflict among such paths is present in each tree.
    const auto unchanged = [](const char* path) {
        return FileChange{DeltaOperation::unchanged, path, "x", "x"};
    };
    struct Case {
        const char* name;
        std::vector<FileChange> changes;  // in path order
        const char* result;
    };
    // Comparing neighbouring records would not be enough for these cases. In "a", "a-b", "a/c" the
    // hyphen (0x2D) sorts before the slash (0x2F), so another name comes between the file and the
    // directory of the same name. Likewise "x/B" stands between "x/Ab" and "x/aB". The accepted
    // cases guard against the opposite mistake of taking a shared prefix, or equal names in
    // different directories, for a conflict.
    const std::vector<Case> cases = {
        {"an alias below a shared directory",
         {unchanged("x/Ab/1"), unchanged("x/B"), unchanged("x/aB/2")},
         "Case-insensitive path alias rejected: x/aB"},
        {"an alias after other directories",
         {unchanged("A/x"), unchanged("B/y"), unchanged("C"), unchanged("a/z")},
         "Case-insensitive path alias rejected: a"},
        {"a file that is a directory in another case",
         {unchanged("A/x"), unchanged("a")},
         "Delta package paths do not form a tree: A/x"},
        {"a file and its directory with a name between them",
         {unchanged("a"), unchanged("a-b"), unchanged("a/c")},
         "Delta package paths do not form a tree: a/c"},
        {"a directory left and another case of it made",
         {{DeltaOperation::remove, "A/x", "x", std::nullopt},
          {DeltaOperation::add, "a/y", std::nullopt, "y"}},
         "(accepted)"},
        {"directories that share a prefix of their names",
         {unchanged("ab-c/d"), unchanged("ab/c"), unchanged("ab/c-d"), unchanged("abc/e")},
         "(accepted)"},
        {"one name in two directories", {unchanged("a/x"), unchanged("b/X")}, "(accepted)"},
    };
    ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::write_file(scratch / "p.kdelta",
                            testing::serialize_package(testing::make_package_spec(c.changes)));
        EXPECT_EQ(read_error(scratch / "p.kdelta"), c.result);
    }
}

// Base and target trees of equal size and count: only the digests tell them apart.
// Files and the directories their paths imply count alike, on each side:
// 64 chains of 511 entries and 64 files at the root make the limit exactly.
TEST(DeltaPackageTest, EntryLimitHoldsOnEachSide) {
    ScratchDir scratch;
    const auto error_of = [&](const std::vector<FileChange>& changes) {
        testing::write_file(scratch / "p.kdelta",
                            testing::serialize_package(testing::make_package_spec(changes)));
        return read_error(scratch / "p.kdelta");
    };
    // 64 x 511 + 64 is 32768 entries, the most that is admitted. Unchanged files count on both
    // sides, so acceptance also shows that the two sides are not added together.
    EXPECT_EQ(error_of(testing::deep_chains(DeltaOperation::unchanged, 64, 64)), "(accepted)");
    // One more root file makes 32769. Removed files exist only in the base and added ones only in
    // the target, so this line and the next test one side each.
    EXPECT_EQ(error_of(testing::deep_chains(DeltaOperation::remove, 64, 65)),
              "Delta package tree exceeds configured entry-count limit");
    EXPECT_EQ(error_of(testing::deep_chains(DeltaOperation::add, 64, 65)),
              "Delta package tree exceeds configured entry-count limit");
}

TEST(DeltaPackageTest, SwappedTreeDigestsOfSameSizedTreesAreRefused) {
    ScratchDir scratch;
    // Both contents are four bytes long and each tree has one file, so after the swap all sizes
    // and counts are still true.
    const PackageSpec layout = testing::make_package_spec(
        {{DeltaOperation::replace_full, "f", std::string("old!"), std::string("new!")}});
    std::string bytes = testing::serialize_package(layout);
    std::swap_ranges(bytes.begin() + 24, bytes.begin() + 56, bytes.begin() + 56);
    testing::write_file(scratch / "p.kdelta", bytes);
    EXPECT_EQ(read_error(scratch / "p.kdelta"), "Delta package canonical tree metadata mismatch");
}

TEST(DeltaPackageTest, RecordConsistencyRulesPerOperation) {
    // The default operation code is 0, unchanged. One nonzero byte is enough for a digest to count
    // as present, so the digests here need not be real hashes.
    DeltaRecord record;
    record.path = "x";
    record.base_size = 3;
    record.base_sha256[0] = 1;
    record.target_size = 3;
    record.target_sha256[0] = 1;
    EXPECT_NO_THROW(check_record_consistency(record));  // unchanged, no payload

    DeltaRecord add = record;
    add.operation = 1;
    add.base_size = 0;
    add.base_sha256 = {};
    // A payload size without a digest is refused: the two must be present or absent together.
    add.payload_size = 9;
    EXPECT_THROW(check_record_consistency(add), std::runtime_error)  // payload digest all zero
        << "a payload needs a digest";
    // Only the last byte is set, so a check that looked at just the start of the digest would
    // wrongly call it absent.
    add.payload_sha256[31] = 1;
    EXPECT_NO_THROW(check_record_consistency(add));
    // The base size is still 0, but an absent base needs an all-zero digest as well.
    add.base_sha256[5] = 1;
    EXPECT_THROW(check_record_consistency(add), std::runtime_error);

    DeltaRecord replace = record;
    // Code 4 is replace_delta, which needs a base, a target and a payload.
    replace.operation = 4;
    replace.payload_size = 1;
    replace.payload_sha256[0] = 1;
    // A replace record may describe any base and target; the tree check binds them.
    replace.target_sha256[0] = 2;
    EXPECT_NO_THROW(check_record_consistency(replace));
}

}  // namespace
}  // namespace kestrovan::delta
