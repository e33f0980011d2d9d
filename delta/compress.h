// Compressing one payload of a delta package with Zstandard.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "delta/tree/release_limits.h"

namespace kestrovan::delta {

// The working set of a compression would pass max_memory_bytes.
class CompressionMemoryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One Zstandard frame of `source` that records its content size and that
// ZSTD_decompress_usingDict with the whole `dictionary` (or ZSTD_decompressDCtx
// when it is empty) decodes in one call. With a dictionary, the frame may
// reference any byte of it: the window covers dictionary and source. The
// dictionary is raw content to both sides, whatever bytes it begins with.
// Throws CompressionMemoryError when the working set (source, dictionary,
// output buffers and the compressor's own tables) would exceed
// max_memory_bytes, and std::runtime_error when the library fails.
std::vector<std::uint8_t> compress_payload(const std::vector<std::uint8_t>& source,
                                           const std::vector<std::uint8_t>& dictionary,
                                           std::int32_t level, const ReleaseLimits& limits);

// The frame compress_payload(source, {}, level, limits) returns, if it is
// shorter than `bytes`; nothing otherwise. Stops early on a source that cannot
// fit: a quick search first tells whether a frame of the level may come
// within `bytes` at all, and the real one stops once its output passes that
// size. Throws like compress_payload.
std::optional<std::vector<std::uint8_t>> compress_payload_below(
    const std::vector<std::uint8_t>& source, std::int32_t level, const ReleaseLimits& limits,
    std::uint64_t bytes);

}  // namespace kestrovan::delta
