#include "delta/rooted_dir.h"

#include <stdexcept>

namespace kestrovan::delta {

std::vector<std::string> release_path_components(const std::string& release_path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = release_path.find('/', start);
        parts.push_back(release_path.substr(start, slash - start));
        if (slash == std::string::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

void RootedDir::write_new_file(const std::string& release_path, std::span<const std::uint8_t> bytes,
                               std::uint32_t permissions) {
    RootedFile file = create_file(release_path, permissions);
    if (!file.write(bytes.data(), bytes.size()) || !file.close()) {
        throw std::runtime_error("Could not finish target file: " + release_path);
    }
}

std::vector<std::uint8_t> RootedDir::read_file(const std::string& release_path,
                                               std::uint64_t max_bytes) {
    std::uint64_t size = 0;
    RootedFile file = open_file(release_path, max_bytes, &size);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::optional<std::size_t> n = file.read(bytes.data() + done, bytes.size() - done);
        if (!n || *n == 0) {
            throw std::runtime_error("Could not read file: " + release_path);
        }
        done += *n;
    }
    return bytes;
}

}  // namespace kestrovan::delta
