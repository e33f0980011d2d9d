// What the delta fuzz targets and the corpus writer share: the fixed base tree
// the apply target works on, and the repair of payload digests that lets
// mutated payloads reach the decompressor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::fuzz {

// Writes the fixed base tree (three small files in two directories) below
// `root`, which must not exist yet.
void writeDeltaBaseTree(const std::filesystem::path& root);

// The package bytes with the payload digest of every record whose payload lies
// inside the bytes set to the payload's SHA-256; nothing else is changed.
// Records are walked by their path and payload lengths from the end of the
// header; the walk stops at the first record that does not fit.
std::string withPayloadDigests(std::string package);

// The fuzz input of the delta package targets: the first byte chooses how the
// rest is used. Odd: as it is. Even: through withPayloadDigests, so that a
// mutated payload is not refused for its digest alone.
std::string packageFromInput(const std::uint8_t* data, std::size_t size);

}  // namespace kestrovan::fuzz
