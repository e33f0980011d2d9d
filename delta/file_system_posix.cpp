#include "delta/file_system.h"

#include <unistd.h>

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

}  // namespace kestrovan::delta
