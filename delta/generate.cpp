#include "delta/generate.h"

#include <zstd.h>

#include <algorithm>
#include <optional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "delta/apply.h"
#include "delta/compress.h"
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

// The payload must decode, the way apply decodes it, to exactly the file that
// was scanned; otherwise the package is not written.
void check_decodes(const std::vector<std::uint8_t>& payload,
                   const std::vector<std::uint8_t>& dictionary, const ReleaseFile& target,
                   const ReleaseLimits& limits) {
    Sha256Digest decoded{};
    try {
        decoded = decompressed_sha256(payload, dictionary, target.size, limits);
    } catch (const std::runtime_error& e) {
        fail("Generated payload does not decode: " + target.path + ": " + e.what());
    }
    if (decoded != target.sha256) {
        fail("Generated payload does not decode to the scanned file: " + target.path);
    }
}

// Appends everything streamed into it to the new package file: small writes
// through a 64 KiB buffer, payloads directly.
class PackageStreamBuffer final : public std::streambuf {
  public:
    explicit PackageStreamBuffer(NewPackageFile& file) : file_(file), buffer_(65536) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

  protected:
    int sync() override { return drain() ? 0 : -1; }
    int_type overflow(int_type c) override {
        if (!drain()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize size) override {
        if (size <= epptr() - pptr()) {
            return std::streambuf::xsputn(data, size);
        }
        if (!drain() || !file_.write_at(offset_, data, static_cast<std::size_t>(size))) {
            return 0;
        }
        offset_ += static_cast<std::uint64_t>(size);
        return size;
    }

  private:
    bool drain() {
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        if (size != 0 && !file_.write_at(offset_, pbase(), size)) {
            return false;
        }
        offset_ += size;
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return true;
    }

    NewPackageFile& file_;
    std::vector<char> buffer_;
    std::uint64_t offset_ = 0;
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
        std::vector<std::uint8_t> target_bytes =
            read_file_bounded(target->source, limits.max_file_bytes);
        record.operation = static_cast<std::uint8_t>(DeltaOperation::replace_full);
        // A pair too large to hold both files, or whose dictionary compression
        // would pass the limit, is stored without the dictionary.
        if (base->size >= 8 && !add_overflows(base->size, target_bytes.size()) &&
            base->size + target_bytes.size() <= limits.max_memory_bytes) {
            const std::vector<std::uint8_t> base_bytes =
                read_file_bounded(base->source, limits.max_file_bytes);
            // The payload is checked against this copy below; it must be the
            // base file that apply will check against the record.
            if (base_bytes.size() != base->size ||
                sha256_bytes(base_bytes.data(), base_bytes.size()) != base->sha256) {
                fail("Base or target tree changed while generating delta package");
            }
            std::vector<std::uint8_t> with_dictionary;
            try {
                with_dictionary = compress_payload(target_bytes, base_bytes, options.level, limits);
            } catch (const CompressionMemoryError&) {
                with_dictionary.clear();
            }
            if (!with_dictionary.empty()) {
                // The plain frame wins unless the dictionary one is at least
                // min_savings shorter, so it is wanted only while it is shorter
                // than that; a plain frame that cannot get there is not
                // finished. The dictionary candidate stays held meanwhile and
                // counts against the limit; where the plain one cannot be made
                // beside it, the dictionary one is kept.
                const std::uint64_t needed =
                    add_overflows(with_dictionary.size(), options.min_savings)
                        ? std::numeric_limits<std::uint64_t>::max()
                        : with_dictionary.size() + options.min_savings;
                ReleaseLimits remaining = limits;
                remaining.max_memory_bytes -=
                    std::min<std::uint64_t>(with_dictionary.size(), remaining.max_memory_bytes);
                std::optional<std::vector<std::uint8_t>> full;
                try {
                    full = compress_payload_below(target_bytes, options.level, remaining, needed);
                } catch (const CompressionMemoryError&) {
                    full.reset();
                }
                target_bytes = {};
                if (full) {
                    check_decodes(*full, kNoDictionary, *target, limits);
                    payload = std::move(*full);
                } else {
                    check_decodes(with_dictionary, base_bytes, *target, limits);
                    record.operation = static_cast<std::uint8_t>(DeltaOperation::replace_delta);
                    payload = std::move(with_dictionary);
                }
            }
        }
        if (payload.empty()) {
            std::vector<std::uint8_t> full =
                compress_payload(target_bytes, kNoDictionary, options.level, limits);
            target_bytes = {};
            check_decodes(full, kNoDictionary, *target, limits);
            payload = std::move(full);
        }
    } else {
        record.operation = static_cast<std::uint8_t>(DeltaOperation::add);
        std::vector<std::uint8_t> target_bytes =
            read_file_bounded(target->source, limits.max_file_bytes);
        payload = compress_payload(target_bytes, kNoDictionary, options.level, limits);
        target_bytes = {};
        check_decodes(payload, kNoDictionary, *target, limits);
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

    // Everything is written and verified through this one handle.
    const std::unique_ptr<NewPackageFile> file = NewPackageFile::create(output);
    if (!file) {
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

    PackageStreamBuffer buffer(*file);
    std::ostream out(&buffer);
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
    out.flush();
    if (!out) {
        fail("Could not finish delta output file");
    }

    const std::uint64_t length = file->size();
    if (length < kDeltaHeaderSize) {
        fail("Could not determine delta output size");
    }
    header.body_bytes = length - kDeltaHeaderSize;
    if (length > limits.max_package_bytes) {
        fail("Generated delta package exceeds configured size limit");
    }
    std::ostringstream final_header;
    write_delta_header(final_header, header);
    const std::string header_bytes = final_header.str();
    if (!file->write_at(0, header_bytes.data(), header_bytes.size())) {
        fail("Could not finish delta output file");
    }

    const ReleaseTree base_again = scan_release_tree(base_root, limits);
    const ReleaseTree target_again = scan_release_tree(target_root, limits);
    if (base_again.digest != base_tree.digest || target_again.digest != target_tree.digest) {
        fail("Base or target tree changed while generating delta package");
    }

    DeltaSummary verified;
    try {
        verified = read_delta_package(*file, limits).summary;
    } catch (const std::exception& e) {
        fail(std::string("Generated delta package failed verification: ") + e.what());
    }
    if (!file->close()) {
        fail("Could not finish delta output file");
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
