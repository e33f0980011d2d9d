#include "delta/file_system.h"

namespace kestrovan::delta {

// POSIX paths are byte strings; command-line values are taken as they come.
std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace kestrovan::delta
