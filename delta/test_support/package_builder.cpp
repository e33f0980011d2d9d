/*
 * Turns a list of file changes into records, compressed payloads and a header, and joins these
 * into the bytes of a package. Records and payloads are parallel vectors: index i in one belongs
 * to index i in the other, so code that edits a spec must keep them equally long. The header is
 * derived from the records, so after changing records a caller runs refresh_header again for a
 * matching header, or leaves it stale to get a mismatch.
 */
#include "delta/test_support/package_builder.h"

#include <sstream>

#include "delta/compress.h"
#include "delta/tree/release_tree.h"
#include "delta/tree/sha256.h"

namespace kestrovan::delta::testing {

std::vector<std::uint8_t> to_bytes(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

PackageSpec make_package_spec(const std::vector<FileChange>& changes) {
    PackageSpec layout;
    const ReleaseLimits limits;
    for (const FileChange& change : changes) {
        DeltaRecord record;
        record.operation = static_cast<std::uint8_t>(change.operation);
        record.path = change.path;
        // A side without content keeps the defaults of DeltaRecord, while a side holding an empty
        // string still gets the digest of zero bytes.
        if (change.base) {
            record.base_size = change.base->size();
            record.base_sha256 = sha256_bytes(change.base->data(), change.base->size());
        }
        if (change.target) {
            record.target_size = change.target->size();
            record.target_sha256 = sha256_bytes(change.target->data(), change.target->size());
        }
        std::vector<std::uint8_t> payload;
        const bool has_payload = change.operation == DeltaOperation::add ||
                                 change.operation == DeltaOperation::replace_full ||
                                 change.operation == DeltaOperation::replace_delta;
        // Each operation named above needs a target, and replace_delta a base as well, since both
        // are dereferenced here. Other operations push an empty payload, which keeps the two
        // vectors aligned.
        if (has_payload) {
            const std::vector<std::uint8_t> dictionary =
                change.operation == DeltaOperation::replace_delta ? to_bytes(*change.base)
                                                                  : std::vector<std::uint8_t>();
            payload = compress_payload(to_bytes(*change.target), dictionary, 3, limits);
            record.payload_size = payload.size();
            record.payload_sha256 = sha256_bytes(payload.data(), payload.size());
        }
        layout.records.push_back(record);
        layout.payloads.push_back(std::move(payload));
    }
    refresh_header(layout);
    return layout;
}

void refresh_header(PackageSpec& layout) {
    const auto base = derive_tree_files(layout.records, TreeSide::base);
    const auto target = derive_tree_files(layout.records, TreeSide::target);
    DeltaHeader& header = layout.header;
    header.base_tree_sha256 = compute_tree_digest(base);
    header.target_tree_sha256 = compute_tree_digest(target);
    // Zeroed first because the header may already hold totals from an earlier refresh, which the
    // loops would add to. body_bytes is left alone here; serialize_package fills it in.
    header.base_tree_bytes = 0;
    for (const auto& file : base) {
        header.base_tree_bytes += file.size;
    }
    header.target_tree_bytes = 0;
    for (const auto& file : target) {
        header.target_tree_bytes += file.size;
    }
    header.operation_count = static_cast<std::uint32_t>(layout.records.size());
    header.base_file_count = static_cast<std::uint32_t>(base.size());
    header.target_file_count = static_cast<std::uint32_t>(target.size());
}

std::string serialize_package(const PackageSpec& layout, bool keep_body_bytes) {
    std::ostringstream body(std::ios::binary);
    for (std::size_t i = 0; i < layout.records.size(); ++i) {
        write_delta_record(body, layout.records[i], layout.payloads[i]);
    }
    const std::string records = body.str();
    // The length goes into a copy, so the caller's spec stays as it was. The body is built before
    // the header because its size is known only then, although the header comes first in the
    // result.
    DeltaHeader header = layout.header;
    if (!keep_body_bytes) {
        header.body_bytes = records.size();
    }
    std::ostringstream file(std::ios::binary);
    write_delta_header(file, header);
    return file.str() + records;
}

// For paths "a" and "bc" with payloads of 10 and 0 bytes, record 2 would start 13 bytes past the
// header and two fixed parts. An index equal to the record count gives the end of the package.
std::size_t record_offset(const PackageSpec& layout, std::size_t index) {
    std::size_t offset = kDeltaHeaderSize;
    for (std::size_t i = 0; i < index; ++i) {
        offset += kDeltaRecordFixedSize + layout.records[i].path.size() + layout.payloads[i].size();
    }
    return offset;
}

std::vector<FileChange> deep_chains(DeltaOperation op, int chains, int flat) {
    std::optional<std::string> base = "x";
    std::optional<std::string> target = "x";
    if (op == DeltaOperation::add) {
        base.reset();
    } else if (op == DeltaOperation::remove) {
        target.reset();
    }
    std::vector<FileChange> changes;
    // Names appended to, not joined with operator+: GCC 12 warns falsely
    // (-Wrestrict) about the inlined insert of a literal before a string.
    for (int i = 0; i < flat; ++i) {
        std::string name = "a";
        // Starting at 10000, and at 100 for the chains, keeps the numbers equally wide up to 99999
        // and 999, so the names ascend in byte order as they are generated.
        name += std::to_string(10000 + i);
        changes.push_back({op, name, base, target});
    }
    std::string chain;
    for (int i = 0; i < 509; ++i) {
        chain += "d/";
    }
    for (int i = 0; i < chains; ++i) {
        std::string name = "c";
        name += std::to_string(100 + i);
        changes.push_back({op, name + "/" + chain + "f", base, target});
    }
    return changes;
}

}  // namespace kestrovan::delta::testing
