// Helpers shared by the delta tests: small file trees and whole-file reads for
// comparing them. The scratch directory and single files come from the tree's
// test support, the delta tool's one set of helpers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "delta/tree/test_support.h"

namespace kestrovan::delta::testing {

// Release path ('/'-separated) to content.
using FileMap = std::map<std::string, std::string>;

// Creates `root` and writes every file of `files` below it.
void write_tree(const std::filesystem::path& root, const FileMap& files);
std::string read_file(const std::filesystem::path& path);
// Every file below `root`, keyed by its '/'-separated relative path.
FileMap read_tree(const std::filesystem::path& root);

// Deterministic bytes that compress poorly (a simple generator, not random).
std::string noise(std::size_t size, std::uint32_t seed);

}  // namespace kestrovan::delta::testing
