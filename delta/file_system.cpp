/*
 * Path queries through the standard library.
 */
#include "delta/file_system.h"

namespace kestrovan::delta {

bool name_is_taken(const std::filesystem::path& path) {
    // symlink_status does not follow links, so a dangling symlink counts as taken.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

std::filesystem::path absolute_path(const std::filesystem::path& path) {
    return std::filesystem::absolute(path);
}

}  // namespace kestrovan::delta
