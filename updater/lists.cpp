/*
 * Checks, orders and serializes two kinds of path list: an inventory of relative paths with sizes
 * and hex digests, and a list of paths to delete. Validation refuses unsuitable or duplicate paths
 * and returns a sorted copy, which the writers turn into a header and one line per entry. The
 * readers parse such text, validate the result and write it again, accepting it only if both texts
 * are identical. Validators and writers report failure by throwing; the readers turn that into
 * false and a message. Path keys, not spellings, decide duplicates, overlap and order.
 */
#include "updater/lists.h"

#include <algorithm>
#include <array>
#include <set>
#include <stdexcept>
#include <system_error>

#include "updater/casefold.h"
#include "updater/pathsyntax.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace {

// Each header includes its line feed, so its size is also the offset of the first entry. The two
// differ, so neither reader accepts the other list's text.
constexpr std::string_view kInventoryHeader = "I1\n";
constexpr std::string_view kDeletionHeader = "D1\n";

[[noreturn]] void fail(const char* message) {
    throw std::runtime_error(message);
}

// Built once on first use, because the inventory sort asks for it twice in each comparison.
const std::u16string& executableKey() {
    static const std::u16string key = pathKey(L"kestrovan.exe");
    return key;
}

// Windows treats the base name (before the first dot) as a device also with
// blanks after it ("NUL .txt", "con  .log"), with the superscript digits one
// to three after COM and LPT ("COM\u00b9"), which the code page maps to 1-3,
// and takes CONIN$ and CONOUT$ for the console.
bool isReservedDeviceName(const std::string& element) {
    // Without a dot, find gives npos and substr keeps the whole element.
    std::string base = element.substr(0, element.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    // Only ASCII letters are raised. The bytes of multi-byte UTF-8 characters stay as they are,
    // which the superscript comparison below relies on.
    for (char& c : base) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    }
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL" || base == "CONIN$" ||
        base == "CONOUT$")
        return true;
    // A base shorter than three characters fails both comparisons, so substr(3) below cannot
    // throw. "COM" alone leaves an empty digit and is not reserved, nor are "COM0" and "COM10".
    if (base.compare(0, 3, "COM") != 0 && base.compare(0, 3, "LPT") != 0)
        return false;
    const std::string digit = base.substr(3);
    if (digit.size() == 1)
        return digit[0] >= '1' && digit[0] <= '9';
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

// Returns the first fault found, so the order decides what is reported: ".." counts as Traversal
// although it also ends in a dot. The empty test must also come before the calls to back().
NameFault elementFault(const std::wstring& element) {
    if (element.empty() || element == L"." || element == L"..")
        return NameFault::Traversal;
    const std::string utf8 = toPortableUtf8(element);
    if (utf8.back() == '.' || utf8.back() == ' ')
        return NameFault::TrailingDotOrSpace;
    // On Windows a colon marks a drive or an alternate data stream, so the name would not mean a
    // plain file.
    if (utf8.find(':') != std::string::npos)
        return NameFault::Colon;
    for (char c : utf8) {
        // Where char is signed, UTF-8 bytes from 0x80 up are negative. Without the cast they would
        // pass for control characters and every non-ASCII name would be refused.
        if (static_cast<unsigned char>(c) < 0x20)
            return NameFault::ForbiddenCharacter;
        if (std::string_view("<>\"|?*\\").find(c) != std::string_view::npos)
            return NameFault::ForbiddenCharacter;
    }
    return isReservedDeviceName(utf8) ? NameFault::DeviceName : NameFault::None;
}

namespace {

// The limit counts UTF-8 bytes before hex encoding, so a path can take up to twice that many
// characters in the serialized text.
bool isListPath(const std::wstring& path) {
    return isSafeRelativePath(path) && toPortableUtf8(path).size() <= kMaxListPathBytes;
}

// Writes value only on success. Leading zeros are accepted here ("007" gives 7); the inventory
// reader refuses them later, when it compares the rewritten text.
bool parseDecimal64(std::string_view text, std::uint64_t& value) {
    if (text.empty())
        return false;
    std::uint64_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned overflow would wrap silently. With result
        // 1844674407370955161, digit 5 gives the bound 1844674407370955161 and passes, reaching
        // UINT64_MAX exactly; digit 6 lowers the bound to 1844674407370955160 and is refused.
        if (result > (UINT64_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

// Takes the line that starts at `pos` (it must be non-empty and end with a
// line feed) and moves `pos` past it.
std::string_view nextLine(std::string_view text, size_t& pos, const char* malformed) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos || end == pos)
        fail(malformed);
    const std::string_view line = text.substr(pos, end - pos);
    // After the last line this equals text.size(), which ends the readers' loops.
    pos = end + 1;
    return line;
}

// Bad hex is reported with the calling list's own message instead of hexDecode's. An empty field
// cannot occur in a deletion line, but can in an inventory line; it decodes to an empty path,
// which validation refuses.
std::wstring decodePathField(std::string_view field, const char* malformed) {
    std::string bytes;
    try {
        bytes = hexDecode(field);
    } catch (const std::invalid_argument&) {
        fail(malformed);
    }
    return utf8ToWide(bytes);
}

void appendLineChecked(std::string& out, const std::string& line, const char* tooLong) {
    out += line;
    if (out.size() > kMaxSerializedListBytes)
        fail(tooLong);
}

}  // namespace

std::string toPortableUtf8(const std::wstring& path) {
    std::string utf8 = wideToUtf8(path);
    // Replacing single bytes is correct in UTF-8, because the backslash byte never occurs inside a
    // multi-byte character.
    std::replace(utf8.begin(), utf8.end(), '\\', '/');
    return utf8;
}

// The key serves for comparison and sorting only. The lists keep the caller's spelling, so a key
// must not be written out in place of a path.
std::u16string pathKey(const std::wstring& path) {
    if (path.empty())
        return {};
    std::u16string normal = toUtf16Replacing(lexicallyNormal(path, PathStyle::Windows, L'/'));
    return lowerCaseInvariant(normal);
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    return pathKey(a) == pathKey(b);
}

bool isSafeRelativePath(const std::wstring& path) {
    if (path.empty())
        return false;
    if (isAbsolutePath(path, PathStyle::Windows))
        return false;
    const PathParts parts = splitPath(path, PathStyle::Windows);
    // A path such as "C:dir" is not absolute on Windows but still names a drive, so the root name
    // needs its own test.
    if (!parts.rootName.empty())
        return false;
    // Text that fails conversion with a system_error is answered with false, so callers need not
    // catch that error from this check.
    try {
        if (toPortableUtf8(path).find('\0') != std::string::npos)
            return false;
        // The path iterator yields a leading separator as an element of its own
        // (accepted), and a trailing separator as a final empty element (refused).
        if (parts.trailingSeparator)
            return false;
        if (parts.names.empty())
            return false;
        for (const std::wstring& element : parts.names) {
            if (elementFault(element) != NameFault::None)
                return false;
        }
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

std::string hexEncode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // The cast keeps the shift within 0 to 15 for high bytes: 0xC2 gives indexes 12 and 2,
        // hence "c2".
        const auto b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Accepts both letter cases although hexEncode writes lower case only, so decoding and encoding
// again need not restore the same text. Empty input gives an empty string; odd length or another
// character throws std::invalid_argument.
std::string hexDecode(std::string_view text) {
    if (text.size() % 2 != 0)
        throw std::invalid_argument("Hexadecimal text has odd length");
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        throw std::invalid_argument("Invalid hexadecimal digit");
    };
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        // The first digit is the high half: "4b" gives 4 * 16 + 11 = 75, the byte 0x4B.
        out.push_back(static_cast<char>((nibble(text[i]) << 4) | nibble(text[i + 1])));
    }
    return out;
}

// Upper case is refused so that a digest has one spelling and can be compared as plain text, as
// sameSourceInventory does.
bool isLowercaseHex64(std::wstring_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](wchar_t c) {
               return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f');
           });
}

bool isLowercaseHex64(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Leaves its argument untouched and returns a sorted copy, or throws. An empty inventory is an
// error, unlike an empty deletion list.
SourceInventory validateSourceInventory(const SourceInventory& inventory) {
    if (inventory.empty())
        fail("Authenticated source inventory is missing");
    if (inventory.size() > kMaxListEntries)
        fail("Authenticated source inventory has too many entries");
    std::set<std::u16string> keys;
    // Pairs each key with its entry's index, so sorting moves only the pairs and the entries are
    // copied once, with their original spelling.
    std::vector<std::pair<std::u16string, size_t>> order;
    for (size_t i = 0; i < inventory.size(); ++i) {
        const SourceInventoryEntry& entry = inventory[i];
        bool wellFormed = false;
        try {
            wellFormed = isListPath(entry.relativePath) && isLowercaseHex64(entry.sha256);
        } catch (const std::system_error&) {
            wellFormed = false;
        }
        if (!wellFormed)
            fail("Authenticated source inventory is malformed");
        std::u16string key = pathKey(entry.relativePath);
        // The set takes a copy of the key, which must happen before the key is moved into order
        // below.
        if (!keys.insert(key).second)
            fail("Authenticated source inventory contains duplicate paths");
        order.emplace_back(std::move(key), i);
    }
    std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const bool aLast = a.first == executableKey();
        const bool bLast = b.first == executableKey();
        // If just one side is the executable, it goes last: "z.dll" comes before "kestrovan.exe".
        // Only the file at the top level matches; "bin/kestrovan.exe" sorts like other paths. As
        // keys are unique, the result does not depend on the input order.
        if (aLast != bLast)
            return bLast;
        return a.first < b.first;
    });
    SourceInventory checked;
    checked.reserve(order.size());
    for (const auto& [key, index] : order)
        checked.push_back(inventory[index]);
    return checked;
}

// An empty deletion list is valid. Overlap is found only against the inventory passed in; the
// writer and reader below pass an empty one, so a caller that needs this check must call here with
// the real inventory.
ManagedDeletionList validateManagedDeletionList(const ManagedDeletionList& deletions,
                                                const SourceInventory& inventory) {
    if (deletions.size() > kMaxListEntries) {
        fail("Authenticated managed deletion list has too many paths");
    }
    std::set<std::u16string> keys;
    std::vector<std::pair<std::u16string, size_t>> order;
    for (size_t i = 0; i < deletions.size(); ++i) {
        bool wellFormed = false;
        try {
            wellFormed = isListPath(deletions[i]);
        } catch (const std::system_error&) {
            wellFormed = false;
        }
        if (!wellFormed)
            fail("Authenticated managed deletion list is malformed");
        std::u16string key = pathKey(deletions[i]);
        if (!keys.insert(key).second) {
            fail("Authenticated managed deletion list contains duplicate paths");
        }
        order.emplace_back(std::move(key), i);
    }
    // Compares keys, so a path to be deleted also collides with an inventory path that is merely
    // spelled differently.
    for (const SourceInventoryEntry& entry : inventory) {
        if (keys.count(pathKey(entry.relativePath)) != 0) {
            fail("Authenticated managed deletion list overlaps the release inventory");
        }
    }
    std::sort(order.begin(), order.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ManagedDeletionList checked;
    checked.reserve(order.size());
    for (const auto& [key, index] : order)
        checked.push_back(deletions[index]);
    return checked;
}

std::string writeSourceInventory(const SourceInventory& inventory) {
    const SourceInventory checked = validateSourceInventory(inventory);
    std::string out(kInventoryHeader);
    for (const SourceInventoryEntry& entry : checked) {
        // Hex keeps colons and line feeds out of the path field, so the separators stay
        // unambiguous. Path "a.txt" with size 5 becomes "612e747874:5:", then the digest and a
        // line feed.
        appendLineChecked(out,
                          hexEncode(toPortableUtf8(entry.relativePath)) + ":" +
                              std::to_string(entry.size) + ":" + entry.sha256 + "\n",
                          "Serialized source inventory exceeds 24 KiB");
    }
    return out;
}

// Throws if the list is invalid or too long. An empty list yields the header alone, which
// readManagedDeletionList accepts.
std::string writeManagedDeletionList(const ManagedDeletionList& deletions) {
    const ManagedDeletionList checked = validateManagedDeletionList(deletions, {});
    std::string out(kDeletionHeader);
    for (const std::wstring& path : checked) {
        appendLineChecked(out, hexEncode(toPortableUtf8(path)) + "\n",
                          "Serialized managed deletion list exceeds 24 KiB");
    }
    return out;
}

namespace {

// Runs a list reader's parse: on success its checked list replaces `out`; any
// failure empties `out` and leaves its text in `message`. Never throws.
template <typename List, typename Parse>
bool readGuarded(List& out, std::string* message, const char* malformed, Parse parse) {
    if (message != nullptr)
        message->clear();
    try {
        // The assignment happens only after parse has returned, so a partly parsed list never
        // reaches out.
        out = parse();
        return true;
    } catch (const std::exception& error) {
        out.clear();
        if (message != nullptr)
            *message = error.what();
    } catch (...) {
        out.clear();
        if (message != nullptr)
            *message = malformed;
    }
    return false;
}

}  // namespace

bool readSourceInventory(std::string_view text, SourceInventory& out, std::string* message) {
    static constexpr const char* kMalformed = "Malformed serialized source inventory";
    return readGuarded(out, message, kMalformed, [&] {
        if (text.size() < kInventoryHeader.size() || text.size() > kMaxSerializedListBytes ||
            text.substr(0, kInventoryHeader.size()) != kInventoryHeader) {
            fail(kMalformed);
        }
        SourceInventory parsed;
        for (size_t pos = kInventoryHeader.size(); pos < text.size();) {
            const std::string_view line = nextLine(text, pos, kMalformed);
            const size_t first = line.find(':');
            // Also refuses a line that ends at its first colon. An empty size or digest between or
            // after two colons is caught later, by parseDecimal64 or by validation.
            if (first == std::string_view::npos || first + 1 == line.size())
                fail(kMalformed);
            const size_t second = line.find(':', first + 1);
            if (second == std::string_view::npos)
                fail(kMalformed);
            if (line.find(':', second + 1) != std::string_view::npos)
                fail(kMalformed);
            SourceInventoryEntry entry;
            entry.relativePath = decodePathField(line.substr(0, first), kMalformed);
            // In "6162:10:" followed by the digest, first is 4 and second is 7, so the size field
            // is the 2 characters from position 5, "10".
            if (!parseDecimal64(line.substr(first + 1, second - first - 1), entry.size)) {
                fail(kMalformed);
            }
            entry.sha256 = std::string(line.substr(second + 1));
            parsed.push_back(std::move(entry));
            // Checked inside the loop so that parsing stops at the first entry over the limit.
            if (parsed.size() > kMaxListEntries)
                fail("Serialized source inventory has too many entries");
        }
        SourceInventory checked = validateSourceInventory(parsed);
        // Parsing is lenient about upper-case hex, leading zeros, line order and backslashes in
        // paths. Each of these changes when written again, so the comparison leaves one accepted
        // text per list.
        if (writeSourceInventory(checked) != text)
            fail("Serialized source inventory is not canonical");
        return checked;
    });
}

bool readManagedDeletionList(std::string_view text, ManagedDeletionList& out,
                             std::string* message) {
    static constexpr const char* kMalformed = "Malformed serialized managed deletion list";
    return readGuarded(out, message, kMalformed, [&] {
        if (text.size() < kDeletionHeader.size() || text.size() > kMaxSerializedListBytes ||
            text.substr(0, kDeletionHeader.size()) != kDeletionHeader) {
            fail(kMalformed);
        }
        ManagedDeletionList parsed;
        for (size_t pos = kDeletionHeader.size(); pos < text.size();) {
            parsed.push_back(decodePathField(nextLine(text, pos, kMalformed), kMalformed));
            if (parsed.size() > kMaxListEntries) {
                fail("Serialized managed deletion list has too many paths");
            }
        }
        ManagedDeletionList checked = validateManagedDeletionList(parsed, {});
        // Validation has sorted the paths, so lines that were out of order show up here as a
        // difference.
        if (writeManagedDeletionList(checked) != text) {
            fail("Serialized managed deletion list is not canonical");
        }
        return checked;
    });
}

// Compares position by position, so equal entries in another order count as different; validated
// lists have a fixed order. Unlike samePath, this treats letter case as significant and ignores
// only the kind of separator.
bool sameSourceInventory(const SourceInventory& a, const SourceInventory& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].size != b[i].size || a[i].sha256 != b[i].sha256)
            return false;
        if (toPortableUtf8(a[i].relativePath) != toPortableUtf8(b[i].relativePath))
            return false;
    }
    return true;
}

// Follows the same rules as sameSourceInventory: order and letter case matter, the kind of
// separator does not.
bool sameManagedDeletionList(const ManagedDeletionList& a, const ManagedDeletionList& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (toPortableUtf8(a[i]) != toPortableUtf8(b[i]))
            return false;
    }
    return true;
}

}  // namespace kestrovan::updater
