/*
 * Serves the fuzz targets and the seed writer with a scratch directory, whole-file writes and a
 * reporting abort. The directory belongs to a function-local static, so its destructor removes it
 * at normal exit, while propertyFailed aborts without running destructors and leaves it behind.
 */
#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace kestrovan::fuzz {
namespace {

std::filesystem::path makeScratch() {
    std::error_code ec;
    std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) {
        base = "/tmp";
    }
    std::string pattern = (base / "kestrovan-fuzz-XXXXXX").string();
    // mkdtemp: a fresh name of our own with mode 0700, never an existing one.
    if (mkdtemp(pattern.data()) == nullptr) {
        propertyFailed("cannot create the scratch directory", pattern);
    }
    return pattern;
}

struct Scratch {
    std::filesystem::path path = makeScratch();
    ~Scratch() {
        // With an error code, a failed removal is ignored and cannot throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace

const std::filesystem::path& scratchDirectory() {
    static const Scratch scratch;
    return scratch.path;
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the test below also sees errors that appear only then.
    out.close();
    if (!out) {
        propertyFailed("cannot write scratch file", path.string());
    }
}

void propertyFailed(std::string_view what, std::string_view detail) {
    // A string_view need not end in a zero byte, hence the explicit length.
    std::fprintf(stderr, "\n*** property broken: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    if (!detail.empty()) {
        std::fprintf(stderr, "*** %.*s\n", static_cast<int>(detail.size()), detail.data());
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace kestrovan::fuzz
