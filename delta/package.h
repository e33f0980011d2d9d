// Delta package file: a 128-byte header followed by one record per path, each
// record directly followed by its payload. All integers are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "delta/package_file.h"
#include "delta/tree/release_limits.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {

inline constexpr std::uint32_t kDeltaVersion = 1;
inline constexpr std::uint32_t kDeltaHeaderSize = 128;
inline constexpr std::uint64_t kDeltaRecordFixedSize = 128;
inline constexpr std::array<std::uint8_t, 16> kDeltaMagic = {
    'K', 'S', 'T', 'V', 'D', 'E', 'L', 'T', 'A', '1', '\r', '\n', 0x1A, 0x0A, 0x00, 0x00};
inline constexpr const char* kDeltaFormatName = "per-file-zstd-v1";

enum class DeltaOperation : std::uint8_t {
    unchanged = 0,
    add = 1,
    remove = 2,  // reported as "delete"
    replace_full = 3,
    replace_delta = 4,
};

// The header fields that vary; magic, version, header size and the reserved
// field are fixed and only verified when read.
struct DeltaHeader {
    Sha256Digest base_tree_sha256{};
    Sha256Digest target_tree_sha256{};
    std::uint64_t base_tree_bytes = 0;
    std::uint64_t target_tree_bytes = 0;
    std::uint32_t operation_count = 0;
    std::uint32_t base_file_count = 0;
    std::uint32_t target_file_count = 0;
    std::uint64_t body_bytes = 0;
};

// One record as held in memory; the payload bytes live only in the file.
struct DeltaRecord {
    std::uint8_t operation = 0;
    ReleasePath path;
    std::uint64_t base_size = 0;
    Sha256Digest base_sha256{};
    std::uint64_t target_size = 0;
    Sha256Digest target_sha256{};
    std::uint64_t payload_size = 0;
    Sha256Digest payload_sha256{};
};

struct DeltaSummary {
    std::string format_name = kDeltaFormatName;
    std::uint64_t package_size = 0;
    Sha256Digest package_sha256{};
    Sha256Digest base_tree_sha256{};
    Sha256Digest target_tree_sha256{};
    std::uint64_t base_tree_bytes = 0;
    std::uint64_t target_tree_bytes = 0;
    std::vector<DeltaRecord> records;
};

// A fully validated package. payload_offsets[i] is the absolute file offset of
// record i's payload (just after its path), recorded for every record.
struct DeltaPackage {
    Sha256Digest base_tree_sha256{};
    Sha256Digest target_tree_sha256{};
    std::uint64_t base_tree_bytes = 0;
    std::uint64_t target_tree_bytes = 0;
    std::uint32_t operation_count = 0;
    std::uint32_t base_file_count = 0;
    std::uint32_t target_file_count = 0;
    std::uint64_t body_bytes = 0;
    DeltaSummary summary;
    std::vector<std::uint64_t> payload_offsets;
};

enum class TreeSide { base, target };

// Validates the whole package and returns it; throws std::runtime_error with a
// fixed message on the first fault. The bytes are read from the start in one
// pass that both parses and hashes them, so summary.package_sha256 is the
// digest of exactly the bytes parsed; a second full read then refuses a source
// that no longer holds them ("Delta package changed while it was being
// inspected"). A caller that later reads payloads from the same source checks
// each against its record's payload digest.
DeltaPackage read_delta_package(PackageSource& source, const ReleaseLimits& limits);

// The same for the file at `path`, opened once through open_package_file;
// holds no file open afterwards.
DeltaPackage read_delta_package(const std::filesystem::path& path, const ReleaseLimits& limits);

// SHA-256 of every byte of `source`, read once from its start, so that a
// digest from elsewhere can refuse the package before any of it is parsed.
// Throws "Delta package size is outside configured limits" (as the reader
// does) before reading anything, and "Delta package changed while it was
// being inspected" when the source no longer holds size() bytes.
Sha256Digest package_source_sha256(PackageSource& source, const ReleaseLimits& limits);

// read_delta_package without exceptions: on success fills `summary` and returns
// true; otherwise stores the message in `error`, leaves `summary` as it was and
// returns false.
bool try_read_delta_summary(const std::filesystem::path& path, const ReleaseLimits& limits,
                            DeltaSummary& summary, std::string& error);

// Reads and checks the 128-byte header.
DeltaHeader read_delta_header(std::istream& in);

// Throws unless the record's absent fields and payload match its operation.
void check_record_consistency(const DeltaRecord& record);

// Throws "Zstandard decompression exceeds configured memory limit" unless the
// record's base file (when applying reads it), payload and target fit in
// max_memory_bytes together.
void check_record_memory(const DeltaRecord& record, const ReleaseLimits& limits);

// The file list one side of the package describes, in record order, with an
// empty `source`.
std::vector<ReleaseFile> derive_tree_files(const std::vector<DeltaRecord>& records, TreeSide side);

// Writers; every failed write throws "Could not write delta package".
void write_delta_header(std::ostream& out, const DeltaHeader& header);
void write_delta_record(std::ostream& out, const DeltaRecord& record,
                        const std::vector<std::uint8_t>& payload);

// The report name of an operation code ("unknown" for codes above 4).
const char* delta_operation_name(std::uint8_t operation);

}  // namespace kestrovan::delta
