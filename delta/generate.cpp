#include "delta/generate.h"

#include <zstd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "delta/file_system.h"
#include "delta/tree/bounded_file.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

bool add_overflows(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b;
}

// Removes the output file on every exit unless the run was committed.
class OutputGuard {
  public:
    explicit OutputGuard(const std::filesystem::path& path) : path_(path) {}
    ~OutputGuard() {
        if (created_ && !committed_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;

    void set_created() { created_ = true; }
    void commit() { committed_ = true; }

  private:
    std::filesystem::path path_;
    bool created_ = false;
    bool committed_ = false;
};

DeltaRecord build_record(const std::string& path, const ReleaseFile* base,
                         const ReleaseFile* target, const GenerateOptions& options,
                         std::vector<std::uint8_t>& payload) {
    const ReleaseLimits& limits = options.limits;
    DeltaRecord record;
    record.path = path;
    if (base != nullptr) {
        record.base_size = base->size;
        record.base_sha256 = base->sha256;
    }
    if (target != nullptr) {
        record.target_size = target->size;
        record.target_sha256 = target->sha256;
    }
    payload.clear();
    static const std::vector<std::uint8_t> kNoDictionary;

    if (base != nullptr && target == nullptr) {
        record.operation = static_cast<std::uint8_t>(DeltaOperation::remove);
    } else if (base != nullptr && base->size == target->size && base->sha256 == target->sha256) {
        record.operation = static_cast<std::uint8_t>(DeltaOperation::unchanged);
    } else if (base != nullptr) {
        const std::vector<std::uint8_t> base_bytes =
            read_file_bounded(base->source, limits.max_file_bytes);
        std::vector<std::uint8_t> target_bytes =
            read_file_bounded(target->source, limits.max_file_bytes);
        if (add_overflows(base_bytes.size(), target_bytes.size()) ||
            base_bytes.size() + target_bytes.size() > limits.max_memory_bytes) {
            fail("Replacement files exceed configured memory limit: " + path);
        }
        if (base_bytes.size() < 8) {
            record.operation = static_cast<std::uint8_t>(DeltaOperation::replace_full);
            payload = compress_payload(target_bytes, kNoDictionary, options.level, limits);
        } else {
            std::vector<std::uint8_t> with_dictionary =
                compress_payload(target_bytes, base_bytes, options.level, limits);
            // The plain frame wins unless the dictionary one is at least
            // min_savings shorter, so it is wanted only while it is shorter
            // than that; a plain frame that cannot get there is not finished.
            const std::uint64_t needed =
                add_overflows(with_dictionary.size(), options.min_savings)
                    ? std::numeric_limits<std::uint64_t>::max()
                    : with_dictionary.size() + options.min_savings;
            std::optional<std::vector<std::uint8_t>> full =
                compress_payload_below(target_bytes, options.level, limits, needed);
            if (full) {
                record.operation = static_cast<std::uint8_t>(DeltaOperation::replace_full);
                payload = std::move(*full);
            } else {
                record.operation = static_cast<std::uint8_t>(DeltaOperation::replace_delta);
                payload = std::move(with_dictionary);
            }
        }
    } else {
        record.operation = static_cast<std::uint8_t>(DeltaOperation::add);
        const std::vector<std::uint8_t> target_bytes =
            read_file_bounded(target->source, limits.max_file_bytes);
        payload = compress_payload(target_bytes, kNoDictionary, options.level, limits);
    }

    if (!payload.empty()) {
        record.payload_size = payload.size();
        record.payload_sha256 = sha256_bytes(payload.data(), payload.size());
    }
    check_record_consistency(record);
    return record;
}

DeltaSummary generate(const std::filesystem::path& base_root,
                      const std::filesystem::path& target_root, const std::filesystem::path& output,
                      const GenerateOptions& options, OutputGuard& guard, Progress* progress) {
    const ReleaseLimits& limits = options.limits;
    if (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel()) {
        fail("Zstandard compression level is outside the supported range");
    }
    // symlink_status: a dangling link at the output name also counts as taken.
    // Throws when the status cannot be determined.
    if (std::filesystem::exists(std::filesystem::symlink_status(output))) {
        fail("Delta output file already exists");
    }
    if (paths_overlap(base_root, target_root)) {
        fail("Base and target trees must be separate");
    }
    if (paths_overlap(base_root, output) || paths_overlap(target_root, output)) {
        fail("Delta output file must be outside base and target trees");
    }
    check_output_ancestors(std::filesystem::absolute(output).parent_path());

    if (!create_new_file(output)) {
        fail("Could not exclusively create delta output file");
    }
    guard.set_created();

    const ReleaseTree base_tree = scan_release_tree(base_root, limits);
    const ReleaseTree target_tree = scan_release_tree(target_root, limits);

    std::map<std::string, const ReleaseFile*> base_files;
    std::map<std::string, const ReleaseFile*> target_files;
    std::set<std::string> all_paths;  // std::string compares as unsigned bytes
    for (const ReleaseFile& file : base_tree.files) {
        base_files.emplace(file.path, &file);
        all_paths.insert(file.path);
    }
    for (const ReleaseFile& file : target_tree.files) {
        target_files.emplace(file.path, &file);
        all_paths.insert(file.path);
    }
    if (all_paths.size() > limits.max_operation_count ||
        all_paths.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail("Delta operation count exceeds configured limit");
    }

    DeltaHeader header;
    header.base_tree_sha256 = base_tree.digest;
    header.base_tree_bytes = base_tree.total_bytes;
    header.target_tree_sha256 = target_tree.digest;
    header.target_tree_bytes = target_tree.total_bytes;
    header.operation_count = static_cast<std::uint32_t>(all_paths.size());
    header.base_file_count = static_cast<std::uint32_t>(base_tree.files.size());
    header.target_file_count = static_cast<std::uint32_t>(target_tree.files.size());
    header.body_bytes = 0;

    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) {
        fail("Could not create delta output file");
    }
    write_delta_header(out, header);

    if (progress != nullptr) {
        progress->begin(all_paths.size());
    }
    std::vector<std::uint8_t> payload;
    for (const std::string& path : all_paths) {
        const auto base_it = base_files.find(path);
        const auto target_it = target_files.find(path);
        const DeltaRecord record = build_record(
            path, base_it == base_files.end() ? nullptr : base_it->second,
            target_it == target_files.end() ? nullptr : target_it->second, options, payload);
        write_delta_record(out, record, payload);
        payload.clear();
        payload.shrink_to_fit();
        if (progress != nullptr) {
            progress->advance(std::max(record.base_size, record.target_size));
        }
    }

    const std::streamoff position = out ? static_cast<std::streamoff>(out.tellp()) : -1;
    if (position < static_cast<std::streamoff>(kDeltaHeaderSize)) {
        fail("Could not determine delta output size");
    }
    const auto length = static_cast<std::uint64_t>(position);
    header.body_bytes = length - kDeltaHeaderSize;
    if (length > limits.max_package_bytes) {
        fail("Generated delta package exceeds configured size limit");
    }
    out.seekp(0);
    if (!out) {
        fail("Could not finish delta output file");
    }
    try {
        write_delta_header(out, header);
    } catch (const std::runtime_error&) {
        fail("Could not finish delta output file");
    }
    out.flush();
    if (!out) {
        fail("Could not finish delta output file");
    }
    out.close();
    if (out.fail()) {
        fail("Could not finish delta output file");
    }

    const ReleaseTree base_again = scan_release_tree(base_root, limits);
    const ReleaseTree target_again = scan_release_tree(target_root, limits);
    if (base_again.digest != base_tree.digest || target_again.digest != target_tree.digest) {
        fail("Base or target tree changed while generating delta package");
    }

    DeltaSummary verified;
    std::string reason;
    if (!try_read_delta_summary(output, limits, verified, reason)) {
        fail("Generated delta package failed verification: " + reason);
    }
    return verified;
}

}  // namespace

bool generate_delta(const std::filesystem::path& base, const std::filesystem::path& target,
                    const std::filesystem::path& output, const GenerateOptions& options,
                    DeltaSummary* summary, std::string& error, Progress* progress) {
    OutputGuard guard(output);
    try {
        DeltaSummary result = generate(base, target, output, options, guard, progress);
        guard.commit();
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
