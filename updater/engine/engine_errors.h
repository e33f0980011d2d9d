// The engine's three kinds of failure, each raised in one place.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {

// A fixed message, often followed by a path.
[[noreturn]] inline void throwRuntimeError(const std::string& message) {
    throw std::runtime_error(message);
}

// A fixed message and a platform error code; what() reads
// "<message>: <the system's description of the code>" (just the description
// when the message is empty). A refusal of the trust rule names the path it
// carries (refusedPath) before its reason.
[[noreturn]] inline void throwSystemError(const std::error_code& ec, const std::string& message) {
    const std::string refused = refusedPath(ec);
    if (!refused.empty())
        throw std::system_error(ec, message.empty() ? refused : message + ": " + refused);
    if (message.empty())
        throw std::system_error(ec);
    throw std::system_error(ec, message);
}

// A failed standard file-system operation ("create_directories", "status").
[[noreturn]] inline void throwFilesystemError(const char* operation,
                                              const std::filesystem::path& path,
                                              const std::error_code& ec) {
    throw std::filesystem::filesystem_error(operation, path, ec);
}

}  // namespace kestrovan::updater
