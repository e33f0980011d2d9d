#include "delta/tree/release_limits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrovan::delta {
namespace {

constexpr std::string_view kLengthReason = "path length is outside configured limits";
constexpr std::string_view kNotNormalizedReason = "path is not a normalized relative path";
constexpr std::string_view kTraversalReason = "path contains a traversal or empty segment";
constexpr std::string_view kAmbiguousReason = "path contains a Windows-ambiguous segment";
constexpr std::string_view kCharacterReason =
    "path contains a character outside the v1 Windows-safe subset";

// One bit per byte value: printable ASCII up to '}' without the characters
// Windows refuses in names. Everything from 0x7E up, and all control bytes,
// stays out, so no multi-byte UTF-8 sequence can pass.
constexpr std::array<bool, 256> make_safe_bytes() {
    std::array<bool, 256> safe{};
    for (int b = 0x20; b <= 0x7D; ++b) {
        safe[static_cast<std::size_t>(b)] = true;
    }
    for (unsigned char forbidden : std::string_view("\"*:<>?\\|")) {
        safe[forbidden] = false;
    }
    return safe;
}
constexpr std::array<bool, 256> kSafeBytes = make_safe_bytes();

}  // namespace

// Windows resolves these names to devices in any directory, with any
// extension, in any letter case, and with blanks after the name ("NUL .txt");
// after COM and LPT it also takes the superscript digits one to three, which
// the code page maps to 1-3, and CONIN$ and CONOUT$ name the console.
bool is_windows_device_name(std::string_view segment) {
    std::string_view stem = segment.substr(0, segment.find('.'));
    while (!stem.empty() && stem.back() == ' ') {
        stem.remove_suffix(1);
    }
    if (stem.size() < 3 || stem.size() > 7) {
        return false;  // no device name, and no copy made for most segments
    }
    std::string upper(stem);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
        upper == "CONOUT$") {
        return true;
    }
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) {
        return false;
    }
    const std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1) {
        return digit[0] >= '1' && digit[0] <= '9';
    }
    // U+00B9, U+00B2 and U+00B3 in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

namespace {

// Returns the reason the segment fails, or an empty view when it passes.
std::string_view segment_fault(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") {
        return kTraversalReason;
    }
    if (segment.back() == '.' || segment.back() == ' ') {
        return kAmbiguousReason;
    }
    if (is_windows_device_name(segment)) {
        return kAmbiguousReason;
    }
    for (unsigned char b : segment) {
        if (!kSafeBytes[b]) {
            return kCharacterReason;
        }
    }
    return {};
}

}  // namespace

bool validate_release_path(std::string_view path, const ReleaseLimits& limits,
                           std::string* reason) {
    std::string_view fault;
    if (path.empty() || path.size() > limits.max_path_bytes) {
        fault = kLengthReason;
    } else if (path.front() == '/' || path.back() == '/' ||
               path.find("//") != std::string_view::npos) {
        fault = kNotNormalizedReason;
    } else {
        std::size_t start = 0;
        while (fault.empty()) {
            std::size_t end = path.find('/', start);
            fault = segment_fault(path.substr(start, end - start));
            if (end == std::string_view::npos) {
                break;
            }
            start = end + 1;
        }
    }
    if (fault.empty()) {
        return true;
    }
    if (reason != nullptr) {
        reason->assign(fault);
    }
    return false;
}

namespace {

bool is_windows_separator(char c) {
    return c == '\\' || c == '/';
}

// A drive letter, a colon and a separator. "X:name" without the separator
// is relative to the drive's own current directory, which depends on the
// process; such a colon counts as part of the name.
bool is_drive_at(std::string_view path, std::size_t pos) {
    if (path.size() < pos + 3 || path[pos + 1] != ':' || !is_windows_separator(path[pos + 2])) {
        return false;
    }
    const char letter = path[pos];
    return (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
}

// Where the names of the path begin, or npos when it is not a local path.
// Behind two separators Win32 reads devices ("\\.\COM1",
// "\\?\GLOBALROOT\Device\..."), volumes, pipes and network shares; of those
// only "\\?\X:\" is a local path. "\??\" hands the rest to the object
// manager unchanged.
std::size_t local_names_start(std::string_view path) {
    if (path.size() >= 2 && is_windows_separator(path[0]) && is_windows_separator(path[1])) {
        if (path.starts_with("\\\\?\\") && is_drive_at(path, 4) && path[6] == '\\') {
            return 7;
        }
        return std::string_view::npos;
    }
    if (path.starts_with("\\??\\")) {
        return std::string_view::npos;
    }
    return is_drive_at(path, 0) ? 2 : 0;
}

std::string_view command_name_fault(std::string_view name) {
    if (name.back() == '.' || name.back() == ' ') {
        return "ends in a dot or a space, which Windows drops from a name";
    }
    if (name.find(':') != std::string_view::npos) {
        return "holds a colon, which Windows reads as a stream or drive";
    }
    for (unsigned char b : name) {
        if (b < 0x20 ||
            std::string_view("\"*<>?|").find(static_cast<char>(b)) != std::string_view::npos) {
            return "holds a character that Windows does not allow in a name";
        }
    }
    if (is_windows_device_name(name)) {
        return "is a reserved Windows device name";
    }
    return {};
}

}  // namespace

std::string windows_command_path_fault(std::string_view option, std::string_view path) {
    const std::size_t start = local_names_start(path);
    if (start == std::string_view::npos) {
        return "Unsafe " + std::string(option) + " path '" + escape_control_bytes(path) +
               "': a device or network location, not a local file or directory";
    }
    std::size_t pos = start;
    while (pos < path.size()) {
        std::size_t end = pos;
        while (end < path.size() && !is_windows_separator(path[end])) {
            ++end;
        }
        const std::string_view name = path.substr(pos, end - pos);
        pos = end + 1;
        if (name.empty() || name == "." || name == "..") {
            continue;
        }
        const std::string_view fault = command_name_fault(name);
        if (!fault.empty()) {
            return "Unsafe " + std::string(option) + " path element '" +
                   escape_control_bytes(name) + "': " + std::string(fault);
        }
    }
    return {};
}

namespace {

// The length of the well-formed UTF-8 sequence of a printable character at
// the start of `text` (a character of two bytes or more that is not a C1
// control), or 0.
std::size_t printable_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < text.size() && (byte(i) & 0xC0) == 0x80;
    };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(i)) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    const bool c1 = code >= 0x80 && code <= 0x9F;
    if (overlong || surrogate || c1 || code > 0x10FFFF) {
        return 0;
    }
    return length;
}

}  // namespace

std::string escape_control_bytes(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x7F) {
            escaped += text[i++];
            continue;
        }
        const std::size_t length = b >= 0x80 ? printable_sequence(text.substr(i)) : 0;
        if (length != 0) {
            escaped.append(text.substr(i, length));
            i += length;
            continue;
        }
        escaped += "\\x";
        escaped += kHex[b >> 4];
        escaped += kHex[b & 0x0F];
        ++i;
    }
    return escaped;
}

}  // namespace kestrovan::delta
