// Builds delta packages byte by byte for tests, including packages that a
// correct generator would never write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "delta/package.h"

namespace kestrovan::delta::testing {

struct FileChange {
    DeltaOperation operation;
    std::string path;
    std::optional<std::string> base;    // content of the base file, if any
    std::optional<std::string> target;  // content of the target file, if any
};

struct PackageSpec {
    DeltaHeader header;
    std::vector<DeltaRecord> records;
    std::vector<std::vector<std::uint8_t>> payloads;  // one per record, possibly empty
};

// Records with sizes, digests and payloads (compressed at level 3, with the
// base as dictionary for replace-delta) and a header that matches them.
PackageSpec make_package_spec(const std::vector<FileChange>& changes);

// Recomputes the header's trees, totals and counts from the records.
void refresh_header(PackageSpec& layout);

// The file bytes; body_bytes is set from the actual length unless
// `keep_body_bytes` is true.
std::string serialize_package(const PackageSpec& layout, bool keep_body_bytes = false);

// Offset of record `index` in the serialized package.
std::size_t record_offset(const PackageSpec& layout, std::size_t index);

std::vector<std::uint8_t> to_bytes(const std::string& text);

// `chains` files of one operation, each at the end of its own chain of 510
// directories (511 entries, a path of 1,023 bytes), after `flat` files of it
// at the root: 64 chains and 64 flat files make the entry limit of a side.
std::vector<FileChange> deep_chains(DeltaOperation op, int chains, int flat);

}  // namespace kestrovan::delta::testing
