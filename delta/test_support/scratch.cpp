/*
 * Writes file trees to disk, reads them back as maps that tests can compare, and generates
 * repeatable filler bytes.
 */
#include "delta/test_support/scratch.h"

#include <fstream>
#include <stdexcept>

namespace kestrovan::delta::testing {

void write_tree(const std::filesystem::path& root, const FileMap& files) {
    std::filesystem::create_directories(root);
    for (const auto& [path, content] : files) {
        write_file(root / std::filesystem::path(path), content);
    }
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("could not read test file");
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FileMap read_tree(const std::filesystem::path& root) {
    FileMap files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // Directories leave no entry, so trees that differ only in empty directories compare
        // equal.
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), root).generic_string()] =
                read_file(entry.path());
        }
    }
    return files;
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    // The added 1 makes seed 0 start at state 1, whose first byte is 0x21. From state 0 the shifts
    // and xors would yield zeros forever. Unsigned arithmetic wraps, so a seed gives the same
    // bytes on every platform.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

}  // namespace kestrovan::delta::testing
