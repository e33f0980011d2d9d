// Path text conversions of the delta commands: command-line values and
// release path components to paths, paths to text for messages.
#pragma once

#include <filesystem>
#include <string>

namespace kestrovan::delta {

// A command-line value (UTF-8 bytes) as a file-system path. Throws
// std::runtime_error carrying the system's text when the bytes cannot be
// converted.
std::filesystem::path path_from_utf8(const std::string& text);

// Refuses a path value of the command line (`option` is its name) that names
// no local file or directory by plain names where the file system is a
// Windows one: throws std::runtime_error with the message of
// windows_command_path_fault. POSIX names are bytes, and "CON" or "a:b" are
// ordinary names there, so on POSIX it accepts every value.
void check_command_path(const std::string& option, const std::string& value);

// Whether the error stream is a terminal (a console on Windows) that a
// person watches, rather than a file or pipe that a script reads.
bool error_stream_is_terminal();

// A path as UTF-8 text for messages.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace kestrovan::delta
