// Apply of a fuzzed package onto the fixed base tree into a fresh output
// directory, held against inspect (the package reader) on the same bytes.
//
// Properties:
// - a package that inspect refuses, apply refuses with the same message and
//   without creating the output directory;
// - a package that names a base file the fixed base does not hold as its
//   record has it is refused as not matching (or, where it names a
//   directory, as not an ordinary file), with no output; one whose named
//   base files all match is for this base, whatever else the base holds;
// - a package that inspect accepts for this base is applied, unless one of its
//   payloads does not decode to the target it records (which only
//   decompression can tell): the output then is exactly the target tree the
//   records describe, and the base tree is unchanged;
// - a package that apply accepts, inspect accepts;
// - given a digest other than the package's, apply refuses any package of a
//   size the reader admits as not the signed one, creating nothing.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delta/apply.h"
#include "delta/package.h"
#include "delta/tree/release_limits.h"
#include "delta/tree/release_tree.h"
#include "delta/tree/sha256.h"
#include "fuzz/delta_fuzz_support.h"
#include "fuzz/fuzz_support.h"

using namespace kestrovan::delta;
using kestrovan::fuzz::propertyFailed;

namespace {

struct Fixture {
    std::filesystem::path base = kestrovan::fuzz::scratchDirectory() / "base";
    std::filesystem::path package = kestrovan::fuzz::scratchDirectory() / "package.kdelta";
    std::filesystem::path output = kestrovan::fuzz::scratchDirectory() / "output";
    ReleaseTree baseTree;

    Fixture() {
        kestrovan::fuzz::writeDeltaBaseTree(base);
        baseTree = scan_release_tree(base, ReleaseLimits{});
    }
};

// Refusals that only decoding a payload can give: the package is well formed,
// its frames are whole, but what a payload holds is not the target its record
// names. The frame's structure, sizes and window are inspect's to refuse.
bool isPayloadContentRefusal(std::string_view message) {
    for (std::string_view prefix :
         {"Zstandard decompression failed: ", "Zstandard output size does not match record",
          "Reconstructed target file SHA-256 mismatch: "}) {
        if (message.starts_with(prefix)) {
            return true;
        }
    }
    return false;
}

bool sameFiles(const std::vector<ReleaseFile>& a, const std::vector<ReleaseFile>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].path != b[i].path || a[i].size != b[i].size || a[i].sha256 != b[i].sha256) {
            return false;
        }
    }
    return true;
}

// Whether every file the records name on the base side is in `files` (in
// path order) with the recorded size and SHA-256.
bool namedBaseFilesMatch(const std::vector<DeltaRecord>& records,
                         const std::vector<ReleaseFile>& files) {
    for (const ReleaseFile& named : derive_tree_files(records, TreeSide::base)) {
        const auto found = std::lower_bound(
            files.begin(), files.end(), named.path,
            [](const ReleaseFile& file, const ReleasePath& path) { return file.path < path; });
        if (found == files.end() || found->path != named.path || found->size != named.size ||
            found->sha256 != named.sha256) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Fixture fixture;
    const ReleaseLimits limits;
    const std::string bytes = kestrovan::fuzz::packageFromInput(data, size);
    kestrovan::fuzz::writeFile(fixture.package, bytes);

    DeltaSummary inspected;
    std::string inspectError;
    const bool inspectAccepts =
        try_read_delta_summary(fixture.package, limits, inspected, inspectError);

    ApplyOptions options;
    options.limits = limits;
    if (bytes.size() >= kDeltaHeaderSize) {
        ApplyOptions unsigned_package = options;
        unsigned_package.expected_sha256 = sha256_bytes(bytes.data(), bytes.size());
        (*unsigned_package.expected_sha256)[0] ^= 1;
        std::string error;
        if (apply_delta(fixture.base, fixture.package, fixture.output, unsigned_package, nullptr,
                        error) ||
            error != "Delta package does not match signed manifest SHA-256" ||
            std::filesystem::exists(fixture.output)) {
            propertyFailed("a package the manifest does not name was not refused first", error);
        }
    }

    DeltaSummary applied;
    std::string applyError;
    const bool applyAccepts =
        apply_delta(fixture.base, fixture.package, fixture.output, options, &applied, applyError);
    std::error_code ec;
    const bool outputExists =
        std::filesystem::exists(std::filesystem::symlink_status(fixture.output, ec));

    if (!inspectAccepts) {
        if (applyAccepts) {
            propertyFailed("apply accepted a package that inspect refuses", inspectError);
        }
        if (applyError != inspectError) {
            propertyFailed("apply and inspect refuse for different reasons", applyError);
        }
        if (outputExists) {
            propertyFailed("a refused package left an output behind", applyError);
        }
        return 0;
    }

    if (!namedBaseFilesMatch(inspected.records, fixture.baseTree.files)) {
        const bool refusedCleanly =
            !applyAccepts && !outputExists &&
            (std::string_view(applyError)
                 .starts_with("Installed base tree does not match delta package: ") ||
             std::string_view(applyError).starts_with("Non-ordinary release entry rejected: "));
        if (!refusedCleanly) {
            propertyFailed("a package for another base was not refused cleanly", applyError);
        }
        return 0;
    }

    if (!applyAccepts) {
        // The output directory of a run that fails while writing stays behind,
        // marked unusable by the failure; the caller discards it.
        if (!isPayloadContentRefusal(applyError)) {
            propertyFailed("apply refused a package inspect accepts for this base", applyError);
        }
    } else {
        const ReleaseTree written = scan_release_tree(fixture.output, limits);
        if (!sameFiles(written.files, derive_tree_files(inspected.records, TreeSide::target)) ||
            written.digest != inspected.target_tree_sha256 ||
            applied.package_sha256 != inspected.package_sha256) {
            propertyFailed("the output is not the tree the package describes");
        }
    }
    const ReleaseTree baseAfter = scan_release_tree(fixture.base, limits);
    if (baseAfter.digest != fixture.baseTree.digest) {
        propertyFailed("apply changed the base tree");
    }
    std::filesystem::remove_all(fixture.output, ec);
    if (ec) {
        propertyFailed("cannot clear the output directory", ec.message());
    }
    return 0;
}
