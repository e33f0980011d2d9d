#include <locale.h>
#include <wctype.h>

#include "updater/casefold.h"

namespace kestrovan::updater {
namespace {

// Windows lower-cases with the simple, one-to-one case mapping of the Unicode
// tables, code unit by code unit; surrogate halves (characters outside the
// Basic Multilingual Plane) are left alone. glibc's towlower_l in the C.UTF-8
// locale uses the same simple mapping of UnicodeData.txt, so we apply it to
// every BMP code unit and keep the result only when it is again a single BMP
// code unit. Without the C.UTF-8 locale only ASCII letters are folded.
locale_t unicodeLocale() {
    static const locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return locale;
}

char16_t lowerUnit(char16_t unit) {
    if (unit >= u'A' && unit <= u'Z')
        return static_cast<char16_t>(unit + 32);
    if (unit < 0x80 || (unit >= 0xD800 && unit <= 0xDFFF))
        return unit;
    const locale_t locale = unicodeLocale();
    if (locale == static_cast<locale_t>(nullptr))
        return unit;
    const wint_t lowered = towlower_l(static_cast<wint_t>(unit), locale);
    if (lowered > 0xFFFF || (lowered >= 0xD800 && lowered <= 0xDFFF))
        return unit;
    return static_cast<char16_t>(lowered);
}

}  // namespace

// Stands in for LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE).
std::u16string lowerCaseInvariant(const std::u16string& text) {
    std::u16string out = text;
    for (char16_t& unit : out)
        unit = lowerUnit(unit);
    return out;
}

// Stands in for CharLowerBuffW, which uses the same one-to-one table.
std::u16string lowerCaseBuffer(const std::u16string& text) {
    return lowerCaseInvariant(text);
}

}  // namespace kestrovan::updater
