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
#include "delta/generate.h"

#define ZSTD_STATIC_LINKING_ONLY  // parameter objects and the context size estimate
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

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

// The level's own search parameters for these sizes, with a window that
// reaches from the end of the source back over the whole prefix. Every
// parameter is set explicitly so that the context size estimate describes
// exactly the tables the compressor builds (the library only shrinks them
// further for small inputs).
Parameters prefix_parameters(std::int32_t level, std::uint64_t source_size,
                             std::uint64_t prefix_size, bool long_distance) {
    ZSTD_compressionParameters c = ZSTD_getCParams(level, source_size, prefix_size);
    c.windowLog = std::max(c.windowLog, window_log_covering(source_size + prefix_size));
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
        long_distance ? ZSTD_ps_enable : ZSTD_ps_disable);
    if (long_distance) {
        // libzstd's defaults for this window, set here because the context size
        // estimate does not derive them (it divides by the unset minimum match).
        const int hash_log =
            std::max(ZSTD_HASHLOG_MIN, std::min(static_cast<int>(c.windowLog) - 7, 30));
        set(parameters.get(), ZSTD_c_ldmHashLog, hash_log);
        set(parameters.get(), ZSTD_c_ldmMinMatch, 64);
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

Context create_context() {
    Context context(ZSTD_createCCtx());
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

// The level's parameters exactly as ZSTD_compressCCtx picks them.
std::vector<std::uint8_t> compress_at_level(const std::vector<std::uint8_t>& source,
                                            std::int32_t level, std::size_t bound,
                                            const ReleaseLimits& limits) {
    const std::uint64_t context =
        ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, source.size(), 0));
    if (saturating_sum({source.size(), bound, context}) > limits.max_memory_bytes) {
        fail_memory();
    }
    std::vector<std::uint8_t> buffer(bound);
    const Context owner = create_context();
    const std::size_t result = ZSTD_compressCCtx(owner.get(), buffer.data(), bound,
                                                 source.data(), source.size(), level);
    if (ZSTD_isError(result)) {
        fail(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(result));
    }
    buffer.resize(result);
    return buffer;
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

    // Two candidates against the base file as prefix, with and without
    // long-distance matching; neither wins everywhere. Long-distance matching
    // finds the long runs of a nearly unchanged file cheaply, but at levels
    // that do not feed its matches to the optimal parser it also takes matches
    // that a full search would have extended, and loses a few percent on
    // files that changed throughout (a recompiled executable).
    const Parameters plain = prefix_parameters(level, source.size(), dictionary.size(), false);
    const std::uint64_t plain_context = context_bytes(plain.get());
    if (saturating_sum({source.size(), dictionary.size(), bound, plain_context}) >
        limits.max_memory_bytes) {
        fail_memory();
    }
    std::vector<std::uint8_t> best(bound);
    const Context context = create_context();
    const std::size_t plain_size =
        compress_with_prefix(context.get(), plain.get(), best.data(), bound, source, dictionary);
    if (ZSTD_isError(plain_size)) {
        fail(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(plain_size));
    }
    best.resize(plain_size);

    // The second candidate is wanted only when it is strictly smaller, so its
    // buffer is one byte shorter than the first; the library stops with
    // "Destination buffer is too small" as soon as it cannot win. It runs only
    // when its working set fits beside the first candidate's buffer.
    const Parameters long_distance =
        prefix_parameters(level, source.size(), dictionary.size(), true);
    // The context keeps its tables when they are large enough for the next frame.
    const std::uint64_t long_context = std::max(plain_context, context_bytes(long_distance.get()));
    if (plain_size > 1 && saturating_sum({source.size(), dictionary.size(), bound, plain_size - 1,
                                          long_context}) <= limits.max_memory_bytes) {
        std::vector<std::uint8_t> candidate(plain_size - 1);
        const std::size_t size =
            compress_with_prefix(context.get(), long_distance.get(), candidate.data(),
                                 candidate.size(), source, dictionary);
        if (!ZSTD_isError(size)) {
            candidate.resize(size);
            return candidate;
        }
        if (ZSTD_getErrorCode(size) != ZSTD_error_dstSize_tooSmall) {
            fail(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(size));
        }
    }
    return best;
}

}  // namespace kestrovan::delta
