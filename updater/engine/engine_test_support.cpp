#include "updater/engine/engine_test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kestrovan::updater::testing {
namespace fs = std::filesystem;

ScratchDirectory::ScratchDirectory() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (;;) {
        path_ = fs::temp_directory_path() /
                ("kestrovan-engine-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        if (fs::create_directory(path_))
            break;
    }
    // The canonical form, so that links in the temporary directory's own path
    // do not look like links below a root.
    path_ = fs::canonical(path_);
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool windowsPaths() {
    return fs::path::preferred_separator == L'\\';
}

}  // namespace kestrovan::updater::testing
