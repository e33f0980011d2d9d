// Every single-bit change of a small valid package must be refused, by the
// validator and by apply, with one of the package messages.
#include <gtest/gtest.h>

#include "delta/apply.h"
#include "delta/generate.h"
#include "delta/test_support/scratch.h"

namespace kestrovan::delta {
namespace {

using testing::FileMap;
using testing::ScratchDir;

// Messages in the first list carry no variable part and are compared whole. Those in the second
// end in a path or a decoder's text, so only their beginning is compared. A refusal with any other
// message fails the sweep, so a new message that a flipped bit can reach has to be added here.
bool is_package_refusal(const std::string& message) {
    static const std::vector<std::string> exact = {
        "Delta package size is outside configured limits",
        "Delta package is truncated",
        "Delta package magic is invalid",
        "Delta package version or header size is unsupported",
        "Delta package header reserved field is nonzero",
        "Delta package header exceeds limits or is inconsistent",
        "Delta package contains an unknown operation",
        "Delta record reserved fields are nonzero",
        "Delta record exceeds configured limits",
        "Delta records are not in canonical path order",
        "Delta record contains inconsistent absent fields",
        "Unchanged delta record does not describe identical files",
        "Delta package has trailing bytes",
        "Base size overflow",
        "Target size overflow",
        "Delta package canonical tree metadata mismatch",
        // A payload's frame, held against its record without decoding it.
        "Zstandard payload must be exactly one frame",
        "Zstandard output size does not match record",
        "Zstandard window exceeds configured memory limit",
        "Zstandard decompression exceeds configured memory limit",
    };
    static const std::vector<std::string> prefixes = {
        "Unsafe delta path '", "Delta payload SHA-256 mismatch: ",
        "Case-insensitive path alias rejected: ", "Zstandard decompression failed: "};
    for (const std::string& text : exact) {
        if (message == text) {
            return true;
        }
    }
    for (const std::string& prefix : prefixes) {
        // A message shorter than the prefix compares unequal, and position 0 is valid even for an
        // empty message, so no length check is needed.
        if (message.compare(0, prefix.size(), prefix) == 0) {
            return true;
        }
    }
    return false;
}

TEST(PackageSweepTest, EveryFlippedBitIsRefusedByInspectAndApply) {
    ScratchDir scratch;
    const std::string shared = testing::noise(64, 3);
    // The two trees differ so that each operation has a path: "a" is equal on both sides, "b/del"
    // is only in the base, "b/add" only in the target, "c" changes altogether, and "d" keeps a
    // long common start.
    const FileMap base = {
        {"a", "unchanged"}, {"b/del", "old"}, {"c", "short"}, {"d", shared + "one"}};
    const FileMap target = {
        {"a", "unchanged"}, {"b/add", "new"}, {"c", "full new!"}, {"d", shared + "two"}};
    testing::write_tree(scratch / "base", base);
    testing::write_tree(scratch / "target", target);
    GenerateOptions options;
    options.min_savings = 0;
    DeltaSummary summary;
    std::string error;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "good.kdelta",
                               options, &summary, error))
        << error;
    std::set<std::string> operations;
    for (const DeltaRecord& record : summary.records) {
        operations.insert(delta_operation_name(record.operation));
    }
    // The sweep covers only the record kinds present in the package, so it stops here if the
    // generator picked other operations for these files.
    ASSERT_EQ(operations, (std::set<std::string>{"add", "delete", "replace-delta", "replace-full",
                                                 "unchanged"}));

    const std::string good = testing::read_file(scratch / "good.kdelta");
    const auto package = scratch / "flipped.kdelta";
    const auto output = scratch / "out";
    // One bit is flipped in each byte, its position cycling with the offset: offset 0 flips 0x01,
    // offset 9 flips 0x02 and offset 15 flips 0x80.
    for (std::size_t offset = 0; offset < good.size(); ++offset) {
        // Each round starts from the good bytes, so that exactly one bit differs and flips do not
        // add up.
        std::string bytes = good;
        bytes[offset] = static_cast<char>(bytes[offset] ^ (1 << (offset % 8)));
        testing::write_file(package, bytes);

        DeltaSummary inspected;
        std::string inspect_error;
        ASSERT_FALSE(try_read_delta_summary(package, ReleaseLimits{}, inspected, inspect_error))
            << "offset " << offset;
        ASSERT_TRUE(is_package_refusal(inspect_error))
            << "offset " << offset << ": " << inspect_error;

        std::string apply_error;
        ASSERT_FALSE(
            apply_delta(scratch / "base", package, output, ApplyOptions{}, nullptr, apply_error))
            << "offset " << offset;
        // Apply has to fail with the very message inspection gave, so no other complaint may come
        // ahead of the package's own fault.
        ASSERT_EQ(apply_error, inspect_error) << "offset " << offset;
        // The output path is the same in every round, and a refused package must not leave even an
        // empty directory there.
        ASSERT_FALSE(std::filesystem::exists(output)) << "offset " << offset;
    }
    EXPECT_EQ(testing::read_tree(scratch / "base"), base);
}

}  // namespace
}  // namespace kestrovan::delta
