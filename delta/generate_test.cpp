/*
 * Exercises generate_delta on small trees in scratch directories, mostly through tables of cases.
 * The first tests inspect and apply the package to show that the target comes back, and pin how
 * payloads are chosen. Others cover refused arguments and limits, and the removal of a partly
 * written output. Some change the trees or the output during a run, using a second thread or a
 * hook on file reads; that hook is global to the process and has to be cleared again by the test
 * that sets it. The last test pins the digest of one whole package.
 */
#include "delta/generate.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <atomic>
#include <map>
#include <thread>

#include "delta/apply.h"
#include "delta/compress.h"
#include "delta/report.h"
#include "delta/test_support/package_builder.h"
#include "delta/test_support/scratch.h"
#include "delta/tree/bounded_file.h"

namespace kestrovan::delta {
namespace {

using testing::FileMap;
using testing::ScratchDir;

// Tallies records by printed operation name, where a removed file appears as "delete". An
// operation that does not occur gets no entry, so comparing with an expected map also rules out
// operations the map does not list.
std::map<std::string, int> count_operations(const DeltaSummary& summary) {
    std::map<std::string, int> counts;
    for (const DeltaRecord& record : summary.records) {
        ++counts[delta_operation_name(record.operation)];
    }
    return counts;
}

struct RoundTripCase {
    const char* name;
    FileMap base;
    FileMap target;
    // Expected tally, compared as a whole map: an operation left out here must not occur.
    std::map<std::string, int> operations;
};

// generate, inspect and apply must rebuild the target tree byte for byte.
TEST(GenerateDeltaTest, RoundTripsReproduceTheTargetTree) {
    // The edited copy differs from this in 16 bytes at offset 1000 and keeps its length, so a
    // dictionary made of the base covers nearly all of it.
    const std::string big = testing::noise(4000, 1);
    std::string edited = big;
    edited.replace(1000, 16, "sixteen new byte");
    // In "empty files" the two changed files have bases of 7 and 0 bytes, below the 8 a dictionary
    // needs, so both become replace-full. In "both empty" the expected map is empty: the package
    // holds no records at all.
    const std::vector<RoundTripCase> cases = {
        {"identical trees",
         {{"a.txt", "same"}, {"d/e/f.bin", big}},
         {{"a.txt", "same"}, {"d/e/f.bin", big}},
         {{"unchanged", 2}}},
        {"empty base", {}, {{"a", "1"}, {"b/c", "22"}}, {{"add", 2}}},
        {"empty target", {{"a", "1"}, {"b/c", "22"}}, {}, {{"delete", 2}}},
        {"both empty", {}, {}, {}},
        {"nested directories",
         {{"x/y/z/old.txt", "old"}, {"x/keep.txt", "keep"}},
         {{"x/y/z/new.txt", "new"}, {"x/keep.txt", "keep"}, {"p/q/r/s.txt", "deep"}},
         {{"add", 2}, {"delete", 1}, {"unchanged", 1}}},
        {"empty files",
         {{"empty-kept", ""}, {"becomes-empty", "content"}, {"was-empty", ""}},
         {{"empty-kept", ""}, {"becomes-empty", ""}, {"was-empty", "now full"}, {"new-empty", ""}},
         {{"add", 1}, {"replace-full", 2}, {"unchanged", 1}}},
        // A 7-byte base is never used as a dictionary, however much it would help.
        {"base below 8 bytes",
         {{"short", "abcdefg"}},
         {{"short", std::string(500, 'x') + "abcdefg"}},
         {{"replace-full", 1}}},
        {"dictionary wins", {{"lib.bin", big}}, {{"lib.bin", edited}}, {{"replace-delta", 1}}},
    };

    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own directory, since the output name is the same and generate_delta
        // refuses one that exists.
        ScratchDir scratch;
        testing::write_tree(scratch / "base", c.base);
        testing::write_tree(scratch / "target", c.target);

        DeltaSummary generated;
        std::string error;
        ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                                   GenerateOptions{}, &generated, error))
            << error;
        EXPECT_EQ(count_operations(generated), c.operations);
        // One record is expected for each distinct path of the two trees. In "nested directories"
        // the base has 2 files and the target 3, with one path shared, so the set holds 4,
        // matching 2 adds, 1 delete and 1 unchanged.
        EXPECT_EQ(generated.records.size(), [&] {
            std::set<std::string> paths;
            for (const auto& [path, content] : c.base)
                paths.insert(path);
            for (const auto& [path, content] : c.target)
                paths.insert(path);
            return paths.size();
        }());

        DeltaSummary inspected;
        ASSERT_TRUE(try_read_delta_summary(scratch / "p.kdelta", ReleaseLimits{}, inspected, error))
            << error;
        // Reading the finished package separately must give the digest that generation reported,
        // so nothing may have been written after its verification.
        EXPECT_EQ(inspected.package_sha256, generated.package_sha256);
        EXPECT_EQ(inspected.package_size, std::filesystem::file_size(scratch / "p.kdelta"));

        DeltaSummary applied;
        ASSERT_TRUE(apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out",
                                ApplyOptions{}, &applied, error))
            << error;
        EXPECT_EQ(testing::read_tree(scratch / "out"), c.target);
        // Applying must leave the base tree as it was; the result goes to a directory of its own.
        EXPECT_EQ(testing::read_tree(scratch / "base"), c.base);
        EXPECT_EQ(applied.package_sha256, generated.package_sha256);
    }
}

TEST(GenerateDeltaTest, IdenticalTreesStoreNoPayload) {
    ScratchDir scratch;
    const FileMap files = {{"a", "one"}, {"dir/bb", "two"}};
    testing::write_tree(scratch / "base", files);
    testing::write_tree(scratch / "target", files);
    DeltaSummary summary;
    std::string error;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                               GenerateOptions{}, &summary, error))
        << error;
    // The package header, then for each record its fixed part and its path: 1 byte for "a", 6 for
    // "dir/bb". That makes 128 + 129 + 134 = 391 bytes, and any stored payload would push the size
    // above it.
    EXPECT_EQ(summary.package_size, 128u + (128u + 1u) + (128u + 6u));
}

// The dictionary payload is chosen when it saves at least min_savings bytes.
TEST(GenerateDeltaTest, MinSavingsBoundary) {
    ScratchDir scratch;
    const std::string base = testing::noise(3000, 7);
    // Shares the first 2900 bytes with the base and ends in 100 new ones, so the dictionary helps
    // but cannot reduce the payload to nothing.
    std::string target = base.substr(0, 2900) + testing::noise(100, 8);
    testing::write_tree(scratch / "base", {{"f", base}});
    testing::write_tree(scratch / "target", {{"f", target}});
    const ReleaseLimits limits;
    // Both sizes are worked out here at level 15, the default of GenerateOptions. If that default
    // changes, these calls have to follow, or the sizes no longer match what the generator
    // compares.
    const auto full = compress_payload(testing::to_bytes(target), {}, 15, limits);
    const auto with_dictionary =
        compress_payload(testing::to_bytes(target), testing::to_bytes(base), 15, limits);
    // Asserted before the subtraction below, which is unsigned and would wrap.
    ASSERT_LT(with_dictionary.size(), full.size());
    const std::uint64_t saving = full.size() - with_dictionary.size();

    // Were the payloads 200 and 3000 bytes, the saving would be 2800. Asking for 2800 lets a plain
    // frame win only below 3000, so the dictionary is kept; asking for 2801 raises that bound to
    // 3001 and the plain frame wins.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "replace-delta"}, {saving, "replace-delta"}, {saving + 1, "replace-full"}};
    int run = 0;
    for (const auto& [min_savings, operation] : cases) {
        SCOPED_TRACE(min_savings);
        GenerateOptions options;
        options.min_savings = min_savings;
        // A new name for each run, because an existing output is refused.
        const auto output = scratch / ("p" + std::to_string(run++));
        DeltaSummary summary;
        std::string error;
        ASSERT_TRUE(
            generate_delta(scratch / "base", scratch / "target", output, options, &summary, error))
            << error;
        ASSERT_EQ(summary.records.size(), 1u);
        EXPECT_EQ(delta_operation_name(summary.records[0].operation), operation);
        EXPECT_EQ(summary.records[0].payload_size,
                  operation == "replace-delta" ? with_dictionary.size() : full.size());
    }
}

TEST(GenerateDeltaTest, CompressionLevelRange) {
    ScratchDir scratch;
    testing::write_tree(scratch / "base", {{"f", "old content"}});
    testing::write_tree(scratch / "target", {{"f", "new content"}});
    // Both ends of the range are themselves allowed. Passing a null summary is part of what is
    // tested: success must not depend on one.
    for (const int level : {ZSTD_minCLevel(), ZSTD_maxCLevel()}) {
        GenerateOptions options;
        options.level = level;
        std::string error;
        const auto output = scratch / ("ok" + std::to_string(level));
        EXPECT_TRUE(
            generate_delta(scratch / "base", scratch / "target", output, options, nullptr, error))
            << level << ": " << error;
    }
    // One step beyond either end. The level is checked before any path is looked at, so no output
    // may appear.
    for (const int level : {ZSTD_minCLevel() - 1, ZSTD_maxCLevel() + 1}) {
        GenerateOptions options;
        options.level = level;
        std::string error;
        EXPECT_FALSE(generate_delta(scratch / "base", scratch / "target", scratch / "bad", options,
                                    nullptr, error));
        EXPECT_EQ(error, "Zstandard compression level is outside the supported range");
        EXPECT_FALSE(std::filesystem::exists(scratch / "bad"));
    }
}

TEST(GenerateDeltaTest, RefusesBadLocationsBeforeCreatingAnything) {
    ScratchDir scratch;
    testing::write_tree(scratch / "base", {{"f", "old"}});
    testing::write_tree(scratch / "target", {{"f", "new"}, {"sub/g", "g"}});
    std::string error;
    // This package serves as the output that already exists in the first case; its bytes are kept
    // to show later that the refusals did not touch it.
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                               GenerateOptions{}, nullptr, error))
        << error;
    const std::string first = testing::read_file(scratch / "p.kdelta");

    struct Case {
        std::filesystem::path base, target, output;
        std::string message;
    };
    // Each message depends on the order of the checks in generate: the existing output is reported
    // before overlaps are examined. Equal trees and a tree nested in the other count as
    // overlapping alike. In the last case p.kdelta is a regular file, so it cannot serve as the
    // output's parent.
    const std::vector<Case> cases = {
        {scratch / "base", scratch / "target", scratch / "p.kdelta",
         "Delta output file already exists"},
        {scratch / "base", scratch / "base", scratch / "q",
         "Base and target trees must be separate"},
        {scratch / "target", scratch / "target/sub", scratch / "q",
         "Base and target trees must be separate"},
        {scratch / "base", scratch / "target", scratch / "target/sub/p.kdelta",
         "Delta output file must be outside base and target trees"},
        {scratch / "base", scratch / "target", scratch / "base/../base/p.kdelta",
         "Path must not contain '.' or '..' elements: " +
             (scratch / "base/../base/p.kdelta").string()},
        // The output's parent must be a real directory.
        {scratch / "base", scratch / "target", scratch / "p.kdelta" / "inner",
         "Non-ordinary release entry rejected: " + (scratch / "p.kdelta").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_FALSE(generate_delta(c.base, c.target, c.output, GenerateOptions{}, nullptr, error));
        EXPECT_EQ(error, c.message);
    }
    // Guards the cleanup as well: a run refused because the output exists must not delete or
    // rewrite that file.
    EXPECT_EQ(testing::read_file(scratch / "p.kdelta"), first);
    EXPECT_FALSE(std::filesystem::exists(scratch / "q"));
    EXPECT_EQ(testing::read_tree(scratch / "target"), (FileMap{{"f", "new"}, {"sub/g", "g"}}));
    EXPECT_EQ(testing::read_tree(scratch / "base"), (FileMap{{"f", "old"}}));
}

// Failures after the output file was created remove it again.
TEST(GenerateDeltaTest, FailureInTheMiddleLeavesNoOutputFile) {
    ScratchDir scratch;
    // Both pairs differ, so each path needs a payload: "big" by one byte of length, "z" by its
    // last character at equal length.
    testing::write_tree(scratch / "base", {{"big", std::string(300, 'b')}, {"z", "zzzzzzzzzzzz"}});
    testing::write_tree(scratch / "target",
                        {{"big", std::string(301, 'b')}, {"z", "zzzzzzzzzzzy"}});

    struct Case {
        const char* name;
        ReleaseLimits limits;
        std::string message;
    };
    ReleaseLimits small_files;
    // Lies below the 300 bytes of "big". The base tree is scanned before the target, so the
    // message names the base file.
    small_files.max_file_bytes = 200;
    ReleaseLimits small_memory;
    // The compressor's own tables alone need more than this, with the base
    // file as dictionary or without.
    small_memory.max_memory_bytes = 400;
    ReleaseLimits few_operations;
    // The trees have two paths. The count is checked after the output was created but before the
    // header is written, so an empty file has to be removed here.
    few_operations.max_operation_count = 1;
    const std::vector<Case> cases = {
        {"file above the size limit", small_files,
         "File exceeds configured size limit: " + (scratch / "base" / "big").string()},
        {"compression above the memory limit", small_memory,
         "Zstandard compression bound exceeds configured memory limit"},
        {"too many records", few_operations, "Delta operation count exceeds configured limit"},
    };
    // All cases use the same output name, so a file left behind by one would also make the next
    // fail with a different message.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GenerateOptions options;
        options.limits = c.limits;
        std::string error;
        EXPECT_FALSE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                                    options, nullptr, error));
        EXPECT_EQ(error, c.message);
        EXPECT_FALSE(std::filesystem::exists(scratch / "p.kdelta"));
    }
}

// A pair whose dictionary compression would not fit the memory limit, though
// each file alone does, is stored without the dictionary rather than refused,
// and applies within the same limit.
TEST(GenerateDeltaTest, PairBeyondTheDictionaryBudgetFallsBackToAFullPayload) {
    const std::string base = testing::noise(4000000, 5);
    std::string target = base;
    // The edit is 16 bytes out of 4,000,000, so the dictionary would win easily if there were
    // memory for it; only the budget can lead to a full payload.
    target.replace(2000000, 16, "sixteen new byte");
    ScratchDir scratch;
    testing::write_tree(scratch / "base", {{"big.bin", base}});
    testing::write_tree(scratch / "target", {{"big.bin", target}});
    GenerateOptions options;
    options.level = 3;
    // Both files fit (8 MB), the dictionary compression (two files, an output
    // bound and the tables) does not; one file, its bound and tables do.
    options.limits.max_memory_bytes = 12000000;
    DeltaSummary generated;
    std::string error;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta", options,
                               &generated, error))
        << error;
    EXPECT_EQ(count_operations(generated), (std::map<std::string, int>{{"replace-full", 1}}));
    // Applying under the same limits shows that the fallback did not produce a package needing
    // more memory than its maker was allowed.
    ApplyOptions apply;
    apply.limits = options.limits;
    ASSERT_TRUE(
        apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out", apply, nullptr, error))
        << error;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 4 MB.
    EXPECT_TRUE(testing::read_file(scratch / "out" / "big.bin") == target);
}

// Someone who can write the output directory waits for the package to appear,
// moves it aside and puts a link to a file of theirs in its place. The
// package is written through the handle that created it, so the linked file
// keeps its content.
TEST(GenerateDeltaTest, OutputSwappedForALinkAfterCreationIsNotFollowed) {
    ScratchDir scratch;
    // The unchanged file only lengthens the scans between creation and the
    // first write, the moment a reopening writer would be caught out.
    const std::string unchanged(8000000, 'u');
    testing::write_tree(scratch / "base", {{"a", "old"}, {"same", unchanged}});
    testing::write_tree(scratch / "target", {{"a", "new"}, {"b", "added"}, {"same", unchanged}});
    testing::write_file(scratch / "victim", "precious");
    const auto output = scratch / "p.kdelta";
    std::error_code ec;
    // A trial link, since some platforms or accounts may not create symbolic links; there the test
    // is skipped, not failed.
    std::filesystem::create_symlink(scratch / "victim", scratch / "probe", ec);
    if (ec) {
        GTEST_SKIP() << "cannot create links here: " << ec.message();
    }
    // Both flags are shared between the threads, hence atomic. stop ends the loop even if the
    // output never appears, so the join cannot hang.
    std::atomic<bool> stop{false};
    std::atomic<bool> swapped{false};
    std::thread attacker([&] {
        while (!stop && !swapped) {
            std::error_code ignored;
            // symlink_status does not follow links, so the condition holds for the package file
            // itself and not for a link to a regular file.
            if (std::filesystem::symlink_status(output, ignored).type() ==
                std::filesystem::file_type::regular) {
                std::filesystem::rename(output, scratch / "moved", ignored);
                std::filesystem::create_symlink(scratch / "victim", output, ignored);
                swapped = true;
            }
        }
    });
    std::string error;
    // The result is deliberately not checked: whether the run succeeds after the swap is left
    // open, and only the linked file's content matters.
    generate_delta(scratch / "base", scratch / "target", output, GenerateOptions{}, nullptr, error);
    stop = true;
    attacker.join();
    // Without a swap the check below would pass without having tested anything.
    ASSERT_TRUE(swapped);
    EXPECT_TRUE(testing::read_file(scratch / "victim") == "precious")
        << "the linked file was written";
}

TEST(GenerateDeltaTest, TreeChangedWhileGeneratingIsDetected) {
    ScratchDir scratch;
    // The base has 10 bytes, enough to be used as a dictionary, so the generator does read it and
    // the hook gets its chance.
    testing::write_tree(scratch / "base", {{"f", "0123456789"}});
    testing::write_tree(scratch / "target", {{"f", "0123456789-new"}});
    // Rewrites the base file with content of the same length while it is read.
    const auto base_file = scratch / "base/f";
    bool changed = false;
    // The lambda captures locals by reference, so the hook has to be cleared before they go out of
    // scope. The flag limits the rewrite to the first matching read.
    testing::set_read_file_hook([&](const std::filesystem::path& path) {
        // Compares the identity of the files, not the spelling of the paths; the target's file is
        // also called "f".
        if (!changed && std::filesystem::equivalent(path, base_file)) {
            changed = true;
            // The length stays at 10 bytes, so a comparison of sizes would notice nothing and the
            // digest has to.
            testing::write_file(base_file, "9876543210");
        }
    });
    std::string error;
    const bool ok = generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                                   GenerateOptions{}, nullptr, error);
    testing::set_read_file_hook(nullptr);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(ok);
    // The generator uses this same text for a base copy that does not match its scanned digest and
    // for a second scan that differs, so the test does not depend on which of them notices first.
    EXPECT_EQ(error, "Base or target tree changed while generating delta package");
    EXPECT_FALSE(std::filesystem::exists(scratch / "p.kdelta"));
}

// A file swapped under its name between the scan and the read for its
// payload, even for the same bytes, is not the file that was hashed: it
// must never reach the package.
TEST(GenerateDeltaTest, FileReplacedAfterTheScanIsNotPackaged) {
    // Both replacements have 9 bytes, like the scanned file. The first also has the same content,
    // so neither size nor digest could tell it apart; the file's identity has to.
    for (const char* replacement : {"second v2", "replaced!"}) {
        SCOPED_TRACE(replacement);
        ScratchDir scratch;
        testing::write_tree(scratch / "base", {{"a", "first v1"}, {"b", "second v1"}});
        testing::write_tree(scratch / "target", {{"a", "first v2"}, {"b", "second v2"}});
        // Read in path order: once "a" is read, "b" is replaced by a new
        // file moved over it.
        const auto first = scratch / "target/a";
        const auto second = scratch / "target/b";
        bool replaced = false;
        testing::set_read_file_hook([&](const std::filesystem::path& path) {
            // The base has an "a" too. The cheap name test comes first, and equivalent then picks
            // out the one in the target tree.
            if (!replaced && path.filename() == "a" && std::filesystem::equivalent(path, first)) {
                replaced = true;
                // Written under another name and renamed over "b", so that the name leads to a
                // different file; writing to "b" in place would keep the same one.
                testing::write_file(scratch / "target/b.new", replacement);
                std::filesystem::rename(scratch / "target/b.new", second);
            }
        });
        std::string error;
        const bool ok = generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                                       GenerateOptions{}, nullptr, error);
        testing::set_read_file_hook(nullptr);
        ASSERT_TRUE(replaced);
        EXPECT_FALSE(ok);
        // Naming the target's "b" shows that the run stopped when that file was read, before the
        // second scan of the trees.
        EXPECT_EQ(error, "File was replaced or changed after the tree scan: " +
                             (scratch / "target" / "b").string());
        EXPECT_FALSE(std::filesystem::exists(scratch / "p.kdelta"));
    }
}

}  // namespace
}  // namespace kestrovan::delta

namespace kestrovan::delta {
namespace {

// Packages must stay byte for byte what earlier builds wrote for the same
// trees: installers in the field compare them against signed digests. The
// digest below was recorded from a build before the payload coder changed.
TEST(GenerateDeltaTest, PackageBytesAreStableAcrossBuilds) {
    const std::string big = testing::noise(300000, 7);
    std::string edited = big;
    // Replaces 32 bytes in the middle without moving what follows; the 5,000 appended bytes then
    // bring the file to 305,000.
    edited.replace(150000, 32, "thirty-two bytes of edited text!");
    edited += testing::noise(5000, 8);
    // Chosen so that every operation occurs. "short" has 3 bytes in the base, too few for a
    // dictionary. "text.txt" is a run of one letter in both trees, so its plain frame is already
    // tiny and a dictionary cannot save 64 bytes: those two are the replace-full records.
    const FileMap base = {{"same.txt", "unchanged"},
                          {"gone/old.txt", "deleted"},
                          {"lib/app.bin", big},
                          {"short", "abc"},
                          {"text.txt", std::string(20000, 'q')}};
    const FileMap target = {{"same.txt", "unchanged"},
                            {"new/added.txt", "added file"},
                            {"lib/app.bin", edited},
                            {"short", "abcdefgh"},
                            {"text.txt", std::string(20000, 'r')}};
    ScratchDir scratch;
    testing::write_tree(scratch / "base", base);
    testing::write_tree(scratch / "target", target);
    DeltaSummary generated;
    std::string error;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                               GenerateOptions{}, &generated, error))
        << error;
    // Six records for the six distinct paths. Checking the tally first shows whether a digest
    // mismatch comes from a different choice of operation or from the bytes alone.
    EXPECT_EQ(count_operations(generated), (std::map<std::string, int>{{"add", 1},
                                                                       {"delete", 1},
                                                                       {"replace-delta", 1},
                                                                       {"replace-full", 2},
                                                                       {"unchanged", 1}}));
    // Covers every byte of the package, so it depends on the record layout, the default level and
    // min_savings, and the exact frames the compressor emits. A change to any of these can move it
    // even when the package still applies correctly.
    EXPECT_EQ(to_hex_lower(generated.package_sha256),
              "03418e8e6361fa689e116aae8ece1c9fc1debd2d39a147c29f2a0ccb2038cfde");
}

}  // namespace
}  // namespace kestrovan::delta
