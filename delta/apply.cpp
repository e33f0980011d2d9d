#include "delta/apply.h"

#include <zstd.h>

#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

#include "delta/file_system.h"
#include "delta/tree/bounded_file.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

struct DecompressionContextFree {
    void operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }
};

bool add_overflows(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b;
}

bool tree_matches(const ReleaseTree& tree, const Sha256Digest& digest, std::uint64_t bytes,
                  std::uint32_t count) {
    return tree.digest == digest && tree.total_bytes == bytes && tree.files.size() == count;
}

// Record paths were validated as relative '/'-separated ASCII, so joining them
// component by component stays below `root`.
std::filesystem::path join_release_path(const std::filesystem::path& root,
                                        const std::string& path) {
    std::filesystem::path joined = root;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        joined /= path_from_utf8(path.substr(start, end - start));
        if (slash == std::string::npos) {
            break;
        }
        start = slash + 1;
    }
    return joined;
}

std::vector<std::uint8_t> read_payload(const std::filesystem::path& package, std::uint64_t offset,
                                       const DeltaRecord& record) {
    std::ifstream in(package, std::ios::binary);
    if (!in.is_open()) {
        fail("Could not reopen delta package");
    }
    std::vector<std::uint8_t> payload(record.payload_size);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
    if (!in || static_cast<std::uint64_t>(in.gcount()) != record.payload_size) {
        fail("Delta package is truncated");
    }
    return payload;
}

void apply(const std::filesystem::path& base_root, const std::filesystem::path& package_path,
           const std::filesystem::path& output, const ApplyOptions& options, DeltaSummary& result,
           Progress* progress) {
    const ReleaseLimits& limits = options.limits;
    // symlink_status: a dangling link at the output name also counts as taken.
    if (std::filesystem::exists(std::filesystem::symlink_status(output))) {
        fail("Delta output directory already exists");
    }
    if (paths_overlap(base_root, output)) {
        fail("Base and output trees must be separate");
    }
    if (paths_overlap(base_root, package_path)) {
        fail("Delta package must be outside the base tree");
    }
    check_output_ancestors(std::filesystem::absolute(output).parent_path());

    const DeltaPackage package = read_delta_package(package_path, limits);
    if (options.expected_sha256 && *options.expected_sha256 != package.summary.package_sha256) {
        fail("Delta package does not match signed manifest SHA-256");
    }

    const ReleaseTree base_tree = scan_release_tree(base_root, limits);
    if (!tree_matches(base_tree, package.base_tree_sha256, package.base_tree_bytes,
                      package.base_file_count)) {
        fail("Installed base tree does not match delta package");
    }
    std::map<std::string, const ReleaseFile*> base_files;
    for (const ReleaseFile& file : base_tree.files) {
        base_files.emplace(file.path, &file);
    }

    if (!create_one_directory(output)) {
        fail("Could not create delta output directory");
    }

    static const std::vector<std::uint8_t> kNoDictionary;
    const std::vector<DeltaRecord>& records = package.summary.records;
    if (progress != nullptr) {
        progress->begin(records.size());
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
        std::vector<std::uint8_t> base_bytes;
        if (op == DeltaOperation::unchanged || op == DeltaOperation::replace_delta) {
            const auto found = base_files.find(record.path);
            if (found == base_files.end()) {
                fail("Required base file is missing: " + record.path);
            }
            base_bytes = read_file_bounded(found->second->source, limits.max_file_bytes);
            if (base_bytes.size() != record.base_size ||
                sha256_bytes(base_bytes.data(), base_bytes.size()) != record.base_sha256) {
                fail("Base file changed while applying delta: " + record.path);
            }
        }
        std::vector<std::uint8_t> target_bytes;
        if (op == DeltaOperation::unchanged) {
            target_bytes = std::move(base_bytes);
        } else {
            std::vector<std::uint8_t> payload =
                read_payload(package_path, package.payload_offsets[i], record);
            if (sha256_bytes(payload.data(), payload.size()) != record.payload_sha256) {
                fail("Delta payload changed while applying: " + record.path);
            }
            target_bytes = decompress_payload(
                payload, op == DeltaOperation::replace_delta ? base_bytes : kNoDictionary,
                record.target_size, limits);
        }
        if (target_bytes.size() != record.target_size ||
            sha256_bytes(target_bytes.data(), target_bytes.size()) != record.target_sha256) {
            fail("Reconstructed target file SHA-256 mismatch: " + record.path);
        }
        write_target_file(join_release_path(output, record.path), target_bytes);
        if (progress != nullptr) {
            progress->advance(record.target_size);
        }
    }

    const ReleaseTree output_tree = scan_release_tree(output, limits);
    if (!tree_matches(output_tree, package.target_tree_sha256, package.target_tree_bytes,
                      package.target_file_count)) {
        fail("Exact output tree verification failed");
    }
    const ReleaseTree base_again = scan_release_tree(base_root, limits);
    if (!tree_matches(base_again, package.base_tree_sha256, package.base_tree_bytes,
                      package.base_file_count)) {
        fail("Base tree changed while applying delta package");
    }
    result = package.summary;
}

}  // namespace

std::vector<std::uint8_t> decompress_payload(const std::vector<std::uint8_t>& payload,
                                             const std::vector<std::uint8_t>& dictionary,
                                             std::uint64_t expected, const ReleaseLimits& limits) {
    if (add_overflows(payload.size(), dictionary.size()) ||
        add_overflows(expected, payload.size() + dictionary.size()) ||
        expected + payload.size() + dictionary.size() > limits.max_memory_bytes) {
        fail("Zstandard decompression exceeds configured memory limit");
    }
    if (expected > limits.max_file_bytes || expected > limits.max_memory_bytes) {
        fail("Target file exceeds configured decompression limit");
    }
    std::vector<std::uint8_t> output(static_cast<std::size_t>(expected));
    const std::unique_ptr<ZSTD_DCtx, DecompressionContextFree> context(ZSTD_createDCtx());
    if (!context) {
        fail("Could not allocate Zstandard decompression context");
    }
    const std::size_t result =
        dictionary.empty()
            ? ZSTD_decompressDCtx(context.get(), output.data(), output.size(), payload.data(),
                                  payload.size())
            : ZSTD_decompress_usingDict(context.get(), output.data(), output.size(), payload.data(),
                                        payload.size(), dictionary.data(), dictionary.size());
    if (ZSTD_isError(result)) {
        fail(std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(result));
    }
    if (result != expected) {
        fail("Zstandard output size does not match record");
    }
    return output;
}

void write_target_file(const std::filesystem::path& destination,
                       const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path parent = destination.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
        fail("Could not create target directory: " + path_to_utf8(parent));
    }
    // Anything at all, a dangling link included, blocks the write; so does a
    // status that cannot be read.
    if (std::filesystem::symlink_status(destination, ec).type() !=
        std::filesystem::file_type::not_found) {
        fail("Target file already exists: " + path_to_utf8(destination));
    }
    // Created exclusively and written through the same handle: a link planted
    // at the name after the check above is refused, never followed.
    switch (write_new_file(destination, bytes.data(), bytes.size())) {
        case NewFileResult::written:
            return;
        case NewFileResult::exists:
            fail("Target file already exists: " + path_to_utf8(destination));
        case NewFileResult::create_failed:
            fail("Could not create target file: " + path_to_utf8(destination));
        case NewFileResult::write_failed:
            fail("Could not finish target file: " + path_to_utf8(destination));
    }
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
