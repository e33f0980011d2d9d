#include "delta/apply.h"

#include <gtest/gtest.h>

#include <zstd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <tuple>

#include "delta/compress.h"
#include "delta/file_system.h"
#include "delta/generate.h"
#include "delta/test_support/package_builder.h"
#include "delta/test_support/scratch.h"
#include "delta/tree/bounded_file.h"
#include "delta/tree/file_system.h"

#ifndef KESTROVAN_APPLY_LINK_FIXTURE
#define KESTROVAN_APPLY_LINK_FIXTURE ""
#endif

namespace kestrovan::delta {
namespace {

using testing::FileMap;
using testing::ScratchDir;

const FileMap kBase = {{"keep.txt", "kept"}, {"gone.txt", "deleted"}, {"lib/x.bin", "version one"}};
const FileMap kTarget = {{"keep.txt", "kept"}, {"new.txt", "added"}, {"lib/x.bin", "version two"}};

class ApplyDeltaTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_tree(scratch_ / "base", kBase);
        testing::write_tree(scratch_ / "target", kTarget);
        std::string error;
        ASSERT_TRUE(generate_delta(scratch_ / "base", scratch_ / "target", package_,
                                   GenerateOptions{}, &generated_, error))
            << error;
    }

    bool apply(const ApplyOptions& options, std::string& error) {
        return apply_delta(scratch_ / "base", package_, output_, options, nullptr, error);
    }

    ScratchDir scratch_;
    std::filesystem::path package_ = scratch_ / "p.kdelta";
    std::filesystem::path output_ = scratch_ / "out";
    DeltaSummary generated_;
};

TEST_F(ApplyDeltaTest, ExpectedPackageDigest) {
    ApplyOptions options;
    options.expected_sha256 = generated_.package_sha256;
    (*options.expected_sha256)[31] ^= 1;
    std::string error;
    EXPECT_FALSE(apply(options, error));
    EXPECT_EQ(error, "Delta package does not match signed manifest SHA-256");
    EXPECT_FALSE(std::filesystem::exists(output_));

    // Checked before a byte is parsed: a package the manifest does not name
    // is refused as such, however it is damaged.
    std::string damaged = testing::read_file(package_);
    damaged[3] ^= 1;
    testing::write_file(scratch_ / "damaged.kdelta", damaged);
    options.expected_sha256 = generated_.package_sha256;
    EXPECT_FALSE(apply_delta(scratch_ / "base", scratch_ / "damaged.kdelta", output_, options,
                             nullptr, error));
    EXPECT_EQ(error, "Delta package does not match signed manifest SHA-256");
    EXPECT_FALSE(std::filesystem::exists(output_));

    DeltaSummary summary;
    ASSERT_TRUE(apply_delta(scratch_ / "base", package_, output_, options, &summary, error))
        << error;
    EXPECT_EQ(testing::read_tree(output_), kTarget);
    EXPECT_EQ(summary.records.size(), generated_.records.size());
}

// Every file the package names must be in the base as its record has it;
// the first one that is not is named, and nothing is created.
TEST_F(ApplyDeltaTest, NamedBaseFilesMustMatchBeforeAnythingIsCreated) {
    const std::string mismatch = "Installed base tree does not match delta package: ";
    const auto on_disk = [&](const char* name) { return (scratch_ / "base" / name).string(); };
    const std::vector<std::tuple<const char*, std::function<void()>, std::string>> cases = {
        {"missing file", [&] { std::filesystem::remove(scratch_ / "base/gone.txt"); },
         mismatch + "gone.txt"},
        {"changed byte", [&] { testing::write_file(scratch_ / "base/keep.txt", "kepT"); },
         mismatch + "keep.txt"},
        {"longer file", [&] { testing::write_file(scratch_ / "base/lib/x.bin", "version one!"); },
         mismatch + "lib/x.bin"},
        {"empty file", [&] { testing::write_file(scratch_ / "base/keep.txt", ""); },
         mismatch + "keep.txt"},
        {"file where a directory is named",
         [&] {
             std::filesystem::remove_all(scratch_ / "base/lib");
             testing::write_file(scratch_ / "base/lib", "x");
         },
         mismatch + "lib/x.bin"},
        {"directory where a file is named",
         [&] {
             std::filesystem::remove(scratch_ / "base/gone.txt");
             testing::write_file(scratch_ / "base/gone.txt/inner", "deleted");
         },
         "Non-ordinary release entry rejected: " + on_disk("gone.txt")},
    };
    for (const auto& [name, damage, message] : cases) {
        SCOPED_TRACE(name);
        testing::write_tree(scratch_ / "base", kBase);
        damage();
        std::string error;
        EXPECT_FALSE(apply(ApplyOptions{}, error));
        EXPECT_EQ(error, message);
        EXPECT_FALSE(std::filesystem::exists(output_));
        std::filesystem::remove_all(scratch_ / "base");
    }
}

// An installation holds more than the release: the user's own files, the
// updater's log, caches, empty directories. None of it is read or judged,
// not even what no release tree could hold (a name that differs from a
// release file's only in case, an unsafe name), and none of it changes.
TEST_F(ApplyDeltaTest, EntriesThePackageDoesNotNameAreLeftAlone) {
    const FileMap extras = {{"user-settings.ini", "my settings"},
                            {"log.txt", "update failed yesterday"},
                            {"lib/cache/thumbs.db", "cache"},
                            {"lib/x.bin.bak", "version zero"},
                            {"odd name~", "unsafe but not ours"}};
    testing::write_tree(scratch_ / "base", extras);
    std::filesystem::create_directories(scratch_ / "base/empty/deeper");
    FileMap before = kBase;
    before.insert(extras.begin(), extras.end());
    if (!std::filesystem::exists(scratch_ / "base/KEEP.txt")) {  // names are case-sensitive
        testing::write_file(scratch_ / "base/KEEP.txt", "other");
        before.emplace("KEEP.txt", "other");
    }
    ASSERT_EQ(testing::read_tree(scratch_ / "base"), before);

    std::string error;
    ASSERT_TRUE(apply(ApplyOptions{}, error)) << error;
    EXPECT_EQ(testing::read_tree(output_), kTarget);
    EXPECT_EQ(testing::read_tree(scratch_ / "base"), before);
    EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "base/empty/deeper"));
}

// Links in the base that the package does not name are not followed or
// judged; a link or a hard-linked file where the package names a file is
// refused. The bases are made by the build host, so that a Windows build
// under Wine, which cannot make links, sees them too.
TEST_F(ApplyDeltaTest, LinksInTheBaseOnlyMatterWhereThePackageNamesAFile) {
    const std::filesystem::path fixture =
        std::filesystem::path(KESTROVAN_APPLY_LINK_FIXTURE).make_preferred();
    if (fixture.empty() || !std::filesystem::exists(fixture / "keep-real.txt")) {
        GTEST_SKIP() << "no link fixture from the build host";
    }
    const auto shows_as_link = [](const std::filesystem::path& path) {
        return tree_fs::has_reparse_attribute(path) ||
               tree_fs::entry_type_no_follow(path) == tree_fs::EntryType::symlink;
    };
    std::string error;
    ASSERT_TRUE(
        apply_delta(fixture / "extra-links", package_, output_, ApplyOptions{}, nullptr, error))
        << error;
    EXPECT_EQ(testing::read_tree(output_), kTarget);
    EXPECT_TRUE(shows_as_link(fixture / "extra-links" / "shortcut"));

    // Wine shows a host's link to a file as that file: the handle opened
    // through it reports another place, and the read is refused there.
    const auto named_link = fixture / "named-link" / "keep.txt";
    const std::vector<std::pair<const char*, std::string>> refused = {
        {"named-link", shows_as_link(named_link) ? "Reparse point or symbolic link rejected: "
                                                 : "Could not read file: "},
        {"hard-link", "Hard-linked release file rejected: "},
    };
    for (const auto& [base, message] : refused) {
        SCOPED_TRACE(base);
        const auto output = scratch_ / (std::string("out-") + base);
        EXPECT_FALSE(apply_delta(fixture / base, package_, output, ApplyOptions{}, nullptr, error));
        EXPECT_EQ(error, message + (fixture / base / "keep.txt").string());
        EXPECT_FALSE(std::filesystem::exists(output));
    }
}

TEST_F(ApplyDeltaTest, RefusesBadLocations) {
    std::filesystem::create_directory(scratch_ / "existing");
    testing::write_file(scratch_ / "base/lib/inner.kdelta", "");
    struct Case {
        std::filesystem::path package, output;
        std::string message;
    };
    const std::vector<Case> cases = {
        {package_, scratch_ / "existing", "Delta output directory already exists"},
        {package_, scratch_ / "base/lib/out", "Base and output trees must be separate"},
        {package_, scratch_ / "base", "Delta output directory already exists"},
        {scratch_ / "base/lib/inner.kdelta", output_,
         "Delta package must be outside the base tree"},
        // The output's parent must be a real directory.
        {package_, package_ / "out", "Non-ordinary release entry rejected: " + package_.string()},
        {package_, scratch_ / "base/../out",
         "Path must not contain '.' or '..' elements: " + (scratch_ / "base/../out").string()},
        {scratch_ / "./p.kdelta", output_,
         "Path must not contain '.' or '..' elements: " + (scratch_ / "./p.kdelta").string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::string error;
        EXPECT_FALSE(
            apply_delta(scratch_ / "base", c.package, c.output, ApplyOptions{}, nullptr, error));
        EXPECT_EQ(error, c.message);
    }
    EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "existing"));
    EXPECT_FALSE(std::filesystem::exists(output_));
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "base/lib/out"));
}

// "ln/../base/out" with ln a link elsewhere: the system takes ".." from
// where the link leads, a lexical fold takes it back into the base.
TEST_F(ApplyDeltaTest, DotDotAfterALinkIsRefused) {
    std::filesystem::create_directories(scratch_ / "far/away");
    std::error_code ec;
    std::filesystem::create_directory_symlink(scratch_ / "far/away", scratch_ / "ln", ec);
    if (ec) {
        GTEST_SKIP() << "cannot create directory links here: " << ec.message();
    }
    const std::filesystem::path output = scratch_ / "ln/../base/out";
    std::string error;
    EXPECT_FALSE(apply_delta(scratch_ / "base", package_, output, ApplyOptions{}, nullptr, error));
    EXPECT_EQ(error, "Path must not contain '.' or '..' elements: " + output.string());
    EXPECT_EQ(testing::read_tree(scratch_ / "base"), kBase);
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "far/base"));
}

// A target tree beyond the entry limit is refused by the reader, before the
// output directory or anything below it exists.
TEST(ApplyDeltaLimitTest, TreeBeyondTheEntryLimitCreatesNothing) {
    ScratchDir scratch;
    std::filesystem::create_directory(scratch / "base");
    testing::write_file(scratch / "p.kdelta",
                        testing::serialize_package(testing::make_package_spec(
                            testing::deep_chains(DeltaOperation::add, 65, 0))));
    std::string error;
    EXPECT_FALSE(apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out",
                             ApplyOptions{}, nullptr, error));
    EXPECT_EQ(error, "Delta package tree exceeds configured entry-count limit");
    EXPECT_FALSE(std::filesystem::exists(scratch / "out"));
}

// The base is only read: a later change by someone else is caught by the
// final scan, and the package is not trusted any further.
TEST_F(ApplyDeltaTest, BaseChangedWhileApplyingIsDetected) {
    bool changed = false;
    const auto base_file = scratch_ / "base" / "keep.txt";
    testing::set_apply_record_hook([&](const std::string& path) {
        if (!changed && path == "new.txt") {
            changed = true;
            testing::write_file(base_file, "KEPT");
        }
    });
    std::string error;
    const bool ok = apply(ApplyOptions{}, error);
    testing::set_apply_record_hook(nullptr);
    ASSERT_TRUE(changed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Base tree changed while applying delta package: keep.txt");
}

// A base file rewritten between the scan and its use, whether copied as it
// is or used as the dictionary: the run stops at that file, and what an
// unchanged file's copy wrote of the new bytes is cut away again.
TEST(ApplyDeltaRaceTest, BaseFileRewrittenBeforeItsUseIsRefused) {
    const std::string original = testing::noise(300000, 7);
    std::string edited = original;
    edited[1000] = static_cast<char>(~edited[1000]);
    std::string same_length = original;
    same_length[200000] = static_cast<char>(~same_length[200000]);
    const std::vector<std::pair<const char*, std::string>> damages = {
        {"same length", same_length},
        {"longer", original + "tail"},
        {"shorter", original.substr(0, original.size() - 1)},
    };
    for (const char* path : {"same.bin", "edit.bin"}) {
        for (const auto& [damage, content] : damages) {
            SCOPED_TRACE(std::string(path) + ": " + damage);
            ScratchDir scratch;
            testing::write_tree(scratch / "base", {{"same.bin", original}, {"edit.bin", original}});
            testing::write_tree(scratch / "target", {{"same.bin", original}, {"edit.bin", edited}});
            std::string error;
            DeltaSummary generated;
            ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                                       GenerateOptions{}, &generated, error))
                << error;
            ASSERT_EQ(generated.records[0].operation,
                      static_cast<std::uint8_t>(DeltaOperation::replace_delta));
            testing::set_apply_record_hook([&](const std::string& applying) {
                if (applying == path) {
                    testing::write_file(scratch / "base" / path, content);
                }
            });
            const bool ok = apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out",
                                        ApplyOptions{}, nullptr, error);
            testing::set_apply_record_hook(nullptr);
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, std::string("Base file changed while applying delta: ") + path);
            const FileMap written = testing::read_tree(scratch / "out");
            const auto found = written.find(path);
            EXPECT_TRUE(found == written.end() || found->second.empty())
                << "the changed base bytes were left in the output";
        }
    }
}

// Packages carry no permission bits: on POSIX an output file takes those of
// the base file of its path, read and execute as they are, without set-id
// bits or write for group and other; an added file gets 0644.
TEST(ApplyDeltaPermissionsTest, OutputFilesTakeTheBaseFilesReadAndExecuteBits) {
    using std::filesystem::perms;
    ScratchDir scratch;
    testing::write_tree(scratch / "base", {{"Kestrovan.exe", "program"},
                                           {"lib/tool", "tool one"},
                                           {"readonly.txt", "read only"},
                                           {"private.txt", "owner only"},
                                           {"gone.txt", "x"}});
    testing::write_tree(scratch / "target", {{"Kestrovan.exe", "program"},
                                             {"lib/tool", "tool two"},
                                             {"readonly.txt", "read only, changed"},
                                             {"private.txt", "owner only"},
                                             {"added.txt", "new"}});
    struct Case {
        const char* path;
        perms base;  // none for an added file
        perms output;
    };
    const std::vector<Case> cases = {
        {"Kestrovan.exe", perms(0755), perms(0755)},  // unchanged
        {"lib/tool", perms(04777), perms(0755)},      // patched
        {"readonly.txt", perms(0444), perms(0444)},   // replaced whole
        {"private.txt", perms(0600), perms(0600)},   {"added.txt", perms::none, perms(0644)},
    };
    for (const Case& c : cases) {
        if (c.base != perms::none) {
            std::filesystem::permissions(scratch / "base" / c.path, c.base);
        }
    }
    if (std::filesystem::status(scratch / "base/lib/tool").permissions() != perms(04777)) {
        GTEST_SKIP() << "this platform keeps no POSIX permission bits";
    }
    std::string error;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                               GenerateOptions{}, nullptr, error))
        << error;
    ASSERT_TRUE(apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out", ApplyOptions{},
                            nullptr, error))
        << error;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(std::filesystem::status(scratch / "out" / c.path).permissions(), c.output);
    }
}

// A record whose base, payload and target together pass the memory limit is
// refused before its base file is even read: the base changed just before
// the record would otherwise be the reported fault.
TEST(ApplyDeltaMemoryTest, RecordBeyondTheLimitIsRefusedBeforeAnythingIsRead) {
    ScratchDir scratch;
    const std::string base = testing::noise(60000, 1);
    std::string target = base;
    target.replace(100, 8, "eight!!!");
    testing::write_tree(scratch / "base", {{"f", base}});
    testing::write_tree(scratch / "target", {{"f", target}});
    std::string error;
    DeltaSummary generated;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                               GenerateOptions{}, &generated, error))
        << error;
    ASSERT_EQ(generated.records[0].operation,
              static_cast<std::uint8_t>(DeltaOperation::replace_delta));
    ApplyOptions options;
    options.limits.max_memory_bytes = 100000;  // above the payload, below base plus target
    testing::set_apply_record_hook(
        [&](const std::string&) { testing::write_file(scratch / "base" / "f", "changed"); });
    EXPECT_FALSE(apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out", options,
                             nullptr, error));
    testing::set_apply_record_hook(nullptr);
    EXPECT_EQ(error, "Zstandard decompression exceeds configured memory limit");
}

// An attacker who may write the package rewrites it in place with another
// valid package of the same length and back again, as fast as it can, while
// apply runs with the approved digest. Whatever apply accepts must be the
// approved content: the digest is of the bytes it parsed, and each payload it
// reads later is held against the digest in those bytes.
TEST(ApplyDeltaRaceTest, PackageRewrittenInPlaceNeverAppliesUnapprovedBytes) {
    ScratchDir scratch;
    testing::write_tree(scratch / "base", {{"x.bin", "version one"}});
    testing::write_tree(scratch / "approved", {{"x.bin", "version two"}});
    testing::write_tree(scratch / "forged", {{"x.bin", "version 666"}});
    DeltaSummary approved;
    std::string error;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "approved", scratch / "a.kdelta",
                               GenerateOptions{}, &approved, error))
        << error;
    ASSERT_TRUE(generate_delta(scratch / "base", scratch / "forged", scratch / "b.kdelta",
                               GenerateOptions{}, nullptr, error))
        << error;
    const std::string good = testing::read_file(scratch / "a.kdelta");
    const std::string bad = testing::read_file(scratch / "b.kdelta");
    ASSERT_EQ(good.size(), bad.size());
    const auto package = scratch / "p.kdelta";
    testing::write_file(package, good);

    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            for (const std::string* bytes : {&bad, &good}) {
                // In place: same file, same length. Windows refuses the open
                // while apply holds the package.
                std::fstream out(package, std::ios::in | std::ios::out | std::ios::binary);
                if (out) {
                    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
                }
            }
        }
    });
    ApplyOptions options;
    options.expected_sha256 = approved.package_sha256;
    int applied = 0;
    int forged = 0;
    // A blind writer wins rarely (about one run in a hundred against a reader
    // that opens the package once per step), so the loop runs long enough to
    // catch such a reader nearly always.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    for (int i = 0; i < 10000 && forged == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
        const auto output = scratch / ("out" + std::to_string(i));
        if (apply_delta(scratch / "base", package, output, options, nullptr, error)) {
            ++applied;
            if (testing::read_tree(output) != FileMap{{"x.bin", "version two"}}) {
                ++forged;
            }
        }
    }
    stop = true;
    writer.join();
    EXPECT_EQ(forged, 0) << "of " << applied << " accepted runs";
}

// Someone who can write where the output is built swaps a directory apply
// has just created (or the output directory itself) for a link to a
// directory of their choosing, between two files. Nothing may land there.
TEST(ApplyDeltaRaceTest, DirectorySwappedForALinkDuringApplyIsNotFollowed) {
    struct Case {
        const char* name;
        const char* swapped;  // below the scratch directory
    };
    for (const Case& c : {Case{"directory just created", "out/lib"}, Case{"output", "out"}}) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        testing::write_tree(scratch / "base", {});
        testing::write_tree(scratch / "target", {{"lib/a", "first"}, {"lib/b", "second"}});
        std::filesystem::create_directories(scratch / "outside" / "lib");
        std::string error;
        ASSERT_TRUE(generate_delta(scratch / "base", scratch / "target", scratch / "p.kdelta",
                                   GenerateOptions{}, nullptr, error))
            << error;
        std::error_code ec;
        std::filesystem::create_directory_symlink(scratch / "outside", scratch / "probe", ec);
        if (ec) {
            GTEST_SKIP() << "cannot create directory links here: " << ec.message();
        }
        const std::filesystem::path swapped = scratch / c.swapped;
        const std::filesystem::path target =
            std::string(c.swapped) == "out" ? scratch / "outside" : scratch / "outside" / "lib";
        testing::set_apply_record_hook([&](const std::string& path) {
            if (path == "lib/b") {
                std::filesystem::rename(swapped, scratch / "moved");
                std::filesystem::create_directory_symlink(target, swapped);
            }
        });
        apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out", ApplyOptions{},
                    nullptr, error);
        testing::set_apply_record_hook(nullptr);
        EXPECT_TRUE(std::filesystem::is_empty(scratch / "outside" / "lib"));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch / "outside"),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// A package that passes validation but whose second payload does not decode
// to its record: the first file is written, the run stops, the base is intact.
TEST(ApplyDeltaMidwayTest, FailureLeavesBaseUntouchedAndWrittenFilesInPlace) {
    ScratchDir scratch;
    const FileMap base = {{"a.txt", "base a"}};
    testing::write_tree(scratch / "base", base);
    testing::PackageSpec layout = testing::make_package_spec({
        {DeltaOperation::replace_full, "a.txt", std::string("base a"), std::string("target a")},
        {DeltaOperation::add, "b.txt", std::nullopt, std::string("bbbb")},
    });
    // A whole frame of other content: only decoding it tells.
    layout.payloads[1] = compress_payload(testing::to_bytes("bbbc"), {}, 3, ReleaseLimits{});
    layout.records[1].payload_size = layout.payloads[1].size();
    layout.records[1].payload_sha256 =
        sha256_bytes(layout.payloads[1].data(), layout.payloads[1].size());
    testing::refresh_header(layout);
    testing::write_file(scratch / "p.kdelta", testing::serialize_package(layout));

    std::string error;
    DeltaSummary summary;
    summary.package_size = 99;
    EXPECT_FALSE(apply_delta(scratch / "base", scratch / "p.kdelta", scratch / "out",
                             ApplyOptions{}, &summary, error));
    EXPECT_EQ(error, "Reconstructed target file SHA-256 mismatch: b.txt");
    EXPECT_EQ(summary.package_size, 99u);
    EXPECT_EQ(testing::read_tree(scratch / "base"), base);
    EXPECT_EQ(testing::read_tree(scratch / "out"), (FileMap{{"a.txt", "target a"}}));
}

TEST(DecompressPayloadTest, OutputMustBeExactlyTheExpectedSize) {
    const ReleaseLimits limits;
    const auto frame = compress_payload(testing::to_bytes("hello world"), {}, 3, limits);
    const auto dictionary = testing::to_bytes("hello world, the dictionary");
    const auto frame_with_dictionary =
        compress_payload(testing::to_bytes("hello world, the target"), dictionary, 3, limits);
    EXPECT_EQ(decompress_payload(frame, {}, 11, limits), testing::to_bytes("hello world"));
    EXPECT_EQ(decompress_payload(frame_with_dictionary, dictionary, 23, limits),
              testing::to_bytes("hello world, the target"));
    const auto empty_frame = compress_payload({}, {}, 3, limits);
    EXPECT_TRUE(decompress_payload(empty_frame, {}, 0, limits).empty());

    ReleaseLimits tight;
    tight.max_memory_bytes = 11 + frame.size();
    EXPECT_EQ(decompress_payload(frame, {}, 11, tight).size(), 11u);

    const std::string library_error = "Zstandard decompression failed: ";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::vector<std::uint8_t> dictionary;
        std::uint64_t expected;
        ReleaseLimits limits;
        std::string message;  // a prefix for library errors
    };
    ReleaseLimits small_files;
    small_files.max_file_bytes = 10;
    tight.max_memory_bytes -= 1;
    auto join = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A skippable frame (magic 0x184D2A50) holding four bytes.
    const std::vector<std::uint8_t> skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
    // "hello world" as one raw block in a frame that is not single-segment and
    // declares a 1 GiB window (descriptor exponent 20) and a 4-byte content size.
    std::vector<std::uint8_t> wide_window = {0x28, 0xB5, 0x2F, 0xFD,          0x80, 20 << 3, 11,
                                             0,    0,    0,    (11 << 3) | 1, 0,    0};
    wide_window = join(wide_window, testing::to_bytes("hello world"));
    ReleaseLimits half_gib;
    half_gib.max_memory_bytes = 1u << 29;
    EXPECT_EQ(decompress_payload(wide_window, {}, 11, limits), testing::to_bytes("hello world"));
    // Without a declared content size.
    std::vector<std::uint8_t> unsized(ZSTD_compressBound(11));
    {
        ZSTD_CCtx* context = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
        unsized.resize(ZSTD_compress2(context, unsized.data(), unsized.size(), "hello world", 11));
        ZSTD_freeCCtx(context);
    }
    const std::vector<Case> cases = {
        {"frame holds fewer bytes",
         frame,
         {},
         12,
         limits,
         "Zstandard output size does not match record"},
        {"frame holds more bytes",
         frame,
         {},
         10,
         limits,
         "Zstandard output size does not match record"},
        {"not a frame", testing::to_bytes("garbage bytes"), {}, 11, limits, library_error},
        {"two frames",
         join(frame, frame),
         {},
         11,
         limits,
         "Zstandard payload must be exactly one frame"},
        {"byte after the frame",
         join(frame, {0}),
         {},
         11,
         limits,
         "Zstandard payload must be exactly one frame"},
        {"skippable frame first",
         join(skippable, frame),
         {},
         11,
         limits,
         "Zstandard payload must be exactly one frame"},
        {"no declared size",
         unsized,
         {},
         11,
         limits,
         "Zstandard output size does not match record"},
        {"window above memory limit",
         wide_window,
         {},
         11,
         half_gib,
         "Zstandard window exceeds configured memory limit"},
        {"dictionary missing", frame_with_dictionary, {}, 23, limits, library_error},
        {"above file limit",
         frame,
         {},
         11,
         small_files,
         "Target file exceeds configured decompression limit"},
        {"above memory limit",
         frame,
         {},
         11,
         tight,
         "Zstandard decompression exceeds configured memory limit"},
        {"size overflows",
         frame,
         {},
         UINT64_MAX,
         limits,
         "Zstandard decompression exceeds configured memory limit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decompress_payload(c.payload, c.dictionary, c.expected, c.limits);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message) << e.what();
            if (c.message == library_error) {
                EXPECT_GT(std::string(e.what()).size(), library_error.size());
            }
        }
    }
}

}  // namespace
}  // namespace kestrovan::delta
