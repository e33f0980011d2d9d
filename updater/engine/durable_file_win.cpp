// Path forms on Windows: the native form is UTF-16.
#include <windows.h>

#include "updater/engine/durable_file.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

fs::path toExtendedLengthPath(const fs::path& path) {
    std::wstring text = path.native();
    for (wchar_t& c : text) {
        if (c == L'/')
            c = L'\\';
    }
    if (text.rfind(LR"(\\?\)", 0) == 0)
        return fs::path(text);
    if (text.rfind(LR"(\\)", 0) == 0)
        return fs::path(LR"(\\?\UNC\)" + text.substr(2));
    if (fs::path(text).is_absolute())
        return fs::path(LR"(\\?\)" + text);
    return fs::path(text);
}

fs::path nativePath(std::wstring_view widePath) {
    return fs::path(std::wstring(widePath));
}

std::wstring widePath(const fs::path& path) {
    return path.native();
}

// The file-system code page (the ANSI code page unless SetFileApisToOEM was
// called, which this program never does); unmappable characters become "?".
std::string displayPath(const fs::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty())
        return {};
    const int length =
        WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                            /*lpMultiByteStr=*/nullptr, 0,
                            /*lpDefaultChar=*/nullptr, /*lpUsedDefaultChar=*/nullptr);
    if (length <= 0)
        return std::string(wide.size(), '?');
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(),
                        length,
                        /*lpDefaultChar=*/nullptr, /*lpUsedDefaultChar=*/nullptr);
    return narrow;
}

}  // namespace kestrovan::updater
