/*
 * Makes and removes links through the POSIX calls symlink, unlink and rmdir, reporting a failed
 * creation as text in `why`.
 */
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "delta/tree/test_support.h"

namespace kestrovan::delta::testing {

// `to_directory` goes unused because a POSIX symlink does not record what kind of target it has.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                  bool to_directory, std::string& why) {
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        why = std::string("symlink failed: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool make_junction(const std::filesystem::path&, const std::filesystem::path&, std::string& why) {
    why = "junctions exist only on Windows";
    return false;
}

std::filesystem::path verbatim(const std::filesystem::path& path) {
    return path;
}

// unlink acts on the link itself; rmdir follows only for a directory.
void remove_link(const std::filesystem::path& link) {
    if (::unlink(link.c_str()) == 0) {
        return;
    }
    if (errno == EISDIR || errno == EPERM) {  // Linux reports EPERM for a directory
        ::rmdir(link.c_str());
    }
}

}  // namespace kestrovan::delta::testing
