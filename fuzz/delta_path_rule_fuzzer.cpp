// The delta tool's release path rule. Beyond not crashing, the rule must be
// segment-wise (a path is accepted exactly when its framing is normal and each
// of its segments is accepted alone), must name one of its reasons on refusal
// and leave the reason untouched on acceptance, and nothing it accepts may
// hold a byte, segment or device name that Windows reads differently.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "delta/tree/release_limits.h"
#include "fuzz/fuzz_support.h"

using kestrovan::delta::ReleaseLimits;
using kestrovan::delta::validate_release_path;
using kestrovan::fuzz::propertyFailed;

namespace {

constexpr std::array<std::string_view, 5> kReasons = {
    "path length is outside configured limits",
    "path is not a normalized relative path",
    "path contains a traversal or empty segment",
    "path contains a Windows-ambiguous segment",
    "path contains a character outside the v1 Windows-safe subset",
};

std::vector<std::string_view> segmentsOf(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = path.find('/', start);
        segments.push_back(path.substr(start, end - start));
        if (end == std::string_view::npos) {
            return segments;
        }
        start = end + 1;
    }
}

bool isDeviceName(std::string_view segment) {
    std::string stem(segment.substr(0, segment.find('.')));
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") {
        return true;
    }
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
           stem[3] >= '1' && stem[3] <= '9';
}

bool isSafeByte(unsigned char c) {
    return c >= 0x20 && c <= 0x7D &&
           std::string_view("\"*:<>?\\|").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view path = kestrovan::fuzz::asText(data, size);
    ReleaseLimits limits;
    limits.max_path_bytes = 256;  // small enough that the length bound is reached
    std::string reason = "untouched";
    const bool accepted = validate_release_path(path, limits, &reason);
    if (accepted != (reason == "untouched")) {
        propertyFailed(accepted ? "accepted path changed the reason" : "refusal without a reason");
    }
    if (!accepted && std::find(kReasons.begin(), kReasons.end(), reason) == kReasons.end()) {
        propertyFailed("unknown reason", reason);
    }

    const bool framed = !path.empty() && path.size() <= limits.max_path_bytes &&
                        path.front() != '/' && path.back() != '/' &&
                        path.find("//") == std::string_view::npos;
    bool segmentsAccepted = true;
    for (std::string_view segment : segmentsOf(path)) {
        const bool alone = validate_release_path(segment, limits);
        segmentsAccepted = segmentsAccepted && alone;
        if (!alone || !accepted) {
            continue;
        }
        if (segment == "." || segment == ".." || segment.back() == '.' || segment.back() == ' ' ||
            isDeviceName(segment) || !std::all_of(segment.begin(), segment.end(), [](char c) {
                return isSafeByte(static_cast<unsigned char>(c));
            })) {
            propertyFailed("accepted segment that Windows reads differently", std::string(segment));
        }
    }
    if (accepted != (framed && segmentsAccepted)) {
        propertyFailed("the rule is not segment-wise", std::string(path));
    }
    return 0;
}
