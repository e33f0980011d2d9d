/*
 * Builds the fixed base tree and turns raw fuzz input into package bytes. packageFromInput strips
 * the mode byte and, when it is even, hands the rest to withPayloadDigests, which steps from
 * record to record by the lengths it decodes and overwrites digests in place. Tree writing shares
 * no state with this and needs the parent of `root` to exist.
 */
#include "fuzz/delta_fuzz_support.h"

#include <string>

#include "delta/package.h"
#include "delta/tree/sha256.h"
#include "fuzz/fuzz_support.h"

namespace kestrovan::fuzz {
namespace {

// Record layout: operation (1), two reserved fields (1 + 2), path length (4),
// base, target and payload sizes (8 each), then the base, target and payload
// digests (32 each); the path and the payload follow. Big-endian.
constexpr std::size_t kPathLengthAt = 4;
// Offsets from the start of a record: 1 + 1 + 2 + 4 + 8 + 8 = 24, and the payload digest follows
// at 24 + 8 + 32 + 32 = 96.
constexpr std::size_t kPayloadSizeAt = 24;
constexpr std::size_t kPayloadDigestAt = 96;

std::uint64_t readBigEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // The cast stops a byte of 0x80 or more from being sign-extended over the higher bits.
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

void writeFileUnder(const std::filesystem::path& root, const char* path, std::string_view text) {
    const std::filesystem::path file = root / path;
    std::filesystem::create_directories(file.parent_path());
    writeFile(file, text);
}

}  // namespace

void writeDeltaBaseTree(const std::filesystem::path& root) {
    std::filesystem::create_directory(root);
    writeFileUnder(root, "app.exe", "MZ base program image, version 1\n");
    writeFileUnder(root, "data/config.ini", "[main]\nchannel=stable\nretries=3\n");
    std::string notes;
    for (int line = 0; line < 12; ++line) {
        notes += "release note line " + std::to_string(line) + ": nothing to see here\n";
    }
    writeFileUnder(root, "data/notes/readme.txt", notes);
}

std::string withPayloadDigests(std::string package) {
    const std::uint64_t size = package.size();
    std::uint64_t at = delta::kDeltaHeaderSize;
    while (at <= size && size - at >= delta::kDeltaRecordFixedSize) {
        const std::uint64_t pathLength = readBigEndian(package, at + kPathLengthAt, 4);
        const std::uint64_t payloadSize = readBigEndian(package, at + kPayloadSizeAt, 8);
        const std::uint64_t payloadAt = at + delta::kDeltaRecordFixedSize + pathLength;
        // A 32-bit path length cannot wrap payloadAt, but adding a 64-bit payload size could,
        // hence the subtraction.
        if (payloadAt > size || size - payloadAt < payloadSize) {
            break;
        }
        const delta::Sha256Digest digest =
            delta::sha256_bytes(package.data() + payloadAt, static_cast<std::size_t>(payloadSize));
        package.replace(at + kPayloadDigestAt, digest.size(),
                        reinterpret_cast<const char*>(digest.data()), digest.size());
        at = payloadAt + payloadSize;
    }
    return package;
}

std::string packageFromInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return {};
    }
    std::string package(asText(data + 1, size - 1));
    return data[0] % 2 == 0 ? withPayloadDigests(std::move(package)) : package;
}

}  // namespace kestrovan::fuzz
