/*
 * Lower-cases UTF-16 text through Win32, either by mapping it into a newly sized string or by
 * rewriting a copy in place.
 */
#include <windows.h>

#include "updater/casefold.h"

namespace kestrovan::updater {

std::u16string lowerCaseInvariant(const std::u16string& text) {
    // LCMapStringEx fails on a source length of 0, so empty text returns early.
    if (text.empty())
        return text;
    const auto* source = reinterpret_cast<LPCWSTR>(text.data());
    // A destination size of 0 only asks for the length needed; with an explicit source length, no
    // terminator is counted.
    const int length = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, source,
                                     static_cast<int>(text.size()), /*lpDestStr=*/nullptr,
                                     /*cchDest=*/0, nullptr, nullptr, 0);
    if (length <= 0)
        return text;
    std::u16string out(static_cast<size_t>(length), u'\0');
    const int written =
        LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, source, static_cast<int>(text.size()),
                      reinterpret_cast<LPWSTR>(out.data()), length, nullptr, nullptr, 0);
    if (written <= 0)
        return text;
    out.resize(static_cast<size_t>(written));
    return out;
}

std::u16string lowerCaseBuffer(const std::u16string& text) {
    std::u16string out = text;
    if (!out.empty()) {
        // Changes the buffer in place and keeps its length, so no resize follows.
        CharLowerBuffW(reinterpret_cast<LPWSTR>(out.data()), static_cast<DWORD>(out.size()));
    }
    return out;
}

}  // namespace kestrovan::updater
