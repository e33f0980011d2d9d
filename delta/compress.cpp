// Payload compression for delta packages.
//
// A payload is one Zstandard frame that the apply side decodes in one call
// with ZSTD_decompressDCtx, the whole base file referenced as a raw-content
// prefix (or nothing). That decoder has the whole output buffer, so
// it accepts any window the frame header declares (the 2^27 default limit
// applies only to streaming decoders). A raw dictionary is, for the decoder,
// exactly the bytes in front of the output, which is what a referenced prefix
// is for the encoder; so the encoder may reference the base file as a prefix
// and widen the window over the whole base file without changing the format.
//
// ZSTD_compress_usingDict at the level's own parameters keeps the window of the
// level (4 MiB at level 15): a base file larger than that is mostly out of
// reach, and a file of a few MB compresses almost as if there were no base.
#include "delta/compress.h"

#define ZSTD_STATIC_LINKING_ONLY  // parameter objects and the context size estimate
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "delta/large_memory.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

[[noreturn]] void fail_memory() {
    throw CompressionMemoryError("Zstandard compression bound exceeds configured memory limit");
}

struct ContextFree {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
};
struct ParametersFree {
    void operator()(ZSTD_CCtx_params* parameters) const { ZSTD_freeCCtxParams(parameters); }
};
using Context = std::unique_ptr<ZSTD_CCtx, ContextFree>;
using Parameters = std::unique_ptr<ZSTD_CCtx_params, ParametersFree>;

// Share of a changed file (per mille) found unchanged in its base file from
// which on the file counts as edited in place. Edited scripts score above 990,
// a rebuilt 11 MB executable about 240.
constexpr std::uint64_t kEditedInPlacePermille = 750;

// Sum of the terms, or the largest value when it overflows.
std::uint64_t saturating_sum(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t sum = 0;
    for (const std::uint64_t term : terms) {
        if (term > std::numeric_limits<std::uint64_t>::max() - sum) {
            return std::numeric_limits<std::uint64_t>::max();
        }
        sum += term;
    }
    return sum;
}

unsigned window_log_covering(std::uint64_t bytes) {
    unsigned log = ZSTD_WINDOWLOG_MIN;
    while (log < ZSTD_WINDOWLOG_MAX && (std::uint64_t{1} << log) < bytes) {
        ++log;
    }
    return log;
}

void set(ZSTD_CCtx_params* parameters, ZSTD_cParameter name, int value) {
    const std::size_t result = ZSTD_CCtxParams_setParameter(parameters, name, value);
    if (ZSTD_isError(result)) {
        fail(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(result));
    }
}

// How the search covers a window longer than the level's own search reaches.
struct SearchShape {
    bool long_distance = false;   // long-distance matching joins the search
    bool long_runs_only = false;  // ... and offers only runs of 256 bytes or more
    bool short_tree = false;      // the match tree is one log shorter than the level's
    bool long_tree = false;       // the match tree is one log longer than the level's
    bool shallow_search = false;  // each tree search visits half the level's candidates
    bool deep_search = false;     // each search visits four times the level's candidates
};

// The level's own search parameters for these sizes, with a window that
// reaches from the end of the source back over the whole prefix, shaped as
// `shape` says. Every parameter is set explicitly so that the context size
// estimate describes exactly the tables the compressor builds (the library
// only shrinks them further for small inputs).
Parameters prefix_parameters(std::int32_t level, std::uint64_t source_size,
                             std::uint64_t prefix_size, SearchShape shape) {
    ZSTD_compressionParameters c = ZSTD_getCParams(level, source_size, prefix_size);
    c.windowLog = std::max(c.windowLog, window_log_covering(source_size + prefix_size));
    if (shape.short_tree && c.chainLog > ZSTD_CHAINLOG_MIN) {
        --c.chainLog;
    }
    if (shape.long_tree && c.chainLog < static_cast<unsigned>(ZSTD_CHAINLOG_MAX)) {
        ++c.chainLog;
    }
    if (shape.shallow_search && c.searchLog > ZSTD_SEARCHLOG_MIN) {
        --c.searchLog;
    }
    if (shape.deep_search) {
        c.searchLog = std::min(c.searchLog + 2, static_cast<unsigned>(ZSTD_SEARCHLOG_MAX));
    }
    Parameters parameters(ZSTD_createCCtxParams());
    if (!parameters) {
        fail("Could not allocate Zstandard compression context");
    }
    set(parameters.get(), ZSTD_c_compressionLevel, level);
    set(parameters.get(), ZSTD_c_windowLog, static_cast<int>(c.windowLog));
    set(parameters.get(), ZSTD_c_hashLog, static_cast<int>(c.hashLog));
    set(parameters.get(), ZSTD_c_chainLog, static_cast<int>(c.chainLog));
    set(parameters.get(), ZSTD_c_searchLog, static_cast<int>(c.searchLog));
    set(parameters.get(), ZSTD_c_minMatch, static_cast<int>(c.minMatch));
    set(parameters.get(), ZSTD_c_targetLength, static_cast<int>(c.targetLength));
    set(parameters.get(), ZSTD_c_strategy, static_cast<int>(c.strategy));
    set(parameters.get(), ZSTD_c_enableLongDistanceMatching,
        shape.long_distance ? ZSTD_ps_enable : ZSTD_ps_disable);
    if (shape.long_distance) {
        // libzstd's defaults for this window, set here because the context size
        // estimate does not derive them (it divides by the unset minimum match).
        const int hash_log =
            std::max(ZSTD_HASHLOG_MIN, std::min(static_cast<int>(c.windowLog) - 7, 30));
        set(parameters.get(), ZSTD_c_ldmHashLog, hash_log);
        set(parameters.get(), ZSTD_c_ldmMinMatch, shape.long_runs_only ? 256 : 64);
        set(parameters.get(), ZSTD_c_ldmBucketSizeLog, 3);
        set(parameters.get(), ZSTD_c_ldmHashRateLog,
            std::max(0, static_cast<int>(c.windowLog) - hash_log));
    }
    set(parameters.get(), ZSTD_c_contentSizeFlag, 1);
    set(parameters.get(), ZSTD_c_checksumFlag, 0);
    set(parameters.get(), ZSTD_c_dictIDFlag, 0);
    return parameters;
}

std::uint64_t context_bytes(const ZSTD_CCtx_params* parameters) {
    const std::size_t estimate = ZSTD_estimateCCtxSize_usingCCtxParams(parameters);
    if (ZSTD_isError(estimate)) {
        fail_memory();
    }
    return estimate;
}

// Room for a frame, sized for the worst case but not zeroed: only the pages
// the library writes to are ever touched, a small part for a good delta.
using OutputBuffer = std::unique_ptr<std::uint8_t[]>;

OutputBuffer output_buffer(std::size_t capacity) {
    return std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
}

void* allocate_table(void*, std::size_t size) {
    return allocate_large(size);
}

void free_table(void*, void* memory) {
    free_large(memory);
}

// The match tables (tens of MiB at the higher levels) are probed at random
// positions; on large pages that costs far fewer faults and address
// translation misses.
Context create_context() {
    Context context(ZSTD_createCCtx_advanced(ZSTD_customMem{allocate_table, free_table, nullptr}));
    if (!context) {
        fail("Could not allocate Zstandard compression context");
    }
    return context;
}

std::size_t compress_with_prefix(ZSTD_CCtx* context, const ZSTD_CCtx_params* parameters,
                                 std::uint8_t* out, std::size_t capacity,
                                 const std::vector<std::uint8_t>& source,
                                 const std::vector<std::uint8_t>& prefix) {
    ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
    std::size_t result = ZSTD_CCtx_setParametersUsingCCtxParams(context, parameters);
    if (!ZSTD_isError(result)) {
        // Raw content whatever the prefix begins with; the decoder reads it so.
        result = ZSTD_CCtx_refPrefix_advanced(context, prefix.data(), prefix.size(),
                                              ZSTD_dct_rawContent);
    }
    if (!ZSTD_isError(result)) {
        result = ZSTD_compress2(context, out, capacity, source.data(), source.size());
    }
    return result;
}

// The level's parameters exactly as ZSTD_compressCCtx picks them. Nothing when
// the frame is longer than `capacity` bytes: the library stops as soon as its
// output passes that size.
std::optional<std::vector<std::uint8_t>> compress_at_level_within(
    const std::vector<std::uint8_t>& source, std::int32_t level, std::size_t capacity,
    const ReleaseLimits& limits) {
    const std::uint64_t context =
        ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, source.size(), 0));
    if (saturating_sum({source.size(), capacity, context}) > limits.max_memory_bytes) {
        fail_memory();
    }
    const OutputBuffer buffer = output_buffer(capacity);
    const Context owner = create_context();
    const std::size_t result =
        ZSTD_compressCCtx(owner.get(), buffer.get(), capacity, source.data(), source.size(), level);
    if (ZSTD_isError(result)) {
        if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall &&
            capacity < ZSTD_compressBound(source.size())) {
            return std::nullopt;
        }
        fail(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(result));
    }
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + result);
}

std::vector<std::uint8_t> compress_at_level(const std::vector<std::uint8_t>& source,
                                            std::int32_t level, std::size_t bound,
                                            const ReleaseLimits& limits) {
    return *compress_at_level_within(source, level, bound, limits);
}

// Whether a frame of the source at `level` may fit in `room` bytes, told
// by the fastest search with the level's window: it stops as soon as its own
// frame passes `room`, and its frames are rarely half as long again as the
// level's (level 1 against 15: 1.2 and 1.3 for executables, 1.45 for a
// script, 1.6 for a table of numbers). Callers leave a margin of two: with
// three, a rebuilt 40 MB executable whose delta is half its plain
// frame passed the probe, and the plain frame, stopped only at the delta's
// size, then cost a third as much as the delta itself.
bool may_fit(const std::vector<std::uint8_t>& source, std::int32_t level, std::uint64_t room,
             const ReleaseLimits& limits) {
    if (room >= ZSTD_compressBound(source.size())) {
        return true;
    }
    const auto capacity = static_cast<std::size_t>(room);
    ZSTD_compressionParameters c = ZSTD_getCParams(1, source.size(), 0);
    c.windowLog = std::max(c.windowLog, ZSTD_getCParams(level, source.size(), 0).windowLog);
    if (saturating_sum({source.size(), capacity, ZSTD_estimateCCtxSize_usingCParams(c)}) >
        limits.max_memory_bytes) {
        fail_memory();
    }
    const OutputBuffer buffer = output_buffer(capacity);
    const Context context = create_context();
    std::size_t result = 0;
    for (const auto& [name, value] : {std::pair{ZSTD_c_compressionLevel, 1},
                                      std::pair{ZSTD_c_windowLog, static_cast<int>(c.windowLog)}}) {
        if (!ZSTD_isError(result)) {
            result = ZSTD_CCtx_setParameter(context.get(), name, value);
        }
    }
    if (!ZSTD_isError(result)) {
        result =
            ZSTD_compress2(context.get(), buffer.get(), capacity, source.data(), source.size());
    }
    if (!ZSTD_isError(result)) {
        return true;
    }
    if (ZSTD_getErrorCode(result) == ZSTD_error_dstSize_tooSmall) {
        return false;
    }
    fail(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(result));
}

// A 64-bit digest of a chunk, eight bytes per step (a byte-at-a-time hash
// cost more than the chunking itself). Only equality is used, so neither the
// values nor the machine's byte order change a decision; two chunks of
// different content collide with odds of about 2^-64.
std::uint64_t chunk_digest(const std::uint8_t* data, std::size_t size) {
    constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ULL;
    std::uint64_t digest = 0xcbf29ce484222325ULL ^ size;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + i, sizeof word);
        digest = (digest ^ word) * kMultiplier;
        digest ^= digest >> 29;
    }
    for (; i < size; ++i) {
        digest = (digest ^ data[i]) * 0x100000001b3ULL;
    }
    return digest ^ (digest >> 32);
}

template <typename Chunk>
void for_each_chunk(const std::vector<std::uint8_t>& bytes, Chunk&& chunk) {
    static const auto gear = [] {
        std::array<std::uint64_t, 256> table{};
        std::uint64_t state = 0x9E3779B97F4A7C15ULL;
        for (std::uint64_t& entry : table) {
            state += 0x9E3779B97F4A7C15ULL;  // splitmix64
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            entry = z ^ (z >> 31);
        }
        return table;
    }();
    constexpr std::uint64_t kCutMask = 0x1FFULL << 55;  // top bits: the last ~64 bytes count
    constexpr std::size_t kMinChunk = 64;
    std::size_t start = 0;
    std::uint64_t hash = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        hash = (hash << 1) + gear[bytes[i]];
        if (i + 1 - start >= kMinChunk && (hash & kCutMask) == 0) {
            chunk(start, i + 1 - start);
            start = i + 1;
        }
    }
    if (start < bytes.size()) {
        chunk(start, bytes.size() - start);
    }
}

// Per mille of the source's bytes that lie in content-defined chunks (cut
// where a gear hash of the last bytes has its top nine bits clear, about every
// 512 bytes) which also occur in the prefix. Chunk edges depend only on the
// content, so an unchanged run is cut alike in both files wherever it moved.
// A file that was barely edited scores near 1000; a rebuilt executable, whose
// code moved and whose addresses changed throughout, scores far lower.
std::uint64_t shared_permille(const std::vector<std::uint8_t>& source,
                              const std::vector<std::uint8_t>& prefix) {
    if (source.empty()) {
        return 1000;
    }
    std::vector<std::uint64_t> known;
    for_each_chunk(prefix, [&](std::size_t at, std::size_t size) {
        known.push_back(chunk_digest(prefix.data() + at, size));
    });
    std::sort(known.begin(), known.end());
    std::uint64_t shared = 0;
    for_each_chunk(source, [&](std::size_t at, std::size_t size) {
        if (std::binary_search(known.begin(), known.end(),
                               chunk_digest(source.data() + at, size))) {
            shared += size;
        }
    });
    return shared * 1000 / source.size();
}

// Where the window is longer than the level's search can cover (its chain
// table is what reaches back), and at the optimal parser's levels wherever
// there is a base, the level's search and the change's shape decide how to
// search it (bench/README.md has the figures behind each case;
// the level numbers below are those of files over 256 KiB, the strategy is
// what counts). A file edited in place has its unchanged runs where they
// were, about one base file's length behind; a rebuilt file has them
// scattered over the whole base.
//
// The levels below the binary tree (1 to 12 and the negative ones) keep one
// position per hash bucket, or a short chain: over a base file of megabytes
// they find almost none of its copies. Long-distance matching finds them, and
// the level's search only fills the gaps between them: a rebuilt 11 MB
// executable's payload at level 3 falls from 4.8 to 1.6 MB, and it costs less
// time than the search it spares. In a file edited in place those gaps are
// the edits, a small part of the file, so the searching levels (5 to 12)
// search them with four times the level's candidates: that costs next to
// nothing and took two edited 6 and 9 MB scripts at level 9 from 2,898 to
// 2,803 bytes. On a rebuilt file the gaps are most of the file, and the
// deeper search made it both slower and larger.
//
// At the levels of the optimal parser (16 to 22) long-distance matches are
// candidates the parser weighs against the tree's, so they cost no payload
// there. A rebuilt file gets them even within the tree's reach, where the
// tree's search misses some of its old places among many alike; there only
// runs of 256 bytes or more, which the tree finds for itself when they are
// shorter (at level 22, a rebuilt 19 MB library: 173 bytes less, no more time;
// from 64 bytes it was 221 less, but an 11 MB executable 17 more, and 10 less
// from 256). Beyond the tree's reach the tree keeps the level's length, which
// the parser needs (one log shorter cost 1 % at level 19), and searches half
// the level's candidates, which cost a rebuilt 11 MB executable 2 bytes at
// level 19 and saved about a tenth of the time. A file edited in place does
// better with the tree alone as long as the tree reaches back over the base
// file to the old place of each run: the long matches, found block by block,
// end at every block's edge and make the parser pay for offsets the tree gives
// as repeats. Where the level's tree falls short of the base by one log it
// gets that log (its table doubles, which the level's search time barely
// notices): a 9 MB script at level 19 took 1,193 bytes instead of 1,244.
//
// At the levels of the binary tree without that parser (13 to 15), a file
// edited in place gets long-distance matching: it finds the long unchanged
// runs cheaply and the search skips over them. On a rebuilt file it takes
// matches that the full search would have extended, which costs a few
// percent of payload there.
//
// A rebuilt file gets a match tree one log shorter instead. Nine tenths of its
// time go to inserting into and searching the binary tree (a 40 MB executable
// at level 15), whose table the search probes at random, so its time follows
// the table's size more than the depth of the search. The tree reaches only
// the last few MiB behind each position either way; the copies in the base
// file, tens of MiB behind, are found through the hash table, which keeps its
// size. Halving the tree cost 0.2 to 0.6 % of payload and saved up to a
// fifth of the time and 16 MiB on the executables measured.
SearchShape search_shape(std::int32_t level, const std::vector<std::uint8_t>& source,
                         const std::vector<std::uint8_t>& prefix) {
    const ZSTD_compressionParameters c = ZSTD_getCParams(level, source.size(), prefix.size());
    const unsigned window =
        std::max(c.windowLog, window_log_covering(source.size() + prefix.size()));
    const bool tree = c.strategy >= ZSTD_btlazy2;
    const unsigned reach = c.chainLog - (tree ? 1U : 0U);
    const auto edited_in_place = [&] {
        return shared_permille(source, prefix) >= kEditedInPlacePermille;
    };
    if (c.strategy >= ZSTD_btopt) {
        const unsigned base_reach = window_log_covering(prefix.size());
        if (base_reach <= reach + 1 && edited_in_place()) {
            return {.long_tree = base_reach > reach};
        }
        if (window <= reach) {
            return {.long_distance = true, .long_runs_only = true};
        }
        return {.long_distance = true, .shallow_search = true};
    }
    if (window <= reach) {
        return {};
    }
    if (!tree) {
        const bool searches = c.strategy >= ZSTD_greedy;
        return {.long_distance = true, .deep_search = searches && edited_in_place()};
    }
    if (edited_in_place()) {
        return {.long_distance = true};
    }
    return {.short_tree = true};
}

}  // namespace

std::vector<std::uint8_t> compress_payload(const std::vector<std::uint8_t>& source,
                                           const std::vector<std::uint8_t>& dictionary,
                                           std::int32_t level, const ReleaseLimits& limits) {
    const std::size_t bound = ZSTD_compressBound(source.size());
    if (ZSTD_isError(bound) ||
        saturating_sum({source.size(), dictionary.size(), bound}) > limits.max_memory_bytes) {
        fail_memory();
    }
    if (dictionary.empty()) {
        return compress_at_level(source, level, bound, limits);
    }

    // One pass against the base file as prefix; the change's shape decides
    // how the search covers the window. A tree grown to reach the base that
    // would pass the limit gives way to long-distance matching.
    const auto fits = [&](const Parameters& p) {
        return saturating_sum({source.size(), dictionary.size(), bound, context_bytes(p.get())}) <=
               limits.max_memory_bytes;
    };
    SearchShape shape = search_shape(level, source, dictionary);
    Parameters parameters = prefix_parameters(level, source.size(), dictionary.size(), shape);
    if (shape.long_tree && !fits(parameters)) {
        shape = {.long_distance = true, .shallow_search = true};
        parameters = prefix_parameters(level, source.size(), dictionary.size(), shape);
    }
    if (!fits(parameters)) {
        fail_memory();
    }
    const OutputBuffer buffer = output_buffer(bound);
    const Context context = create_context();
    const std::size_t size = compress_with_prefix(context.get(), parameters.get(), buffer.get(),
                                                  bound, source, dictionary);
    if (ZSTD_isError(size)) {
        fail(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(size));
    }
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + size);
}

std::optional<std::vector<std::uint8_t>> compress_payload_below(
    const std::vector<std::uint8_t>& source, std::int32_t level, const ReleaseLimits& limits,
    std::uint64_t bytes) {
    if (bytes == 0) {
        return std::nullopt;
    }
    const std::size_t bound = ZSTD_compressBound(source.size());
    if (ZSTD_isError(bound) || saturating_sum({source.size(), bound}) > limits.max_memory_bytes) {
        fail_memory();
    }
    // A block is compressed into whatever room is left and stored raw when
    // its compressed form does not fit, so a frame made with less room than
    // one block's bound to spare may differ from the one made with the full
    // bound. With that much to spare, the frame is the same up to the size
    // asked for, and the library still stops within one block of it.
    const std::uint64_t spare = ZSTD_compressBound(ZSTD_BLOCKSIZE_MAX) + 1024;
    const auto capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(saturating_sum({bytes - 1, spare}), bound));
    if (!may_fit(source, level, saturating_sum({bytes - 1, bytes - 1, spare}), limits)) {
        return std::nullopt;
    }
    std::optional<std::vector<std::uint8_t>> frame =
        compress_at_level_within(source, level, capacity, limits);
    if (frame && frame->size() >= bytes) {
        frame.reset();
    }
    return frame;
}

}  // namespace kestrovan::delta
