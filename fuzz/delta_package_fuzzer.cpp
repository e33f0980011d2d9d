// The delta package reader and the inspect report of what it accepts. The
// input goes through packageFromInput (first byte: as it is, or with repaired
// payload digests) and is read from a scratch file, as inspect reads it.
//
// Properties of an accepted package: the summary describes exactly these
// bytes, the header's tree digests are those of the trees the records
// describe, every record path passes the release path rule, no two paths and
// no two directories of a side are one in another letter case, each side's
// entries (files and the directories they imply) are within the entry limit,
// which refuses the package when lowered to just below them, and the report
// is one line.
#include <cstddef>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>

#include "delta/package.h"
#include "delta/report.h"
#include "delta/tree/release_limits.h"
#include "delta/tree/release_tree.h"
#include "delta/tree/sha256.h"
#include "delta/tree/tree_directories.h"
#include "fuzz/delta_fuzz_support.h"
#include "fuzz/fuzz_support.h"

using namespace kestrovan::delta;
using kestrovan::fuzz::propertyFailed;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string package = kestrovan::fuzz::packageFromInput(data, size);
    const std::filesystem::path file = kestrovan::fuzz::scratchDirectory() / "package.kdelta";
    kestrovan::fuzz::writeFile(file, package);

    const ReleaseLimits limits;
    DeltaSummary summary;
    std::string error;
    if (!try_read_delta_summary(file, limits, summary, error)) {
        if (error.empty()) {
            propertyFailed("refused package without a message");
        }
        return 0;
    }
    if (summary.package_size != package.size() ||
        summary.package_sha256 != sha256_bytes(package.data(), package.size())) {
        propertyFailed("the summary describes other bytes than the package");
    }
    if (compute_tree_digest(derive_tree_files(summary.records, TreeSide::base)) !=
            summary.base_tree_sha256 ||
        compute_tree_digest(derive_tree_files(summary.records, TreeSide::target)) !=
            summary.target_tree_sha256) {
        propertyFailed("accepted package whose header does not describe its records");
    }
    for (const DeltaRecord& record : summary.records) {
        if (!validate_release_path(record.path.str(), limits)) {
            propertyFailed("accepted record path breaks the release path rule", record.path.str());
        }
    }
    const auto lowered = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return text;
    };
    std::set<std::string> lowered_paths;
    for (const DeltaRecord& record : summary.records) {
        if (!lowered_paths.insert(lowered(record.path.str())).second) {
            propertyFailed("accepted two paths that differ only in case", record.path.str());
        }
    }
    std::size_t most_entries = 0;
    for (const TreeSide side : {TreeSide::base, TreeSide::target}) {
        const std::vector<ReleaseFile> files = derive_tree_files(summary.records, side);
        const std::set<std::string> directories = implied_directories(files);
        std::set<std::string> lowered_directories;
        for (const std::string& directory : directories) {
            if (!lowered_directories.insert(lowered(directory)).second) {
                propertyFailed("accepted a directory spelt in two cases", directory);
            }
        }
        most_entries = std::max(most_entries, files.size() + directories.size());
    }
    if (most_entries > limits.max_entry_count) {
        propertyFailed("accepted a side beyond the entry limit");
    }
    if (most_entries > 0) {
        ReleaseLimits tighter = limits;
        tighter.max_entry_count = static_cast<std::uint32_t>(most_entries - 1);
        DeltaSummary unused;
        if (try_read_delta_summary(file, tighter, unused, error) ||
            error != "Delta package tree exceeds configured entry-count limit") {
            propertyFailed("a side beyond a lower entry limit was not refused", error);
        }
    }

    std::ostringstream report;
    print_delta_report(report, summary, -1);
    const std::string text = report.str();
    if (text.empty() || text.find('\n') != text.size() - 1) {
        propertyFailed("the inspect report is not one line", text);
    }
    return 0;
}
