#include "delta/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrovan::delta {

// O_EXCL is the twin of CREATE_NEW: it fails for any existing entry, and
// together with O_CREAT it refuses a symbolic link at the path instead of
// following it.
bool create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

// mkdir fails with EEXIST for anything already at the path, as CreateDirectoryW
// does with ERROR_ALREADY_EXISTS.
bool create_one_directory(const std::filesystem::path& path) {
    return ::mkdir(path.c_str(), 0777) == 0;
}

// POSIX paths are byte strings; command-line values are taken as they come.
std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

}  // namespace kestrovan::delta
