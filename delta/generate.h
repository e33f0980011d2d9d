// Building a delta package from a base tree and a target tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "delta/package.h"
#include "delta/progress.h"

namespace kestrovan::delta {

struct GenerateOptions {
    ReleaseLimits limits;
    std::int32_t level = 15;         // Zstandard compression level
    std::uint64_t min_savings = 64;  // bytes a dictionary payload must save to be chosen
};

// Scans both trees, writes a package to `output` (which must not exist yet and
// is created exclusively), then scans both trees again and validates the
// written package. Returns true and fills `summary` (when given) with the
// verified package's summary. On any failure returns false with the message in
// `error`; an output file created by this call is deleted again. Never throws;
// never writes to either tree. `progress`, when given, advances by one file
// per path of either tree.
bool generate_delta(const std::filesystem::path& base, const std::filesystem::path& target,
                    const std::filesystem::path& output, const GenerateOptions& options,
                    DeltaSummary* summary, std::string& error, Progress* progress = nullptr);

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
