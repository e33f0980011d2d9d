/*
 * Builds a delta package by comparing two release trees path by path. generate checks the paths
 * and level, creates the output exclusively and hands it to write_package, which scans both trees,
 * merges their sorted lists and has build_record turn each path into a record and perhaps a
 * payload. Those bytes flow through PackageStreamBuffer into the one open handle. The header goes
 * out first with a zero body length and is rewritten once the size is known; after that both trees
 * are scanned again and the package is read back. Helpers throw on failure, generate removes what
 * it created, and generate_delta turns the exception into a message.
 */
#include "delta/generate.h"

#include <zstd.h>

#include <algorithm>
#include <optional>
#include <limits>
#include <memory>
#include <set>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <streambuf>

#include "delta/apply.h"
#include "delta/compress.h"
#include "delta/file_system.h"
#include "delta/tree/bounded_file.h"
#include "delta/tree/file_system.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

// The checks below end here; the message travels unchanged through generate's cleanup and becomes
// the caller's error string in generate_delta.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Subtracts instead of adding, so the test itself cannot wrap. With b = 64 the largest a that
// still fits is max - 64; a = max - 63 gives true.
bool add_overflows(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b;
}

// The payload must decode, the way apply decodes it, to exactly the file that
// was scanned; otherwise the package is not written.
void check_decodes(const std::vector<std::uint8_t>& payload,
                   const std::vector<std::uint8_t>& dictionary, const ReleaseFile& target,
                   const ReleaseLimits& limits) {
    Sha256Digest decoded{};
    try {
        // The same dictionary the payload was compressed with has to be passed here: empty for a
        // full payload, the base file's bytes for a delta one.
        decoded = decompressed_sha256(payload, dictionary, target.size, limits);
    } catch (const std::runtime_error& e) {
        fail("Generated payload does not decode: " + target.path.str() + ": " + e.what());
    }
    // Compared with the digest from the scan, not with one of the bytes just read, so a wrong read
    // of the target is caught here as well.
    if (decoded != target.sha256) {
        fail("Generated payload does not decode to the scanned file: " + target.path.str());
    }
}

// Appends everything streamed into it to the new package file: small writes
// through a 64 KiB buffer, payloads directly.
class PackageStreamBuffer final : public std::streambuf {
  public:
    // The put area spans the whole vector. The vector is never resized afterwards, so the pointers
    // given to setp stay valid.
    explicit PackageStreamBuffer(NewPackageFile& file) : file_(file), buffer_(65536) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

  protected:
    int sync() override { return drain() ? 0 : -1; }
    // Called when the put area is full. The pending bytes go out first, which makes room for c.
    // With eof there is no character to store and the call is just a flush; not_eof then returns
    // some other value, because returning eof would report failure.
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
    // A write that fits in the free part of the buffer is copied there. A larger one first drains
    // what is pending, to keep the byte order, and then goes straight to the file. With 65,000
    // bytes pending, 536 are free, so a 1,000-byte write drains the 65,000 and lands directly
    // behind them. Returning 0 makes the ostream set its bad bit.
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
    // Writes the pending bytes at offset_ and empties the put area. The offset moves only after a
    // successful write, so after a failure the bytes are still pending at the same position. With
    // nothing pending it succeeds without touching the file.
    bool drain() {
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        if (size != 0 && !file_.write_at(offset_, pbase(), size)) {
            return false;
        }
        offset_ += size;
        setp(buffer_.data(), buffer_.data() + buffer_.size());
        return true;
    }

    // Not owned: the package file has to outlive this buffer, and no destructor here drains what
    // is still pending.
    NewPackageFile& file_;
    std::vector<char> buffer_;
    // File position of the first pending byte, which equals the number of bytes already handed to
    // the file.
    std::uint64_t offset_ = 0;
};

// A tree's root, reached from the volume's root, held open for the whole
// run: both scans and every read of its files start from it.
struct HeldTree {
    HeldTree(const std::filesystem::path& root_path)
        : path(root_path), dir(open_release_root(root_path)) {}
    ReleaseTree scan(const ReleaseLimits& limits) const {
        return scan_release_tree(dir, path, limits);
    }

    std::filesystem::path path;
    tree_fs::TreeDir dir;
};

// Decides how one path is stored and fills payload to match. At least one of base and target must
// be non-null; null means the path is absent from that tree. The payload is an output buffer owned
// by the caller, and it stays empty for removed and unchanged files.
DeltaRecord build_record(const ReleasePath& path, const ReleaseFile* base,
                         const ReleaseFile* target, const GenerateOptions& options,
                         TreeFileReader& base_reader, TreeFileReader& target_reader,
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
    // Empty also serves as the mark for "no candidate chosen yet", which the replace branch tests
    // further down.
    payload.clear();
    static const std::vector<std::uint8_t> kNoDictionary;

    // This case has to come first: once it is ruled out, a non-null base implies a non-null
    // target, and the next conditions dereference both.
    if (base != nullptr && target == nullptr) {
        record.operation = static_cast<std::uint8_t>(DeltaOperation::remove);
    } else if (base != nullptr && base->size == target->size && base->sha256 == target->sha256) {
        // Decided from the sizes and digests of the scan alone; neither file is read again here.
        record.operation = static_cast<std::uint8_t>(DeltaOperation::unchanged);
    } else if (base != nullptr) {
        std::vector<std::uint8_t> target_bytes = target_reader.read(*target, limits.max_file_bytes);
        // Provisional: it changes to replace_delta only if the dictionary payload wins.
        record.operation = static_cast<std::uint8_t>(DeltaOperation::replace_full);
        // A pair too large to hold both files, or whose dictionary compression
        // would pass the limit, is stored without the dictionary.
        if (base->size >= 8 && !add_overflows(base->size, target_bytes.size()) &&
            base->size + target_bytes.size() <= limits.max_memory_bytes) {
            const std::vector<std::uint8_t> base_bytes =
                base_reader.read(*base, limits.max_file_bytes);
            // The payload is checked against this copy below; it must be the
            // base file that apply will check against the record.
            if (base_bytes.size() != base->size ||
                sha256_bytes(base_bytes.data(), base_bytes.size()) != base->sha256) {
                fail("Base or target tree changed while generating delta package");
            }
            std::vector<std::uint8_t> with_dictionary;
            try {
                // Only running out of the memory budget is tolerated. Any other exception leaves
                // build_record and ends the run.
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
                // The min keeps the unsigned subtraction from wrapping: a candidate as large as
                // the whole limit leaves 0, not a huge number.
                remaining.max_memory_bytes -=
                    std::min<std::uint64_t>(with_dictionary.size(), remaining.max_memory_bytes);
                std::optional<std::vector<std::uint8_t>> full;
                try {
                    // With a dictionary frame of 1,000 bytes and min_savings of 64, needed is
                    // 1,064: a plain frame of 1,063 bytes is taken, while at 1,064 the dictionary
                    // saves exactly 64 and is kept.
                    full = compress_payload_below(target_bytes, options.level, remaining, needed);
                } catch (const CompressionMemoryError&) {
                    full.reset();
                }
                // Given back before the check decodes a second copy of it
                // (assigning {} would keep the capacity).
                target_bytes = std::vector<std::uint8_t>();
                if (full) {
                    // The operation is still replace_full from above. The check has to run before
                    // the move, which empties the candidate.
                    check_decodes(*full, kNoDictionary, *target, limits);
                    payload = std::move(*full);
                } else {
                    check_decodes(with_dictionary, base_bytes, *target, limits);
                    record.operation = static_cast<std::uint8_t>(DeltaOperation::replace_delta);
                    payload = std::move(with_dictionary);
                }
            }
        }
        // Reached with an empty payload when the base has fewer than 8 bytes, the pair exceeds the
        // memory limit or dictionary compression ran out of budget. In these cases target_bytes
        // has not been released yet. A Zstandard frame is never empty, even for an empty file, so
        // a chosen payload cannot be mistaken for none.
        if (payload.empty()) {
            // There is no further fallback, so a memory error here is not caught and fails the
            // whole package.
            std::vector<std::uint8_t> full =
                compress_payload(target_bytes, kNoDictionary, options.level, limits);
            target_bytes = std::vector<std::uint8_t>();
            check_decodes(full, kNoDictionary, *target, limits);
            payload = std::move(full);
        }
    } else {
        // The base is null here, so by the precondition the target is not.
        record.operation = static_cast<std::uint8_t>(DeltaOperation::add);
        std::vector<std::uint8_t> target_bytes = target_reader.read(*target, limits.max_file_bytes);
        payload = compress_payload(target_bytes, kNoDictionary, options.level, limits);
        target_bytes = std::vector<std::uint8_t>();
        check_decodes(payload, kNoDictionary, *target, limits);
    }

    if (!payload.empty()) {
        record.payload_size = payload.size();
        record.payload_sha256 = sha256_bytes(payload.data(), payload.size());
    }
    check_record_consistency(record);
    return record;
}

DeltaSummary write_package(const std::filesystem::path& base_root,
                           const std::filesystem::path& target_root, NewPackageFile& package_file,
                           const GenerateOptions& options, Progress* progress);

// Validates everything that can be judged from options and paths, then creates the output and runs
// write_package. The checks come before creation so that a refusal leaves the disk as it was.
DeltaSummary generate(const std::filesystem::path& base_root,
                      const std::filesystem::path& target_root, const std::filesystem::path& output,
                      const GenerateOptions& options, Progress* progress) {
    if (options.level < ZSTD_minCLevel() || options.level > ZSTD_maxCLevel()) {
        fail("Zstandard compression level is outside the supported range");
    }
    // Runs before any path is opened or compared, so the overlap checks see paths without '.' or
    // '..' elements.
    for (const std::filesystem::path* path : {&output, &base_root, &target_root}) {
        check_plain_path(*path);
    }
    // The package's parent is reached from the volume's root and held before
    // anything else; the package is created in it.
    tree_fs::HeldParent output_parent(output);
    // Gives the common case a clear message. It does not reserve the name; a file that appears
    // after this point is met by the exclusive creation below.
    if (output_parent.name_is_taken()) {
        fail("Delta output file already exists");
    }
    if (paths_overlap(base_root, target_root)) {
        fail("Base and target trees must be separate");
    }
    if (paths_overlap(base_root, output) || paths_overlap(target_root, output)) {
        fail("Delta output file must be outside base and target trees");
    }
    check_output_ancestors(output_parent.parent_path);

    // Everything is written and verified through this one handle.
    before_output_is_created();
    // The held directory is moved into the new file, so output_parent.dir must not be used
    // afterwards. A parent without a directory yields null and ends in the same error as a failed
    // creation.
    const std::unique_ptr<NewPackageFile> file =
        output_parent.dir
            ? NewPackageFile::create(std::move(*output_parent.dir), output_parent.name)
            : nullptr;
    if (!file) {
        fail("Could not exclusively create delta output file");
    }
    try {
        return write_package(base_root, target_root, *file, options, progress);
    } catch (...) {
        // Only a file this call created gets here; a package that already existed was refused
        // earlier and is left alone.
        file->remove();
        throw;
    }
}

// Expects a newly created, empty package file, since writing starts at offset 0. It throws on
// failure and leaves removal to generate.
DeltaSummary write_package(const std::filesystem::path& base_root,
                           const std::filesystem::path& target_root, NewPackageFile& package_file,
                           const GenerateOptions& options, Progress* progress) {
    const ReleaseLimits& limits = options.limits;
    NewPackageFile* const file = &package_file;
    // Declared before the readers, which are built from these directory handles, so the handles
    // are destroyed after them.
    const HeldTree base_held(base_root);
    const HeldTree target_held(target_root);
    TreeFileReader base_reader(base_held.dir, base_root);
    TreeFileReader target_reader(target_held.dir, target_root);
    ReleaseTree base_tree = base_held.scan(limits);
    ReleaseTree target_tree = target_held.scan(limits);

    // Both file lists are in path order (std::string compares as unsigned
    // bytes); walked side by side they give every path of either tree once,
    // in that order, with no copy of a path.
    const std::vector<ReleaseFile>& base_list = base_tree.files;
    const std::vector<ReleaseFile>& target_list = target_tree.files;
    // The paths are counted in a pass of their own because the header, which carries the count, is
    // written before the first record.
    std::uint64_t operation_count = 0;
    std::uint64_t work_bytes = 0;  // what the progress line counts: the larger side of each path
    for (std::size_t b = 0, t = 0; b < base_list.size() || t < target_list.size();
         ++operation_count) {
        // With equal paths both flags are true and both indexes advance. Base {a, c} and target
        // {b, c} give a from the base, b from the target, then c from both: three operations.
        // Testing for an exhausted list first keeps the indexing in range.
        const bool take_base = t == target_list.size() ||
                               (b < base_list.size() && base_list[b].path <= target_list[t].path);
        const bool take_target =
            b == base_list.size() ||
            (t < target_list.size() && target_list[t].path <= base_list[b].path);
        work_bytes += std::max<std::uint64_t>(take_base ? base_list[b].size : 0,
                                              take_target ? target_list[t].size : 0);
        b += take_base ? 1 : 0;
        t += take_target ? 1 : 0;
    }
    // The second bound lets the count fit the header's 32-bit field whatever limit is configured.
    if (operation_count > limits.max_operation_count ||
        operation_count > std::numeric_limits<std::uint32_t>::max()) {
        fail("Delta operation count exceeds configured limit");
    }

    DeltaHeader header;
    header.base_tree_sha256 = base_tree.digest;
    header.base_tree_bytes = base_tree.total_bytes;
    header.target_tree_sha256 = target_tree.digest;
    header.target_tree_bytes = target_tree.total_bytes;
    header.operation_count = static_cast<std::uint32_t>(operation_count);
    // Neither list can be longer than the operation count checked above, so these casts cannot
    // truncate.
    header.base_file_count = static_cast<std::uint32_t>(base_tree.files.size());
    header.target_file_count = static_cast<std::uint32_t>(target_tree.files.size());
    header.body_bytes = 0;

    PackageStreamBuffer buffer(*file);
    std::ostream out(&buffer);
    write_delta_header(out, header);

    if (progress != nullptr) {
        progress->begin(operation_count, work_bytes);
    }
    std::vector<std::uint8_t> payload;
    // Has to make the same choices as the counting loop, or the number of records would differ
    // from the count already in the header.
    for (std::size_t b = 0, t = 0; b < base_list.size() || t < target_list.size();) {
        const bool take_base = t == target_list.size() ||
                               (b < base_list.size() && base_list[b].path <= target_list[t].path);
        const bool take_target =
            b == base_list.size() ||
            (t < target_list.size() && target_list[t].path <= base_list[b].path);
        const ReleaseFile* base = take_base ? &base_list[b++] : nullptr;
        const ReleaseFile* target = take_target ? &target_list[t++] : nullptr;
        const DeltaRecord record =
            build_record(base != nullptr ? base->path : target->path, base, target, options,
                         base_reader, target_reader, payload);
        write_delta_record(out, record, payload);
        // clear alone would keep the capacity, and the memory would stay taken while the next pair
        // of files is compressed.
        payload.clear();
        payload.shrink_to_fit();
        if (progress != nullptr) {
            progress->advance(std::max(record.base_size, record.target_size));
        }
    }
    // Up to 64 KiB may still sit in the buffer, and destroying the ostream would not write it. A
    // write error in the loop is not tested there, but the stream state keeps it until the check
    // below.
    out.flush();
    if (!out) {
        fail("Could not finish delta output file");
    }
    // Only the trees' digests are needed from here on.
    std::vector<ReleaseFile>().swap(base_tree.files);
    std::vector<ReleaseFile>().swap(target_tree.files);
    std::set<std::string>().swap(base_tree.directories);
    std::set<std::string>().swap(target_tree.directories);

    // Has to follow the flush. The comparison with the header size also keeps the subtraction
    // below from wrapping.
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
    // Overwrites the provisional header in place, past the stream, whose position is now at the
    // end of the package.
    if (!file->write_at(0, header_bytes.data(), header_bytes.size())) {
        fail("Could not finish delta output file");
    }

    // Scanned again one at a time; only the digest of each is kept.
    if (base_held.scan(limits).digest != base_tree.digest ||
        target_held.scan(limits).digest != target_tree.digest) {
        // Files recorded as unchanged or removed are not read while records are built, so a change
        // to one of them shows up only in this comparison.
        fail("Base or target tree changed while generating delta package");
    }

    DeltaSummary verified;
    try {
        // Reads back what is on disk through the same handle, and the summary returned comes from
        // this reading, not from the records built above.
        verified = read_delta_package(*file, limits).summary;
    } catch (const std::exception& e) {
        fail(std::string("Generated delta package failed verification: ") + e.what());
    }
    // A failed close counts as a failed run: the exception makes generate remove the package
    // although it passed verification.
    if (!file->close()) {
        fail("Could not finish delta output file");
    }
    return verified;
}

}  // namespace

bool generate_delta(const std::filesystem::path& base, const std::filesystem::path& target,
                    const std::filesystem::path& output, const GenerateOptions& options,
                    DeltaSummary* summary, std::string& error, Progress* progress) {
    try {
        // Held in a local first, so a failed run leaves the caller's summary as it was.
        DeltaSummary result = generate(base, target, output, options, progress);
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
