// Case folding for path comparison, behind the platform layer.
#pragma once

#include <string>

namespace kestrovan::updater {

// Lower-cases UTF-16 text under the invariant locale, one code unit for one
// code unit (LCMapStringEx with LCMAP_LOWERCASE on Windows). If the system
// refuses the mapping, the text is returned unchanged.
std::u16string lowerCaseInvariant(const std::u16string& text);

// Lower-cases UTF-16 text the way CharLowerBuffW does on Windows.
std::u16string lowerCaseBuffer(const std::u16string& text);

}  // namespace kestrovan::updater
