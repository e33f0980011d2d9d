// The two authenticated lists that a request carries (the source inventory and
// the managed deletion list), their serialized text forms, and the path helpers
// that the whole updater shares.
//
// Failures of the validators and writers are std::runtime_error carrying one of
// the fixed messages below; the readers catch everything and report false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::updater {

inline constexpr size_t kMaxListEntries = 1000;
inline constexpr size_t kMaxSerializedListBytes = 24576;
inline constexpr size_t kMaxListPathBytes = 1024;

struct SourceInventoryEntry {
    std::wstring relativePath;  // relative to the release root and the installation target
    std::uint64_t size = 0;     // file length in bytes
    std::string sha256;         // 64 lowercase hexadecimal digits
};

using SourceInventory = std::vector<SourceInventoryEntry>;
using ManagedDeletionList = std::vector<std::wstring>;

// --- Path and text helpers -------------------------------------------------

// UTF-8 with every backslash replaced by "/". Throws std::system_error on an
// unpaired surrogate.
std::string toPortableUtf8(const std::wstring& path);

// Case-folded comparison key: the lexically normal form (Windows syntax) with
// "/" separators, lower-cased under the invariant locale. Keys are UTF-16 so
// that their order (code unit by code unit, unsigned) is the same on every
// platform. An empty path has an empty key. Never throws for valid UTF-16.
std::u16string pathKey(const std::wstring& path);

// True when the keys of a and b are equal.
bool samePath(const std::wstring& a, const std::wstring& b);

// The updater's relative path rule: not empty, no root name, not absolute,
// no NUL, and every element non-empty, not "." or "..", not ending in "." or a
// blank, free of <>:"|?*\ and control characters, and no reserved device name
// (CON, PRN, AUX, NUL, COM1-9, LPT1-9, COM and LPT with a superscript 1-3,
// CONIN$, CONOUT$, with any extension and with blanks before it, as in
// "NUL .txt"). Paths are read in
// Windows syntax on every platform. A single leading separator is allowed.
bool isSafeRelativePath(const std::wstring& path);

// Why one element of a path is not a name that means the same single file to
// every Windows program, checked in this order: empty, "." or ".." (Traversal);
// ending in "." or a blank, which Windows drops (TrailingDotOrSpace); holding
// ":", a stream or drive separator (Colon); holding <>"|?*\ or a control
// character (ForbiddenCharacter); a reserved device name as
// isSafeRelativePath describes it, or CONIN$ or CONOUT$ (DeviceName). The
// element is a single name without separators. Throws std::system_error on an
// unpaired surrogate.
enum class NameFault { None, Traversal, TrailingDotOrSpace, Colon, ForbiddenCharacter, DeviceName };
NameFault elementFault(const std::wstring& element);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string hexEncode(std::string_view bytes);

// Decodes an even-length text of 0-9, a-f, A-F. Throws std::invalid_argument
// on any other input. An empty text decodes to no bytes.
std::string hexDecode(std::string_view text);

// True for exactly 64 characters, each 0-9 or a-f.
bool isLowercaseHex64(std::wstring_view text);
bool isLowercaseHex64(std::string_view text);

// --- Validation ------------------------------------------------------------

// Checks the inventory and returns a copy in inventory order: ascending key,
// except that the application executable at the release root comes last.
SourceInventory validateSourceInventory(const SourceInventory& inventory);

// Checks the deletion list (and that no path shares a key with an inventory
// entry) and returns a copy in ascending key order. The inventory itself is
// not checked.
ManagedDeletionList validateManagedDeletionList(const ManagedDeletionList& deletions,
                                                const SourceInventory& inventory);

// --- Serialized forms ------------------------------------------------------

// Readers: on success the checked list replaces `out` and true is returned.
// On failure `out` is emptied, `message` (if given) receives the reason and
// false is returned. They never throw.
bool readSourceInventory(std::string_view text, SourceInventory& out,
                         std::string* message = nullptr);
bool readManagedDeletionList(std::string_view text, ManagedDeletionList& out,
                             std::string* message = nullptr);

// Writers produce the canonical text; they throw std::runtime_error.
std::string writeSourceInventory(const SourceInventory& inventory);
std::string writeManagedDeletionList(const ManagedDeletionList& deletions);

// List equality as the journal comparison uses it: same length and, position
// by position, the same portable UTF-8 path bytes (and size and hash text).
bool sameSourceInventory(const SourceInventory& a, const SourceInventory& b);
bool sameManagedDeletionList(const ManagedDeletionList& a, const ManagedDeletionList& b);

}  // namespace kestrovan::updater
