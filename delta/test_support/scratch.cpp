#include "delta/test_support/scratch.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>

namespace kestrovan::delta::testing {

ScratchDir::ScratchDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path candidate = base / ("kestrovan-delta-" + std::to_string(stamp) +
                                                        "-" + std::to_string(counter.fetch_add(1)));
        if (std::filesystem::create_directory(candidate)) {
            // The canonical form keeps the trees' overlap checks free of
            // symbolic links in the temporary directory's own path.
            path_ = std::filesystem::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("could not create a scratch directory");
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path ScratchDir::operator/(const std::string& relative) const {
    return path_ / std::filesystem::path(relative);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("could not write test file");
    }
}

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
        if (entry.is_regular_file()) {
            files[std::filesystem::relative(entry.path(), root).generic_string()] =
                read_file(entry.path());
        }
    }
    return files;
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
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
