// Helpers every fuzz target shares: input views, a private scratch directory
// and the report of a broken property.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::fuzz {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A directory of this process's own, created on first use (mode 0700 under
// $TMPDIR or /tmp) and removed when the process exits normally.
const std::filesystem::path& scratchDirectory();

// Writes `bytes` to `path`, replacing what was there; aborts when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Reports a broken property on standard error and aborts, so that libFuzzer
// records the input as a crash.
[[noreturn]] void propertyFailed(std::string_view what, std::string_view detail = {});

}  // namespace kestrovan::fuzz
