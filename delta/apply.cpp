#include "delta/apply.h"

#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>

#include <fstream>
#include <limits>
#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "delta/file_system.h"
#include "delta/large_memory.h"
#include "delta/rooted_dir.h"
#include "delta/tree/bounded_file.h"
#include "delta/tree/file_system.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// A file's worth of bytes that are all written before they are read, so
// they are not zeroed first.
struct Bytes {
    static Bytes uninitialized(std::size_t size) {
        return Bytes{allocate_large_buffer(size), size};
    }
    std::span<std::uint8_t> span() const { return {data.get(), size}; }

    LargeBuffer data;
    std::size_t size = 0;
};

// decompress_payload into a buffer that is not zeroed first.
Bytes decompress_payload_uninitialized(std::span<const std::uint8_t> payload,
                                       std::span<const std::uint8_t> dictionary,
                                       std::uint64_t expected, const ReleaseLimits& limits,
                                       const Sha256Digest* expected_sha256);

struct DecompressionContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

std::function<void(const std::string&)>& apply_record_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

bool add_overflows(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b;
}

bool tree_matches(const ReleaseTree& tree, const Sha256Digest& digest, std::uint64_t bytes,
                  std::uint32_t count) {
    return tree.digest == digest && tree.total_bytes == bytes && tree.files.size() == count;
}

// The bits an output file takes on POSIX: those of the base file of its path
// with read and execute as they are, but no set-id or sticky bit and no write
// for group or other; an added file's are the usual ones.
constexpr std::uint32_t kKeptPermissions = 0755;

// Every file of the base that the package names (the base side of every
// record but an add), reached from the held base root and checked on what
// was opened (an ordinary file with one link), of its record's length and
// SHA-256; the tree these files form must be the package's base tree.
// Nothing else below the base is read or judged: an installation holds the
// user's files, the updater's log and an application's caches beside the
// release. A file that is not there or differs fails with `mismatch` and its
// path. Returns each record's base permission bits (0 for an add).
std::vector<std::uint32_t> check_named_base_files(TreeFileReader& base_dir,
                                                  const std::filesystem::path& base_root,
                                                  const DeltaPackage& package,
                                                  const std::string& mismatch) {
    const std::vector<DeltaRecord>& records = package.summary.records;
    std::vector<std::uint32_t> permissions(records.size(), 0);
    TreeDigestStream digest(package.base_file_count);
    std::uint64_t bytes = 0;
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const DeltaRecord& record = records[i];
        if (static_cast<DeltaOperation>(record.operation) == DeltaOperation::add) {
            continue;
        }
        const std::string path = record.path.str();
        tree_fs::OpenedFileInfo info;
        std::optional<tree_fs::InputFile> in;
        // No bound at the open: the length is held against the record's,
        // which the package reader kept within the limits, before it is read.
        try {
            in.emplace(base_dir.open_file(path, std::numeric_limits<std::uint64_t>::max(), info));
        } catch (const UnreachableReleaseEntry&) {
            fail(mismatch + ": " + path);
        }
        // A file that grows while it is hashed is refused one chunk past it.
        std::uint64_t size = 0;
        if (info.size != record.base_size ||
            hash_open_file(
                *in, [&] { return base_root / path_from_utf8(path); }, record.base_size, &size) !=
                record.base_sha256 ||
            size != record.base_size) {
            fail(mismatch + ": " + path);
        }
        digest.add(record.path, size, record.base_sha256);
        bytes += size;
        ++count;
        permissions[i] = info.permissions & kKeptPermissions;
    }
    if (digest.finish() != package.base_tree_sha256 || bytes != package.base_tree_bytes ||
        count != package.base_file_count) {
        fail(mismatch);
    }
    return permissions;
}

// The payload is read from the handle the package was validated through and
// held against its record's digest, which is part of the approved bytes.
std::vector<std::uint8_t> read_payload(PackageSource& package, std::uint64_t offset,
                                       const DeltaRecord& record) {
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(record.payload_size));
    if (package.read_at(offset, payload.data(), payload.size()) != payload.size()) {
        fail("Delta package is truncated");
    }
    if (sha256_bytes(payload.data(), payload.size()) != record.payload_sha256) {
        fail("Delta payload changed while applying: " + record.path.str());
    }
    return payload;
}

constexpr std::size_t kCopyChunkBytes = std::size_t{1} << 20;

std::string base_changed(const DeltaRecord& record) {
    return "Base file changed while applying delta: " + record.path.str();
}

// The record's base file, reached from the base root held since its files
// were held against the package, of the recorded length when it was opened.
tree_fs::InputFile open_base(TreeFileReader& base_dir, const DeltaRecord& record) {
    tree_fs::OpenedFileInfo info;
    std::optional<tree_fs::InputFile> in;
    try {
        in.emplace(base_dir.open_file(record.path.str(), record.base_size, info));
    } catch (const std::runtime_error&) {
        fail(base_changed(record));
    }
    if (info.size != record.base_size) {
        fail(base_changed(record));
    }
    return std::move(*in);
}

// An unchanged file goes from the base to the output chunk by chunk, each
// chunk hashed as it passes: the digest is of exactly the bytes written. The
// record holds one digest for both sides. A file that turns out to differ
// from the record is cut to nothing before the run fails.
void copy_unchanged(TreeFileReader& base_dir, RootedDir& output_dir, const DeltaRecord& record,
                    std::uint32_t permissions, std::vector<std::uint8_t>& buffer) {
    const std::string changed = base_changed(record);
    tree_fs::InputFile in = open_base(base_dir, record);
    RootedFile out = output_dir.create_file(record.path.str(), permissions);
    const std::string unfinished = "Could not finish target file: " + record.path.str();
    Sha256Stream digest;
    std::uint64_t copied = 0;
    bool same = true;
    for (;;) {
        // One byte of room past the recorded length shows a file that grew.
        const std::size_t want = static_cast<std::size_t>(
            std::min<std::uint64_t>(buffer.size(), record.base_size - copied + 1));
        const std::optional<std::size_t> got = in.read(buffer.data(), want);
        if (!got) {
            same = false;
            break;
        }
        if (*got == 0) {
            break;
        }
        if (*got > record.base_size - copied) {
            same = false;
            break;
        }
        digest.update(buffer.data(), *got);
        if (!out.write(buffer.data(), *got)) {
            out.discard();  // bytes not yet held against the record
            fail(unfinished);
        }
        copied += *got;
    }
    if (!same || copied != record.base_size || digest.finish() != record.base_sha256) {
        out.discard();
        fail(changed);
    }
    if (!out.close()) {
        fail(unfinished);
    }
}

// The whole base file of a replace-delta record, read through the base
// directory's handles and held against the record.
Bytes read_base(TreeFileReader& base_dir, const DeltaRecord& record) {
    const std::string changed = base_changed(record);
    tree_fs::InputFile in = open_base(base_dir, record);
    Bytes bytes = Bytes::uninitialized(static_cast<std::size_t>(record.base_size));
    std::size_t done = 0;
    while (done < bytes.size) {
        const std::optional<std::size_t> n = in.read(bytes.data.get() + done, bytes.size - done);
        if (!n || *n == 0) {
            fail(changed);
        }
        done += *n;
    }
    if (sha256_bytes(bytes.data.get(), bytes.size) != record.base_sha256) {
        fail(changed);
    }
    return bytes;
}

// Add, replace-full and replace-delta: the payload decoded (against the whole
// base file for replace-delta), checked against the record, then written.
void write_rebuilt(PackageSource& source, std::uint64_t payload_offset, TreeFileReader& base_dir,
                   RootedDir& output_dir, const DeltaRecord& record, std::uint32_t permissions,
                   const ReleaseLimits& limits) {
    const auto op = static_cast<DeltaOperation>(record.operation);
    Bytes base;
    if (op == DeltaOperation::replace_delta) {
        base = read_base(base_dir, record);
    }
    Bytes target;
    {
        const std::vector<std::uint8_t> payload = read_payload(source, payload_offset, record);
        target = decompress_payload_uninitialized(payload, base.span(), record.target_size, limits,
                                                  &record.target_sha256);
    }
    base = {};
    if (target.size != record.target_size ||
        sha256_bytes(target.data.get(), target.size) != record.target_sha256) {
        fail("Reconstructed target file SHA-256 mismatch: " + record.path.str());
    }
    output_dir.write_new_file(record.path.str(), target.span(), permissions);
}

void apply(const std::filesystem::path& base_root, const std::filesystem::path& package_path,
           const std::filesystem::path& output, const ApplyOptions& options, DeltaSummary& result,
           Progress* progress) {
    const ReleaseLimits& limits = options.limits;
    for (const std::filesystem::path* path : {&output, &base_root, &package_path}) {
        check_plain_path(*path);
    }
    // The output's parent is reached from the volume's root and held before
    // anything else: the output is made in it, and read back through it,
    // whatever its names lead to later. A parent that cannot be reached
    // fails where the output is created, after the checks of the inputs.
    const tree_fs::HeldParent output_parent(output);
    if (output_parent.name_is_taken()) {
        fail("Delta output directory already exists");
    }
    if (paths_overlap(base_root, output)) {
        fail("Base and output trees must be separate");
    }
    if (paths_overlap(base_root, package_path)) {
        fail("Delta package must be outside the base tree");
    }
    check_output_ancestors(output_parent.parent_path);

    // One handle for the whole run: the digest compared below is of the bytes
    // parsed, and every payload is read through the same handle later.
    const std::unique_ptr<PackageSource> source = open_package_file(package_path);
    // A package the signed manifest does not name is refused before any of
    // it is parsed. The digest of the bytes parsed is compared again below.
    if (options.expected_sha256 &&
        *options.expected_sha256 != package_source_sha256(*source, limits)) {
        fail("Delta package does not match signed manifest SHA-256");
    }
    DeltaPackage package = read_delta_package(*source, limits);
    if (options.expected_sha256 && *options.expected_sha256 != package.summary.package_sha256) {
        fail("Delta package does not match signed manifest SHA-256");
    }

    // The base root, reached from the volume's root, is held for the whole
    // run: every base file is reached from it without following a link, and
    // the output is built through directory handles: a directory swapped for
    // a link while this runs is refused, never followed.
    const tree_fs::TreeDir base_held = open_release_root(base_root);
    TreeFileReader base_dir(base_held, base_root);
    const std::vector<std::uint32_t> base_permissions = check_named_base_files(
        base_dir, base_root, package, "Installed base tree does not match delta package");
    if (!output_parent.dir) {
        fail("Could not create delta output directory");
    }
    before_output_is_created();
    RootedDir output_dir = RootedDir::create_new(*output_parent.dir, output_parent.name);

    std::vector<std::uint8_t> copy_buffer(kCopyChunkBytes);
    const std::vector<DeltaRecord>& records = package.summary.records;
    if (progress != nullptr) {
        progress->begin(records.size(), package.target_tree_bytes);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const DeltaRecord& record = records[i];
        const auto op = static_cast<DeltaOperation>(record.operation);
        if (op == DeltaOperation::remove) {
            if (progress != nullptr) {
                progress->advance(0);
            }
            continue;
        }
        if (apply_record_hook()) {
            apply_record_hook()(record.path.str());
        }
        check_record_memory(record, limits);
        const std::uint32_t permissions =
            op == DeltaOperation::add ? kNewFilePermissions : base_permissions[i];
        if (op == DeltaOperation::unchanged) {
            copy_unchanged(base_dir, output_dir, record, permissions, copy_buffer);
        } else {
            write_rebuilt(*source, package.payload_offsets[i], base_dir, output_dir, record,
                          permissions, limits);
        }
        if (progress != nullptr) {
            progress->advance(record.target_size);
        }
    }

    if (!tree_matches(scan_release_tree(output_dir.root(), output, limits),
                      package.target_tree_sha256, package.target_tree_bytes,
                      package.target_file_count)) {
        fail("Exact output tree verification failed");
    }
    check_named_base_files(base_dir, base_root, package,
                           "Base tree changed while applying delta package");
    result = std::move(package.summary);
}

}  // namespace

namespace {

[[noreturn]] void fail_library(std::size_t code) {
    fail(std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(code));
}

// Everything the frame header promises is checked before any output buffer
// exists: one ordinary frame (no skippable frame, nothing after it) that
// declares exactly the expected content size and a window within the limit.
void check_frame(std::span<const std::uint8_t> payload, std::uint64_t expected,
                 const ReleaseLimits& limits) {
    ZSTD_frameHeader header{};
    const std::size_t result = ZSTD_getFrameHeader(&header, payload.data(), payload.size());
    if (ZSTD_isError(result)) {
        fail_library(result);
    }
    if (result != 0) {
        fail("Zstandard decompression failed: frame header is incomplete");
    }
    if (header.frameType != ZSTD_frame) {
        fail("Zstandard payload must be exactly one frame");
    }
    if (header.frameContentSize != expected) {
        fail("Zstandard output size does not match record");
    }
    if (header.windowSize > limits.max_memory_bytes) {
        fail("Zstandard window exceeds configured memory limit");
    }
    const std::size_t frame = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
    if (ZSTD_isError(frame)) {
        fail_library(frame);
    }
    if (frame != payload.size()) {
        fail("Zstandard payload must be exactly one frame");
    }
}

bool begins_with_dictionary_magic(std::span<const std::uint8_t> dictionary) {
    if (dictionary.size() < 8) {
        return false;
    }
    std::uint32_t magic = 0;
    for (int i = 3; i >= 0; --i) {
        magic = (magic << 8) | dictionary[static_cast<std::size_t>(i)];
    }
    return magic == ZSTD_MAGIC_DICTIONARY;
}

// One call into `output`, with `dictionary` (when not empty) as the bytes in
// front of it: raw content, whatever it begins with. `structured` reads a
// dictionary that begins with the dictionary magic as a trained dictionary
// instead, the way packages of earlier builds were made against such a file.
std::size_t decode(ZSTD_DCtx* context, std::span<std::uint8_t> output,
                   std::span<const std::uint8_t> payload, std::span<const std::uint8_t> dictionary,
                   bool structured) {
    ZSTD_DCtx_reset(context, ZSTD_reset_session_and_parameters);
    if (structured) {
        return ZSTD_decompress_usingDict(context, output.data(), output.size(), payload.data(),
                                         payload.size(), dictionary.data(), dictionary.size());
    }
    if (!dictionary.empty()) {
        const std::size_t result = ZSTD_DCtx_refPrefix_advanced(
            context, dictionary.data(), dictionary.size(), ZSTD_dct_rawContent);
        if (ZSTD_isError(result)) {
            return result;
        }
    }
    return ZSTD_decompressDCtx(context, output.data(), output.size(), payload.data(),
                               payload.size());
}

void check_decompression_memory(std::size_t payload, std::size_t dictionary, std::uint64_t expected,
                                const ReleaseLimits& limits) {
    if (add_overflows(payload, dictionary) || add_overflows(expected, payload + dictionary) ||
        expected + payload + dictionary > limits.max_memory_bytes) {
        fail("Zstandard decompression exceeds configured memory limit");
    }
    if (expected > limits.max_file_bytes || expected > limits.max_memory_bytes) {
        fail("Target file exceeds configured decompression limit");
    }
}

void decompress_into(std::span<const std::uint8_t> payload,
                     std::span<const std::uint8_t> dictionary, std::span<std::uint8_t> output,
                     const Sha256Digest* expected_sha256) {
    const std::uint64_t expected = output.size();
    const std::unique_ptr<ZSTD_DCtx, DecompressionContextFree> context(ZSTD_createDCtx());
    if (!context) {
        fail("Could not allocate Zstandard decompression context");
    }
    std::size_t result = decode(context.get(), output, payload, dictionary, false);
    // Earlier builds made payloads against a base file beginning with the
    // dictionary magic as against a trained dictionary. Such a payload fails
    // to decode with the raw reading, or decodes to other bytes; the record's
    // digest tells which reading is right.
    if (begins_with_dictionary_magic(dictionary) &&
        (ZSTD_isError(result) ||
         (expected_sha256 != nullptr &&
          sha256_bytes(output.data(), output.size()) != *expected_sha256))) {
        const std::size_t structured = decode(context.get(), output, payload, dictionary, true);
        if (!ZSTD_isError(structured)) {
            result = structured;
        }
    }
    if (ZSTD_isError(result)) {
        fail_library(result);
    }
    if (result != expected) {
        fail("Zstandard output size does not match record");
    }
}

Bytes decompress_payload_uninitialized(std::span<const std::uint8_t> payload,
                                       std::span<const std::uint8_t> dictionary,
                                       std::uint64_t expected, const ReleaseLimits& limits,
                                       const Sha256Digest* expected_sha256) {
    check_decompression_memory(payload.size(), dictionary.size(), expected, limits);
    check_frame(payload, expected, limits);
    Bytes output = Bytes::uninitialized(static_cast<std::size_t>(expected));
    decompress_into(payload, dictionary, output.span(), expected_sha256);
    return output;
}

}  // namespace

std::vector<std::uint8_t> decompress_payload(const std::vector<std::uint8_t>& payload,
                                             const std::vector<std::uint8_t>& dictionary,
                                             std::uint64_t expected, const ReleaseLimits& limits,
                                             const Sha256Digest* expected_sha256) {
    check_decompression_memory(payload.size(), dictionary.size(), expected, limits);
    check_frame(payload, expected, limits);
    std::vector<std::uint8_t> output(static_cast<std::size_t>(expected));
    decompress_into(payload, dictionary, output, expected_sha256);
    return output;
}

Sha256Digest decompressed_sha256(const std::vector<std::uint8_t>& payload,
                                 const std::vector<std::uint8_t>& dictionary,
                                 std::uint64_t expected, const ReleaseLimits& limits) {
    const Bytes output = decompress_payload_uninitialized(payload, dictionary, expected, limits,
                                                          /*expected_sha256=*/nullptr);
    return sha256_bytes(output.data.get(), output.size);
}

void testing::set_apply_record_hook(std::function<void(const std::string&)> hook) {
    apply_record_hook() = std::move(hook);
}

bool apply_delta(const std::filesystem::path& base, const std::filesystem::path& package,
                 const std::filesystem::path& output, const ApplyOptions& options,
                 DeltaSummary* summary, std::string& error, Progress* progress) {
    try {
        DeltaSummary result;
        apply(base, package, output, options, result, progress);
        if (summary != nullptr) {
            *summary = std::move(result);
        }
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace kestrovan::delta
