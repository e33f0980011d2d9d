#include "delta/compress.h"

#include <gtest/gtest.h>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getCParams: the level's own window
#include <zdict.h>
#include <zstd.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "delta/apply.h"

namespace kestrovan::delta {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Incompressible bytes, the same on every run.
Bytes noise_bytes(std::size_t size, std::uint64_t seed) {
    Bytes bytes(size);
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 1;
    for (std::uint8_t& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// A new build of `base`: bytes patched every `stride` bytes, a block inserted,
// a block removed and a tail appended.
Bytes next_version(const Bytes& base, std::size_t stride) {
    Bytes target = base;
    for (std::size_t at = stride / 2; at + 8 < target.size(); at += stride) {
        const Bytes patch = noise_bytes(8, at);
        std::copy(patch.begin(), patch.end(), target.begin() + static_cast<std::ptrdiff_t>(at));
    }
    const Bytes inserted = noise_bytes(3000, 2);
    target.insert(target.begin() + static_cast<std::ptrdiff_t>(target.size() / 3), inserted.begin(),
                  inserted.end());
    const auto cut = target.begin() + static_cast<std::ptrdiff_t>(target.size() / 2);
    target.erase(cut, cut + 5000);
    const Bytes tail = noise_bytes(20000, 3);
    target.insert(target.end(), tail.begin(), tail.end());
    return target;
}

std::string compression_error(const Bytes& source, const Bytes& dictionary,
                              const ReleaseLimits& limits) {
    try {
        compress_payload(source, dictionary, 15, limits);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The base file is larger than the window level 15 picks by itself, so every
// unchanged stretch of the target lies farther behind its copy in the base
// than that window reaches, and farther than the match tables of every level
// hold positions. The payload must still be one frame recording its size
// that the apply side's one-call dictionary decoder turns back into the
// target, and it must be small at every level: the far copies were found.
TEST(CompressPayloadTest, DeltaBeyondTheLevelsWindowDecodesWithThePlainDictionaryDecoder) {
    const std::size_t default_window = std::size_t{1} << ZSTD_getCParams(15, 0, 0).windowLog;
    const Bytes base = noise_bytes(default_window + default_window / 4, 1);
    ASSERT_GT(base.size(), default_window);

    // Sparse changes leave most of the file as it was; a change every 300
    // bytes leaves no long run unchanged, as in a rebuilt executable.
    for (const std::size_t stride : {std::size_t{400000}, std::size_t{20000}, std::size_t{300}}) {
        const Bytes target = next_version(base, stride);
        // Negative and low levels search single hash tables, 9 a chain, 15 a
        // tree, 19 the optimal parser's tree.
        for (const int level : {-5, 1, 3, 9, 15, 19}) {
            SCOPED_TRACE("level " + std::to_string(level) + ", a change every " +
                         std::to_string(stride) + " bytes");
            const ReleaseLimits limits;
            const Bytes payload = compress_payload(target, base, level, limits);

            EXPECT_EQ(ZSTD_findFrameCompressedSize(payload.data(), payload.size()), payload.size());
            EXPECT_EQ(ZSTD_getFrameContentSize(payload.data(), payload.size()), target.size());
            EXPECT_EQ(decompress_payload(payload, base, target.size(), limits), target);
            EXPECT_LT(payload.size(), 40000 + target.size() / 100 + target.size() * 16 / stride);
        }
    }
}

// A base file that begins with the Zstandard dictionary magic is still only
// bytes in front of the output, to both sides: whether the rest is a valid
// trained dictionary (first case) or not (second, which the library refuses
// to load as a dictionary at all), the payload round-trips.
TEST(CompressPayloadTest, BaseBeginningWithTheDictionaryMagicIsRawContent) {
    std::string text;
    for (int i = 0; i < 4000; ++i) {
        text += "record " + std::to_string(i * 7919 % 1000) + " value=" + std::to_string(i % 13) +
                ";\n";
    }
    const Bytes samples(text.begin(), text.end());
    std::vector<std::size_t> sample_sizes(samples.size() / 1000, 1000);
    const Bytes content(samples.begin(), samples.begin() + 16000);
    Bytes trained(32000);
    ZDICT_params_t parameters{};
    parameters.compressionLevel = 15;
    const std::size_t size = ZDICT_finalizeDictionary(
        trained.data(), trained.size(), content.data(), content.size(), samples.data(),
        sample_sizes.data(), static_cast<unsigned>(sample_sizes.size()), parameters);
    ASSERT_FALSE(ZDICT_isError(size)) << ZDICT_getErrorName(size);
    trained.resize(size);
    Bytes magic_only = noise_bytes(40000, 9);
    const std::uint8_t magic[] = {0x37, 0xA4, 0x30, 0xEC};  // ZSTD_MAGIC_DICTIONARY, little-endian
    std::copy(std::begin(magic), std::end(magic), magic_only.begin());

    const ReleaseLimits limits;
    for (const Bytes& base : {trained, magic_only}) {
        SCOPED_TRACE(&base == &trained ? "trained dictionary" : "magic number only");
        // The new file repeats the old one whole, header and tables included:
        // bytes that exist in front of the output only for a raw-content reading.
        Bytes target = base;
        target.insert(target.end(), samples.begin() + 1000, samples.begin() + 30000);
        const Bytes payload = compress_payload(target, base, 15, limits);
        EXPECT_EQ(decompress_payload(payload, base, target.size(), limits), target);
        EXPECT_LT(payload.size(), 30000u);
    }

    // Earlier builds made the payload against a trained dictionary as such;
    // the record's digest selects that reading, and such packages still apply.
    Bytes target = trained;
    target.insert(target.end(), samples.begin() + 1000, samples.begin() + 30000);
    Bytes legacy(ZSTD_compressBound(target.size()));
    ZSTD_CCtx* context = ZSTD_createCCtx();
    legacy.resize(ZSTD_compress_usingDict(context, legacy.data(), legacy.size(), target.data(),
                                          target.size(), trained.data(), trained.size(), 15));
    ZSTD_freeCCtx(context);
    const Sha256Digest digest = sha256_bytes(target.data(), target.size());
    EXPECT_EQ(decompress_payload(legacy, trained, target.size(), limits, &digest), target);
}

// The plain frame is wanted only while it is shorter than a given size: it is
// the very frame compress_payload makes when it fits and nothing when it does
// not, whether the quick probe or the real compression tells.
TEST(CompressPayloadTest, PlainFrameOnlyWhenShorterThanAsked) {
    std::string text;
    for (int i = 0; i < 20000; ++i) {
        text += "entry " + std::to_string(i * 7919 % 5000) + " = " + std::to_string(i % 97) + "\n";
    }
    const Bytes source(text.begin(), text.end());
    const ReleaseLimits limits;
    const Bytes full = compress_payload(source, {}, 15, limits);
    ASSERT_LT(full.size() * 4, ZSTD_compressBound(source.size()));  // the probe has work to do

    const struct {
        std::uint64_t bytes;
        bool expected;
    } cases[] = {{0, false},
                 {full.size() / 3, false},
                 {full.size(), false},
                 {full.size() + 1, true},
                 {std::numeric_limits<std::uint64_t>::max(), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::optional<Bytes> frame = compress_payload_below(source, 15, limits, c.bytes);
        ASSERT_EQ(frame.has_value(), c.expected);
        if (frame) {
            EXPECT_EQ(*frame, full);
        }
    }
}

// A file edited in place whose base lies one log beyond the reach of the
// level's tree gets a tree twice as long at the optimal parser's levels.
// Where the memory limit has no room for the longer tree, long-distance
// matching finds the base instead: still a small delta, not a memory error
// that would leave the file stored whole.
TEST(CompressPayloadTest, LongerTreeGivesWayToLongDistanceMatchingUnderTheMemoryLimit) {
    constexpr int kLevel = 17;
    const Bytes base = noise_bytes(5000000, 6);
    const Bytes target = next_version(base, 400000);
    ZSTD_compressionParameters longer = ZSTD_getCParams(kLevel, target.size(), base.size());
    ASSERT_GE(longer.strategy, ZSTD_btopt);
    ASSERT_LT(std::size_t{1} << (longer.chainLog - 1), base.size())
        << "the level's tree reaches it";
    ASSERT_GE(std::size_t{1} << longer.chainLog, base.size()) << "one more log does not reach it";
    longer.windowLog = 24;  // covers base and target
    ++longer.chainLog;
    const std::size_t files = base.size() + target.size() + ZSTD_compressBound(target.size());
    // Room for the level's tree and long-distance matching, not for the
    // longer tree: half of what it adds (four bytes a position) is missing.
    const std::size_t added = std::size_t{4} << (longer.chainLog - 1);
    ReleaseLimits tight;
    tight.max_memory_bytes = files + ZSTD_estimateCCtxSize_usingCParams(longer) - added / 2;

    for (const ReleaseLimits& limits : {ReleaseLimits{}, tight}) {
        SCOPED_TRACE("memory limit " + std::to_string(limits.max_memory_bytes));
        Bytes payload;
        ASSERT_NO_THROW(payload = compress_payload(target, base, kLevel, limits));
        EXPECT_EQ(decompress_payload(payload, base, target.size(), limits), target);
        EXPECT_LT(payload.size(), 40000 + target.size() / 100 + target.size() * 16 / 400000);
    }
}

// The working set counts the compressor's own tables as well as the source,
// the dictionary and the output buffer.
TEST(CompressPayloadTest, MemoryLimitCountsTheCompressionContext) {
    const Bytes source = noise_bytes(100000, 4);
    for (const Bytes& dictionary : {Bytes{}, noise_bytes(100000, 5)}) {
        SCOPED_TRACE(dictionary.empty() ? "without dictionary" : "with dictionary");
        ReleaseLimits limits;
        EXPECT_EQ(compression_error(source, dictionary, limits), "");
        limits.max_memory_bytes =
            source.size() + dictionary.size() + ZSTD_compressBound(source.size());
        EXPECT_EQ(compression_error(source, dictionary, limits),
                  "Zstandard compression bound exceeds configured memory limit");
    }
}

}  // namespace
}  // namespace kestrovan::delta
