#include "delta/file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "delta/held_directory_posix.h"

namespace kestrovan::delta {

bool error_stream_is_terminal() {
    return ::isatty(STDERR_FILENO) == 1;
}

// POSIX names are bytes: "CON", "a." and "a:b" are ordinary names here.
void check_command_path(const std::string& /*option*/, const std::string& /*value*/) {}

// POSIX paths are byte strings; command-line values are taken as they come.
std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    return path.native();
}

int open_directory_from_root(const std::filesystem::path& dir) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(dir, error).lexically_normal();
    if (error || !absolute.has_root_directory()) {
        errno = EINVAL;
        return -1;
    }
    int at = ::open("/", kFlags);
    for (const std::filesystem::path& component : absolute.relative_path()) {
        if (at < 0 || component.empty()) {
            break;
        }
        const int next = ::openat(at, component.c_str(), kFlags);
        const int saved = errno;
        ::close(at);
        errno = saved;
        at = next;
    }
    return at;
}

}  // namespace kestrovan::delta
