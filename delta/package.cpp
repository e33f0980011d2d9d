#include "delta/package.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "delta/package_file.h"
#include "delta/payload_frame.h"
#include "delta/tree/bounded_file.h"
#include "delta/tree/tree_directories.h"

namespace kestrovan::delta {
namespace {

constexpr std::size_t kChunkBytes = 65536;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Sequential reading of a package, whatever holds its bytes.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Exactly `size` bytes or "Delta package is truncated".
    virtual void read_exact(void* data, std::size_t size) = 0;
};

class StreamReader final : public ByteReader {
  public:
    explicit StreamReader(std::istream& in) : in_(in) {}
    void read_exact(void* data, std::size_t size) override {
        if (size == 0) {
            return;
        }
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(size));
        if (!in_ || static_cast<std::size_t>(in_.gcount()) != size) {
            fail("Delta package is truncated");
        }
    }

  private:
    std::istream& in_;
};

// Reads a source from its start in 64 KiB chunks and hashes every byte it
// hands out, so the digest covers exactly the bytes that were parsed.
class HashingReader final : public ByteReader {
  public:
    explicit HashingReader(PackageSource& source) : source_(source), buffer_(kChunkBytes) {}

    void read_exact(void* data, std::size_t size) override {
        auto* out = static_cast<std::uint8_t*>(data);
        while (size > 0) {
            if (position_ == filled_) {
                refill();
            }
            const std::size_t n = std::min(size, filled_ - position_);
            std::memcpy(out, buffer_.data() + position_, n);
            digest_.update(buffer_.data() + position_, n);
            position_ += n;
            consumed_ += n;
            out += n;
            size -= n;
        }
    }

    std::uint64_t consumed() const { return consumed_; }
    Sha256Digest finish() { return digest_.finish(); }

  private:
    void refill() {
        const std::size_t n = source_.read_at(consumed_, buffer_.data(), buffer_.size());
        if (n == 0) {
            fail("Delta package is truncated");
        }
        position_ = 0;
        filled_ = n;
    }

    PackageSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t position_ = 0;
    std::size_t filled_ = 0;
    std::uint64_t consumed_ = 0;
    Sha256Stream digest_;
};

std::uint8_t read_u8(ByteReader& in) {
    std::uint8_t value = 0;
    in.read_exact(&value, 1);
    return value;
}

std::uint64_t read_be(ByteReader& in, int width) {
    std::uint8_t bytes[8] = {};
    in.read_exact(bytes, static_cast<std::size_t>(width));
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

std::uint32_t read_u32(ByteReader& in) {
    return static_cast<std::uint32_t>(read_be(in, 4));
}
std::uint64_t read_u64(ByteReader& in) {
    return read_be(in, 8);
}

Sha256Digest read_digest(ByteReader& in) {
    Sha256Digest digest{};
    in.read_exact(digest.data(), digest.size());
    return digest;
}

// SHA-256 of the source's first `size` bytes, read again from the start;
// false when the source no longer holds exactly that many.
bool rehash_source(PackageSource& source, std::uint64_t size, Sha256Digest& digest) {
    Sha256Stream stream;
    std::vector<std::uint8_t> chunk(kChunkBytes);
    std::uint64_t offset = 0;
    while (offset < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, chunk.size()));
        const std::size_t n = source.read_at(offset, chunk.data(), want);
        if (n == 0) {
            return false;
        }
        stream.update(chunk.data(), n);
        offset += n;
    }
    std::uint8_t extra = 0;
    if (source.read_at(size, &extra, 1) != 0) {
        return false;
    }
    digest = stream.finish();
    return true;
}

void write_bytes(std::ostream& out, const void* data, std::size_t size) {
    if (size != 0) {
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    if (!out) {
        fail("Could not write delta package");
    }
}

void write_be(std::ostream& out, std::uint64_t value, int width) {
    std::uint8_t bytes[8] = {};
    for (int i = width - 1; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    write_bytes(out, bytes, static_cast<std::size_t>(width));
}

bool all_zero(const Sha256Digest& digest) {
    return std::all_of(digest.begin(), digest.end(), [](std::uint8_t b) { return b == 0; });
}

// Unsigned byte order, a proper prefix first.
bool path_less(const std::string& a, const std::string& b) {
    const std::size_t common = std::min(a.size(), b.size());
    const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
    return order < 0 || (order == 0 && a.size() < b.size());
}

bool add_overflows(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b;
}

// A spelling in two parts, a1 + a2, as case aliases are compared.
struct Spelt {
    std::string_view first;
    std::string_view second;
};

Spelt spelt(std::string_view text) {
    return Spelt{text, {}};
}
Spelt spelt(const Spelt& text) {
    return text;
}

// Orders spellings with ASCII letters in lower case, so that the case aliases
// of a spelling are found by an ordered lookup: the cost of a set of n paths is
// n log n comparisons whatever the paths are.
struct CaseFoldedLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        const Spelt x = spelt(a);
        const Spelt y = spelt(b);
        return compare_case_folded(x.first, x.second, y.first, y.second) < 0;
    }
};

// No file of one side may also be a directory of it ("a" and "a/b"), and no
// directory may be spelt in two letter cases ("A/x" and "a/y"): such a tree
// cannot exist on disk, and applying it would stop halfway. `paths` are one
// side's paths in record order, which is path order: the files below one
// directory stand together, so each directory is met once, where its run
// begins, and the work per path is its length, whatever its depth. Each
// directory is held as its spelling (a view into the path that first spells
// it) with the index of that path; the reader has bounded the number of
// directories by the entry limit before this runs.
void check_forms_tree(const std::vector<const ReleasePath*>& paths) {
    std::map<std::string_view, std::size_t, CaseFoldedLess> directories;
    std::string_view previous;  // the directory part of the previous path, with its '/'
    for (std::size_t index = 0; index < paths.size(); ++index) {
        const std::string_view directory = paths[index]->directory();
        for (std::size_t slash = directory.find('/', shared_directory_length(previous, directory));
             slash != std::string_view::npos; slash = directory.find('/', slash + 1)) {
            // A directory first met here: another spelling of it met before
            // is an alias, named as this later path spells it.
            const std::string_view name = directory.substr(0, slash);
            const auto [known, inserted] = directories.emplace(name, index);
            if (!inserted && known->first != name) {
                fail("Case-insensitive path alias rejected: " + std::string(name));
            }
        }
        previous = directory;
    }
    // A file that is also a directory ("a" and "a/b"), in any letter case,
    // named by the first path below that directory.
    for (const ReleasePath* path : paths) {
        const auto known = directories.find(Spelt{path->directory(), path->name()});
        if (known != directories.end()) {
            fail("Delta package paths do not form a tree: " + paths[known->second]->str());
        }
    }
}

// Orders the indices of records read (and the path of one being read) by
// case-folded path.
struct RecordLess {
    using is_transparent = void;
    const std::vector<DeltaRecord>* records;

    Spelt spell(std::size_t index) const {
        const ReleasePath& path = (*records)[index].path;
        return Spelt{path.directory(), path.name()};
    }
    static Spelt spell(std::string_view text) { return spelt(text); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        return CaseFoldedLess()(spell(a), spell(b));
    }
};

// Files and directories of one side of the package, counted as the records
// are read: a directory is counted where the first path below it is met.
class SideEntries {
  public:
    void add(std::string_view directory, const ReleaseLimits& limits) {
        std::size_t count = 1;
        for (std::size_t slash = directory.find('/', shared_directory_length(previous_, directory));
             slash != std::string_view::npos; slash = directory.find('/', slash + 1)) {
            ++count;
        }
        entries_ += count;
        if (entries_ > limits.max_entry_count) {
            fail("Delta package tree exceeds configured entry-count limit");
        }
        previous_ = directory;
    }

  private:
    std::string_view previous_;  // held by the previous record of this side
    std::uint64_t entries_ = 0;
};

}  // namespace

const char* delta_operation_name(std::uint8_t operation) {
    switch (operation) {
        case 0:
            return "unchanged";
        case 1:
            return "add";
        case 2:
            return "delete";
        case 3:
            return "replace-full";
        case 4:
            return "replace-delta";
        default:
            return "unknown";
    }
}

void write_delta_header(std::ostream& out, const DeltaHeader& header) {
    write_bytes(out, kDeltaMagic.data(), kDeltaMagic.size());
    write_be(out, kDeltaVersion, 4);
    write_be(out, kDeltaHeaderSize, 4);
    write_bytes(out, header.base_tree_sha256.data(), header.base_tree_sha256.size());
    write_bytes(out, header.target_tree_sha256.data(), header.target_tree_sha256.size());
    write_be(out, header.base_tree_bytes, 8);
    write_be(out, header.target_tree_bytes, 8);
    write_be(out, header.operation_count, 4);
    write_be(out, header.base_file_count, 4);
    write_be(out, header.target_file_count, 4);
    write_be(out, 0, 4);
    write_be(out, header.body_bytes, 8);
}

void write_delta_record(std::ostream& out, const DeltaRecord& record,
                        const std::vector<std::uint8_t>& payload) {
    if (record.path.size() > std::numeric_limits<std::uint32_t>::max()) {
        fail("Could not write delta package");
    }
    write_be(out, record.operation, 1);
    write_be(out, 0, 1);
    write_be(out, 0, 2);
    write_be(out, record.path.size(), 4);
    write_be(out, record.base_size, 8);
    write_be(out, record.target_size, 8);
    write_be(out, record.payload_size, 8);
    write_bytes(out, record.base_sha256.data(), record.base_sha256.size());
    write_bytes(out, record.target_sha256.data(), record.target_sha256.size());
    write_bytes(out, record.payload_sha256.data(), record.payload_sha256.size());
    for (const std::string_view part : {record.path.directory(), record.path.name()}) {
        write_bytes(out, part.data(), part.size());
    }
    write_bytes(out, payload.data(), payload.size());
}

namespace {

DeltaHeader read_header(ByteReader& in) {
    std::array<std::uint8_t, 16> magic{};
    in.read_exact(magic.data(), magic.size());
    if (magic != kDeltaMagic) {
        fail("Delta package magic is invalid");
    }
    // A foreign version may lay out everything after this field differently,
    // so nothing more is read before it is accepted.
    if (read_u32(in) != kDeltaVersion) {
        fail("Delta package version or header size is unsupported");
    }
    if (read_u32(in) != kDeltaHeaderSize) {
        fail("Delta package version or header size is unsupported");
    }
    DeltaHeader header;
    header.base_tree_sha256 = read_digest(in);
    header.target_tree_sha256 = read_digest(in);
    header.base_tree_bytes = read_u64(in);
    header.target_tree_bytes = read_u64(in);
    header.operation_count = read_u32(in);
    header.base_file_count = read_u32(in);
    header.target_file_count = read_u32(in);
    if (read_u32(in) != 0) {
        fail("Delta package header reserved field is nonzero");
    }
    header.body_bytes = read_u64(in);
    return header;
}

}  // namespace

DeltaHeader read_delta_header(std::istream& in) {
    StreamReader reader(in);
    return read_header(reader);
}

void check_record_memory(const DeltaRecord& record, const ReleaseLimits& limits) {
    const auto op = static_cast<DeltaOperation>(record.operation);
    const bool reads_base = op == DeltaOperation::unchanged || op == DeltaOperation::replace_delta;
    const std::uint64_t base = reads_base ? record.base_size : 0;
    const std::uint64_t target = op == DeltaOperation::unchanged ? 0 : record.target_size;
    if (add_overflows(base, record.payload_size) ||
        add_overflows(base + record.payload_size, target) ||
        base + record.payload_size + target > limits.max_memory_bytes) {
        fail("Zstandard decompression exceeds configured memory limit");
    }
}

void check_record_consistency(const DeltaRecord& record) {
    const auto op = record.operation;
    const bool has_payload = record.payload_size > 0 && !all_zero(record.payload_sha256);
    const bool no_payload = record.payload_size == 0 && all_zero(record.payload_sha256);
    bool ok = true;
    if (op == 1 && !(record.base_size == 0 && all_zero(record.base_sha256))) {
        ok = false;
    }
    if (op == 2 && !(record.target_size == 0 && all_zero(record.target_sha256))) {
        ok = false;
    }
    if ((op == 1 || op == 3 || op == 4) && !has_payload) {
        ok = false;
    }
    if ((op == 0 || op == 2) && !no_payload) {
        ok = false;
    }
    if (!ok) {
        fail("Delta record contains inconsistent absent fields");
    }
    if (op == 0 &&
        (record.base_size != record.target_size || record.base_sha256 != record.target_sha256)) {
        fail("Unchanged delta record does not describe identical files");
    }
}

std::vector<ReleaseFile> derive_tree_files(const std::vector<DeltaRecord>& records, TreeSide side) {
    std::vector<ReleaseFile> files;
    for (const DeltaRecord& record : records) {
        const auto op = static_cast<DeltaOperation>(record.operation);
        if (side == TreeSide::base && op != DeltaOperation::add) {
            ReleaseFile file;
            file.path = record.path;
            file.size = record.base_size;
            file.sha256 = record.base_sha256;
            files.push_back(std::move(file));
        } else if (side == TreeSide::target && op != DeltaOperation::remove) {
            ReleaseFile file;
            file.path = record.path;
            file.size = record.target_size;
            file.sha256 = record.target_sha256;
            files.push_back(std::move(file));
        }
    }
    return files;
}

namespace {

// compute_tree_digest of derive_tree_files(records, side), without the copy.
Sha256Digest side_digest(const std::vector<DeltaRecord>& records, TreeSide side,
                         std::size_t count) {
    TreeDigestStream stream(count);
    for (const DeltaRecord& record : records) {
        const auto op = static_cast<DeltaOperation>(record.operation);
        if (side == TreeSide::base && op != DeltaOperation::add) {
            stream.add(record.path, record.base_size, record.base_sha256);
        } else if (side == TreeSide::target && op != DeltaOperation::remove) {
            stream.add(record.path, record.target_size, record.target_sha256);
        }
    }
    return stream.finish();
}

}  // namespace

DeltaPackage read_delta_package(PackageSource& source, const ReleaseLimits& limits) {
    const std::uint64_t length = source.size();
    if (length < kDeltaHeaderSize || length > limits.max_package_bytes) {
        fail("Delta package size is outside configured limits");
    }

    DeltaPackage package;
    package.summary.package_size = length;
    HashingReader in(source);

    const DeltaHeader header = read_header(in);
    if (header.operation_count > limits.max_operation_count ||
        header.base_file_count > limits.max_file_count ||
        header.target_file_count > limits.max_file_count ||
        header.base_tree_bytes > limits.max_tree_bytes ||
        header.target_tree_bytes > limits.max_tree_bytes ||
        header.body_bytes != length - kDeltaHeaderSize) {
        fail("Delta package header exceeds limits or is inconsistent");
    }
    package.base_tree_sha256 = header.base_tree_sha256;
    package.target_tree_sha256 = header.target_tree_sha256;
    package.base_tree_bytes = header.base_tree_bytes;
    package.target_tree_bytes = header.target_tree_bytes;
    package.operation_count = header.operation_count;
    package.base_file_count = header.base_file_count;
    package.target_file_count = header.target_file_count;
    package.body_bytes = header.body_bytes;

    DeltaSummary& summary = package.summary;
    summary.base_tree_sha256 = header.base_tree_sha256;
    summary.target_tree_sha256 = header.target_tree_sha256;
    summary.base_tree_bytes = header.base_tree_bytes;
    summary.target_tree_bytes = header.target_tree_bytes;
    summary.records.reserve(header.operation_count);
    package.payload_offsets.reserve(header.operation_count);

    std::uint64_t offset = kDeltaHeaderSize;
    // Every record read so far, by index, in case-folded order of its path.
    std::set<std::size_t, RecordLess> folded_paths(RecordLess{&summary.records});
    SideEntries base_entries;
    SideEntries target_entries;
    std::string previous;
    std::string path;
    // Each directory's spelling is held once, shared by the paths below it.
    std::map<std::string_view, std::shared_ptr<const std::string>> directories;
    std::vector<char> chunk;
    for (std::uint32_t i = 0; i < header.operation_count; ++i) {
        DeltaRecord record;
        record.operation = read_u8(in);
        if (record.operation > 4) {
            fail("Delta package contains an unknown operation");
        }
        if (read_u8(in) != 0) {
            fail("Delta record reserved fields are nonzero");
        }
        if (read_be(in, 2) != 0) {
            fail("Delta record reserved fields are nonzero");
        }
        const std::uint32_t path_length = read_u32(in);
        record.base_size = read_u64(in);
        record.target_size = read_u64(in);
        record.payload_size = read_u64(in);
        record.base_sha256 = read_digest(in);
        record.target_sha256 = read_digest(in);
        record.payload_sha256 = read_digest(in);
        if (path_length == 0 || path_length > limits.max_path_bytes ||
            record.base_size > limits.max_file_bytes ||
            record.target_size > limits.max_file_bytes ||
            record.payload_size > limits.max_memory_bytes) {
            fail("Delta record exceeds configured limits");
        }
        path.resize(path_length);
        in.read_exact(path.data(), path_length);

        std::string reason;
        if (!validate_release_path(path, limits, &reason)) {
            fail("Unsafe delta path '" + escape_control_bytes(path) + "': " + reason);
        }
        if (i != 0 && !path_less(previous, path)) {
            fail("Delta records are not in canonical path order");
        }
        if (folded_paths.contains(std::string_view(path))) {
            fail("Delta records are not in canonical path order");
        }
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            record.path = ReleasePath(nullptr, path);
        } else {
            const std::string_view directory = std::string_view(path).substr(0, slash + 1);
            auto known = directories.find(directory);
            if (known == directories.end()) {
                auto spelling = std::make_shared<const std::string>(directory);
                known = directories.emplace(std::string_view(*spelling), spelling).first;
            }
            record.path = ReleasePath(known->second, path.substr(slash + 1));
        }
        previous.swap(path);
        // Before any per-directory state is built for a side, and so before
        // anything is applied: no scan would accept a tree beyond the limit.
        if (record.operation != static_cast<std::uint8_t>(DeltaOperation::add)) {
            base_entries.add(record.path.directory(), limits);
        }
        if (record.operation != static_cast<std::uint8_t>(DeltaOperation::remove)) {
            target_entries.add(record.path.directory(), limits);
        }

        check_record_consistency(record);
        check_record_memory(record, limits);

        offset += kDeltaRecordFixedSize + path_length;
        package.payload_offsets.push_back(offset);

        if (record.payload_size > 0) {
            Sha256Stream stream;
            PayloadFrameCheck frame(record.payload_size, record.target_size, limits);
            std::uint64_t left = record.payload_size;
            chunk.resize(kChunkBytes);
            while (left > 0) {
                const std::size_t n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
                in.read_exact(chunk.data(), n);
                stream.update(chunk.data(), n);
                frame.update(reinterpret_cast<const std::uint8_t*>(chunk.data()), n);
                left -= n;
            }
            if (stream.finish() != record.payload_sha256) {
                fail("Delta payload SHA-256 mismatch: " + record.path.str());
            }
            // What decoding would refuse for the frame's structure alone is
            // refused here, so that applying an accepted package fails only
            // where a payload's content is not its record's.
            frame.finish();
            offset += record.payload_size;
        }
        summary.records.push_back(std::move(record));
        folded_paths.insert(summary.records.size() - 1);
    }

    if (in.consumed() != length) {
        fail("Delta package has trailing bytes");
    }
    summary.package_sha256 = in.finish();
    // The digest above is of exactly the bytes parsed. Reading the whole
    // source again still tells a caller that it changed meanwhile.
    Sha256Digest again{};
    if (!rehash_source(source, length, again) || again != summary.package_sha256) {
        fail("Delta package changed while it was being inspected");
    }

    std::uint64_t base_sum = 0;
    std::uint64_t target_sum = 0;
    std::size_t base_count = 0;
    std::size_t target_count = 0;
    // Each side's tree, derived from the records without copying a path.
    for (const TreeSide side : {TreeSide::base, TreeSide::target}) {
        const DeltaOperation absent =
            side == TreeSide::base ? DeltaOperation::add : DeltaOperation::remove;
        std::vector<const ReleasePath*> paths;
        std::uint64_t sum = 0;
        for (const DeltaRecord& record : summary.records) {
            if (static_cast<DeltaOperation>(record.operation) == absent) {
                continue;
            }
            paths.push_back(&record.path);
            const std::uint64_t size =
                side == TreeSide::base ? record.base_size : record.target_size;
            if (add_overflows(sum, size)) {
                fail(side == TreeSide::base ? "Base size overflow" : "Target size overflow");
            }
            sum += size;
        }
        check_forms_tree(paths);
        if (side == TreeSide::base) {
            base_sum = sum;
            base_count = paths.size();
        } else {
            target_sum = sum;
            target_count = paths.size();
        }
    }
    if (base_count != header.base_file_count || target_count != header.target_file_count ||
        base_sum != header.base_tree_bytes || target_sum != header.target_tree_bytes ||
        side_digest(summary.records, TreeSide::base, base_count) != header.base_tree_sha256 ||
        side_digest(summary.records, TreeSide::target, target_count) != header.target_tree_sha256) {
        fail("Delta package canonical tree metadata mismatch");
    }
    return package;
}

Sha256Digest package_source_sha256(PackageSource& source, const ReleaseLimits& limits) {
    const std::uint64_t length = source.size();
    if (length < kDeltaHeaderSize || length > limits.max_package_bytes) {
        fail("Delta package size is outside configured limits");
    }
    Sha256Digest digest{};
    if (!rehash_source(source, length, digest)) {
        fail("Delta package changed while it was being inspected");
    }
    return digest;
}

DeltaPackage read_delta_package(const std::filesystem::path& path, const ReleaseLimits& limits) {
    const std::unique_ptr<PackageSource> source = open_package_file(path);
    return read_delta_package(*source, limits);
}

std::unique_ptr<PackageSource> open_package_file(const std::filesystem::path& path) {
    const tree_fs::HeldParent parent(path);
    const tree_fs::TreeDir& dir = checked_file_parent(parent, path);
    std::uint64_t links = 0;
    std::unique_ptr<PackageSource> source = open_package_file(dir, parent.name, links);
    if (links != 1) {
        fail("Hard-linked release file rejected: " + tree_fs::display_text(path));
    }
    return source;
}

std::unique_ptr<NewPackageFile> NewPackageFile::create(const std::filesystem::path& path) {
    tree_fs::HeldParent parent(path);
    if (!parent.dir || parent.name.empty()) {
        return nullptr;
    }
    return create(std::move(*parent.dir), parent.name);
}

std::size_t MemoryPackageSource::read_at(std::uint64_t offset, void* buffer, std::size_t size) {
    if (offset >= bytes_.size()) {
        return 0;
    }
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size, bytes_.size() - offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
}

bool try_read_delta_summary(const std::filesystem::path& path, const ReleaseLimits& limits,
                            DeltaSummary& summary, std::string& error) {
    try {
        DeltaPackage package = read_delta_package(path, limits);
        summary = std::move(package.summary);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

}  // namespace kestrovan::delta
