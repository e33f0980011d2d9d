// Fixed limits of the delta tool and its release path rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrovan::delta {

// The bounds every scanned tree and every opened package is held against.
// A default-constructed record holds the limits all commands use; operations
// receive it by reference and never change it.
struct ReleaseLimits {
    std::uint64_t max_package_bytes = 2147483648ULL;  // one package file
    std::uint64_t max_file_bytes = 536870912ULL;      // one release file
    std::uint64_t max_tree_bytes = 8589934592ULL;     // sum of a tree's file sizes
    std::uint64_t max_memory_bytes = 1073741824ULL;   // working memory of one per-file operation
    std::uint32_t max_file_count = 16384;             // files in one tree
    std::uint32_t max_entry_count = 32768;            // files and directories in one tree
    std::uint32_t max_operation_count = 32768;        // records in one package
    std::uint32_t max_path_bytes = 1024;              // UTF-8 bytes of one release path
};

// Tests a release-relative path: UTF-8 bytes, '/' as the only separator.
// Admits only paths that name the same single file on every Windows file
// system: relative, no '.', '..' or empty segments, no segment ending in a dot
// or space, no device names, and segment bytes only from the printable ASCII
// range 0x20..0x7D without the characters Windows forbids in names.
//
// Returns true when the path is valid; `reason` is then left untouched.
// Returns false and, when `reason` is given, replaces its content with the
// reason text (without the path). Reads only `limits.max_path_bytes`; touches
// no file system and never throws.
bool validate_release_path(std::string_view path, const ReleaseLimits& limits,
                           std::string* reason = nullptr);

// True for a name Windows resolves to a device wherever it stands: CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, COM and LPT with a superscript 1-3 (UTF-8),
// CONIN$ and CONOUT$; in any letter case, with any extension (everything from
// the first dot) and with blanks before the extension.
bool is_windows_device_name(std::string_view segment);

// The rule for a path the tool takes from its command line where the file
// system is a Windows one (UTF-8, Windows syntax; nothing is opened). Refused:
// a path behind two separators other than the local extended-length form
// "\\?\X:\" (so "\\.\", "\\?\GLOBALROOT", "\\?\UNC\", "\\server\share"),
// the NT form "\??\", and an element other than "." and ".." that ends in a
// dot or a space, holds a colon beyond the drive (a stream), a control byte
// or one of "*<>?|, or is a device name. Returns empty when the path passes,
// else the message naming `option` and the element (control bytes escaped).
std::string windows_command_path_fault(std::string_view option, std::string_view path);

// `text` with every byte that is neither printable ASCII nor part of a
// well-formed UTF-8 character outside the controls written as \xNN in lower
// case hex: C0 controls, DEL, the C1 controls U+0080-U+009F (C2 80 to C2 9F,
// which a terminal may read as CSI and the like) and every byte of invalid
// UTF-8 (stray continuation bytes, cut sequences, overlong forms, surrogates,
// code points above U+10FFFF). So a name carrying CR, LF or an escape keeps a
// message on one line and cannot drive a terminal. Other bytes, backslashes
// included, pass as they are, so escaping twice changes nothing more.
std::string escape_control_bytes(std::string_view text);

}  // namespace kestrovan::delta
