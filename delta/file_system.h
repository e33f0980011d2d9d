// The few operating-system calls of the delta commands that the standard
// library does not offer in the form they need.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrovan::delta {

// Creates `path` as a new empty file and closes it at once. Returns false when
// anything already exists there or the file cannot be created; never follows
// a link at `path`.
bool create_new_file(const std::filesystem::path& path);

// Creates the single directory `path` (its parent must exist). Returns true
// only when this call created it; false when it existed already or failed.
bool create_one_directory(const std::filesystem::path& path);

enum class NewFileResult { written, exists, create_failed, write_failed };

// Creates `path` as a new file and writes `size` bytes to it through the same
// handle. Never follows or replaces anything already at `path` (a link
// planted there included): that is reported as `exists`.
NewFileResult write_new_file(const std::filesystem::path& path, const std::uint8_t* data,
                             std::size_t size);

// A command-line value (UTF-8 bytes) as a file-system path. Throws
// std::runtime_error carrying the system's text when the bytes cannot be
// converted.
std::filesystem::path path_from_utf8(const std::string& text);

// Whether the error stream is a terminal (a console on Windows) that a
// person watches, rather than a file or pipe that a script reads.
bool error_stream_is_terminal();

// A path as UTF-8 text for messages.
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace kestrovan::delta
