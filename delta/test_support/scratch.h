// Helpers shared by the delta tests: a scratch directory that removes itself,
// small file trees, and whole-file reads for comparing them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrovan::delta::testing {

class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& relative) const;

  private:
    std::filesystem::path path_;
};

// Release path ('/'-separated) to content.
using FileMap = std::map<std::string, std::string>;

// Creates `root` and writes every file of `files` below it.
void write_tree(const std::filesystem::path& root, const FileMap& files);
void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file(const std::filesystem::path& path);
// Every file below `root`, keyed by its '/'-separated relative path.
FileMap read_tree(const std::filesystem::path& root);

// Deterministic bytes that compress poorly (a simple generator, not random).
std::string noise(std::size_t size, std::uint32_t seed);

}  // namespace kestrovan::delta::testing
