/*
 * Converts between wide strings, UTF-16 and UTF-8, with UTF-16 as the middle form in both
 * directions: wide text becomes UTF-16 before it is encoded, and decoded UTF-8 is gathered as
 * UTF-16 before it becomes wide. The width of wchar_t picks the branch at compile time; where it
 * is 16 bits, the wide step is a plain copy, so unpaired surrogates pass through it and are dealt
 * with by the encoder. No state is kept between calls.
 */
#include "updater/text.h"

#include <cstdint>
#include <system_error>

namespace kestrovan::updater {
namespace {

[[noreturn]] void throwIllegalSequence(const char* what) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), what);
}

// A separate function so that the check compiles without a warning where
// wchar_t is 16 bits wide and the value can never exceed the range.
bool isBeyondUnicode(std::uint32_t value) {
    return value > 0x10FFFF;
}

bool isHighSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDBFF;
}
bool isLowSurrogate(char32_t c) {
    return c >= 0xDC00 && c <= 0xDFFF;
}

// Expects a code point of at most U+10FFFF that is not a surrogate and checks neither; utf16ToUtf8
// sees to both before calling. For example U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Encodes UTF-16 as UTF-8; an unpaired surrogate either throws or becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view text, bool replaceInvalid) {
    std::string out;
    // A lower bound only: one UTF-16 unit can need up to three bytes, and the string then grows.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            // Each half carries ten bits above the 0x10000 offset: D83D DE00 gives 0x10000 + (0x3D
            // << 10) + 0x200 = 0x1F600. The extra increment below skips the low half, which would
            // otherwise be met again as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (isHighSurrogate(c) || isLowSurrogate(c)) {
            if (!replaceInvalid)
                throwIllegalSequence("Path is not valid UTF-16");
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

}  // namespace

std::u16string toUtf16(std::wstring_view text) {
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return std::u16string(text.begin(), text.end());
    } else {
        std::u16string out;
        out.reserve(text.size());
        for (wchar_t w : text) {
            // The cast is to an unsigned type, so a negative wchar_t turns into a huge value and
            // fails the range check as well.
            auto c = static_cast<char32_t>(w);
            if (c > 0x10FFFF)
                throwIllegalSequence("Path is not valid UTF-16");
            if (c >= 0x10000) {
                // The reverse of the pairing in utf16ToUtf8: U+1F600 leaves 0xF600, whose upper
                // bits 0x3D give D83D and whose lower ten bits 0x200 give DE00.
                c -= 0x10000;
                out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
                out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
            } else {
                out.push_back(static_cast<char16_t>(c));
            }
        }
        return out;
    }
}

std::wstring fromUtf16(std::u16string_view text) {
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return std::wstring(text.begin(), text.end());
    } else {
        std::wstring out;
        out.reserve(text.size());
        for (size_t i = 0; i < text.size(); ++i) {
            char32_t c = text[i];
            if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            }
            // An unpaired surrogate lands here unchanged, which is why this direction has nothing
            // to throw for.
            out.push_back(static_cast<wchar_t>(c));
        }
        return out;
    }
}

std::string wideToUtf8(std::wstring_view text) {
    return utf16ToUtf8(toUtf16(text), false);
}

std::u16string toUtf16Replacing(std::wstring_view text) {
    if constexpr (sizeof(wchar_t) == sizeof(char16_t)) {
        return toUtf16(text);
    } else {
        // Out-of-range values are replaced in a copy first, so the range check in toUtf16 cannot
        // throw. Surrogates are left alone here; wideToUtf8Replacing has utf16ToUtf8 replace the
        // unpaired ones.
        std::wstring checked(text);
        for (wchar_t& w : checked) {
            if (isBeyondUnicode(static_cast<std::uint32_t>(w)))
                w = static_cast<wchar_t>(0xFFFD);
        }
        return toUtf16(checked);
    }
}

std::string wideToUtf8Replacing(std::wstring_view text) {
    return utf16ToUtf8(toUtf16Replacing(text), true);
}

std::wstring utf8ToWide(std::string_view bytes) {
    std::u16string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        char32_t c = 0;
        size_t extra = 0;
        // The smallest code point that needs a sequence of this length. It exposes overlong forms:
        // C0 AF decodes to 0x2F, below the minimum of 0x80, and is refused.
        char32_t minimum = 0;
        if (b0 < 0x80) {
            c = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            c = b0 & 0x1F, extra = 1, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            c = b0 & 0x0F, extra = 2, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            c = b0 & 0x07, extra = 3, minimum = 0x10000;
        } else {
            throwIllegalSequence("Invalid UTF-8 text");
        }
        // Must come before the loop, which reads bytes[i + k] unchecked. The subtraction cannot
        // wrap, because i is below the size here.
        if (bytes.size() - i - 1 < extra)
            throwIllegalSequence("Invalid UTF-8 text");
        for (size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80)
                throwIllegalSequence("Invalid UTF-8 text");
            c = (c << 6) | (b & 0x3F);
        }
        // Sequences of the right shape can still encode a surrogate: ED A0 80 decodes to D800 and
        // is refused here.
        if (c < minimum || c > 0x10FFFF || isHighSurrogate(c) || isLowSurrogate(c)) {
            throwIllegalSequence("Invalid UTF-8 text");
        }
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
        i += extra + 1;
    }
    return fromUtf16(out);
}

}  // namespace kestrovan::updater
