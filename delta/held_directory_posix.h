// Directories reached from the file-system root without following a link.
#pragma once

#include <filesystem>

namespace kestrovan::delta {

// The directory `dir` (made absolute and normalized lexically) opened by
// walking from "/" one component at a time with
// openat(O_DIRECTORY | O_NOFOLLOW): a link anywhere on the way, swapped in
// at any moment, fails the walk rather than redirect it. Returns the
// descriptor, or -1 with errno set.
int open_directory_from_root(const std::filesystem::path& dir);

}  // namespace kestrovan::delta
