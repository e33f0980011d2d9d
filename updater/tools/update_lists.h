// Release-side tooling: the two authenticated lists of a staged release, in
// the serialized form the updater's command line takes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "updater/lists.h"

namespace kestrovan::updater::tools {

// Every regular file below `releaseRoot` with its size and SHA-256, relative
// paths with "/" separators. Throws std::runtime_error for anything that is
// not a regular file or directory (links are refused, never followed).
SourceInventory inventoryOfRelease(const std::filesystem::path& releaseRoot);

// The canonical texts; they throw std::runtime_error with the list's message
// when a list cannot be written (too many entries, unsafe path, over 24 KiB).
std::string serializedInventory(const std::filesystem::path& releaseRoot);
std::string serializedDeletions(const std::vector<std::string>& utf8Paths);

}  // namespace kestrovan::updater::tools
