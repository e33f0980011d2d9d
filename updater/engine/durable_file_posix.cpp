// Path forms on POSIX: the native form is UTF-8 bytes.
#include "updater/engine/durable_file.h"
#include "updater/text.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

// POSIX has no MAX_PATH limit to lift and no "\\?\" prefix; a backslash is an
// ordinary character in a file name, so turning it into a separator would
// change which file is meant. The path is used as it is.
fs::path toExtendedLengthPath(const fs::path& path) {
    return path;
}

// std::filesystem converts wide strings with the locale's code page, which may
// be "C" and then fails on every non-ASCII character; UTF-8 is converted here.
fs::path nativePath(std::wstring_view widePath) {
    return fs::path(wideToUtf8(widePath));
}

std::wstring widePath(const fs::path& path) {
    return utf8ToWide(path.native());
}

std::string displayPath(const fs::path& path) {
    return path.native();
}

}  // namespace kestrovan::updater
