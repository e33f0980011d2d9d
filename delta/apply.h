// Rebuilding a target tree from an installed base tree and a delta package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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
// every base file the package names against its record (what else lies below
// `base` is neither read nor judged), then writes the target tree into the
// new directory `output` (which must not exist; its parent must) and proves
// it exact by a scan, and the named base files unchanged by reading them
// again. On POSIX each output file takes the permission bits of the base file
// of its path without set-id bits or write for group and other, an added
// file 0644. The base tree and the package are only read. Returns true and
// fills `summary` (when given); on failure returns false with the message in
// `error` and leaves whatever was written below `output` in place: the
// directory is then unusable. Never throws. `progress`, when given, advances
// by one file per record.
bool apply_delta(const std::filesystem::path& base, const std::filesystem::path& package,
                 const std::filesystem::path& output, const ApplyOptions& options,
                 DeltaSummary* summary, std::string& error, Progress* progress = nullptr);

// Decompresses one payload into exactly `expected` bytes, with `dictionary`
// (when not empty) as raw content in front of the output, whatever its first
// bytes are. Before anything is allocated, refuses a working set (payload,
// dictionary, output) above max_memory_bytes and a payload that is not exactly
// one ordinary Zstandard frame declaring `expected` bytes and a window within
// max_memory_bytes. Throws on those, when the library fails or the frame holds
// a different length. For a dictionary beginning with the Zstandard dictionary
// magic, a payload that does not decode (or, when `expected_sha256` is given,
// decodes to other bytes) is decoded once more with the dictionary read as a
// trained one, the reading earlier builds made such payloads with.
std::vector<std::uint8_t> decompress_payload(const std::vector<std::uint8_t>& payload,
                                             const std::vector<std::uint8_t>& dictionary,
                                             std::uint64_t expected, const ReleaseLimits& limits,
                                             const Sha256Digest* expected_sha256 = nullptr);

// The SHA-256 of what decompress_payload returns for the same arguments,
// decoded into memory that is not zeroed first. Throws what it throws.
Sha256Digest decompressed_sha256(const std::vector<std::uint8_t>& payload,
                                 const std::vector<std::uint8_t>& dictionary,
                                 std::uint64_t expected, const ReleaseLimits& limits);

namespace testing {
// Called by apply_delta before each record is applied, with its path. Lets a
// test swap directories or change the base at the moment an attacker would.
// Pass an empty function to remove it. Not for production use.
void set_apply_record_hook(std::function<void(const std::string&)> hook);
}  // namespace testing

}  // namespace kestrovan::delta
