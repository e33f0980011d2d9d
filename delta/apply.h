// Rebuilding a target tree from an installed base tree and a delta package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "delta/package.h"
#include "delta/progress.h"

namespace kestrovan::delta {

struct ApplyOptions {
    ReleaseLimits limits;
    std::optional<Sha256Digest> expected_sha256;  // SHA-256 of the whole package, when known
};

// Validates the package, checks it against `expected_sha256` when given and
// the base tree against the package, then writes the target tree into the new
// directory `output` (which must not exist; its parent must) and proves it
// exact by a scan. The base tree and the package are only read. Returns true
// and fills `summary` (when given); on failure returns false with the message
// in `error` and leaves whatever was written below `output` in place: the
// directory is then unusable. Never throws. `progress`, when given, advances
// by one file per record.
bool apply_delta(const std::filesystem::path& base, const std::filesystem::path& package,
                 const std::filesystem::path& output, const ApplyOptions& options,
                 DeltaSummary* summary, std::string& error, Progress* progress = nullptr);

// Decompresses one payload into exactly `expected` bytes, with `dictionary` as
// raw dictionary when it is not empty. Throws when the working set exceeds the
// limits, the library fails or the frame holds a different length.
std::vector<std::uint8_t> decompress_payload(const std::vector<std::uint8_t>& payload,
                                             const std::vector<std::uint8_t>& dictionary,
                                             std::uint64_t expected, const ReleaseLimits& limits);

// Creates the missing parent directories of `destination` and writes `bytes`
// to it as a new file. Throws when anything already exists at `destination`.
void write_target_file(const std::filesystem::path& destination,
                       const std::vector<std::uint8_t>& bytes);

}  // namespace kestrovan::delta
