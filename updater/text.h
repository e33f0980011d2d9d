// Text conversions shared by the updater: UTF-16 paths, UTF-8 files and lists.
//
// Paths are std::wstring. wchar_t holds UTF-16 code units on Windows and
// UTF-32 code points on Linux; every function here produces the same result
// for the same UTF-16 text on both, so lists and keys written on one platform
// read identically on the other.
#pragma once

#include <string>
#include <string_view>

namespace kestrovan::updater {

// The path as UTF-16 code units. Throws std::system_error
// (errc::illegal_byte_sequence) when a wide character cannot be expressed in
// UTF-16 (Linux only: a value above U+10FFFF).
std::u16string toUtf16(std::wstring_view text);

// As toUtf16, but a value that UTF-16 cannot hold becomes U+FFFD.
std::u16string toUtf16Replacing(std::wstring_view text);

// The UTF-16 text as a wide string. Never fails; on Linux a valid surrogate
// pair becomes one code point and an unpaired surrogate is kept as it is.
std::wstring fromUtf16(std::u16string_view text);

// Strict UTF-8 encoding of a wide string. Throws std::system_error
// (errc::illegal_byte_sequence) on an unpaired surrogate.
std::string wideToUtf8(std::wstring_view text);

// UTF-8 encoding that replaces every unpaired surrogate by U+FFFD instead of
// failing (the behaviour of WideCharToMultiByte without flags).
std::string wideToUtf8Replacing(std::wstring_view text);

// Strict UTF-8 decoding: overlong forms, surrogates, values above U+10FFFF and
// truncated sequences throw std::system_error (errc::illegal_byte_sequence).
std::wstring utf8ToWide(std::string_view bytes);

}  // namespace kestrovan::updater
