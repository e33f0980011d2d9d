/*
 * Gives tests real files to work on: a scratch directory that deletes itself, writers for file
 * content, and probes of what the file system offers. Setup that fails throws, while missing hard
 * links are returned as false with a reason, so that the test can skip.
 */
#include "delta/tree/test_support.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "delta/tree/file_system.h"

namespace kestrovan::delta::testing {
namespace fs = std::filesystem;

namespace {

// Deletes the tree without following links: links are removed as entries.
void remove_tree(const fs::path& path) {
    // Listing errors land here instead of being thrown, because this runs from a destructor; they
    // end the loop.
    std::error_code ec;
    if (tree_fs::entry_type_no_follow(path) == tree_fs::EntryType::directory) {
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
            remove_tree(it->path());
        }
    }
    // Comes after the children, since a directory must be empty to be removed.
    remove_link(path);
}

}  // namespace

ScratchDir::ScratchDir() {
    // Shared by the whole process, so two directories made at the same clock value still get
    // different names.
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            fs::temp_directory_path() / ("kestrovan-delta-" + std::to_string(stamp) + "-" +
                                         std::to_string(counter.fetch_add(1)));
        // False means the name was already taken, and the next attempt draws a new counter value;
        // other failures throw.
        if (fs::create_directory(candidate)) {
            // The canonical form keeps the trees' overlap checks free of
            // symbolic links in the temporary directory's own path.
            path_ = fs::canonical(candidate);
            return;
        }
    }
    throw std::runtime_error("could not create a scratch directory");
}

ScratchDir::~ScratchDir() {
    remove_tree(path_);
}

fs::path ScratchDir::operator/(std::string_view relative) const {
    fs::path joined = path_ / fs::path(std::u8string(relative.begin(), relative.end()));
    // On Windows "a/b" becomes a\b.
    return joined.make_preferred();
}

void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // The stream keeps earlier failures, so this one check also covers a failed open or write.
    if (!out.flush()) {
        throw std::runtime_error("test could not write " + path.string());
    }
}

void append_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out.flush()) {
        throw std::runtime_error("test could not append to " + path.string());
    }
}

bool make_hard_link(const fs::path& existing, const fs::path& link, std::string& why) {
    std::error_code ec;
    fs::create_hard_link(existing, link, ec);
    if (ec) {
        why = "hard links are not available here: " + ec.message();
        return false;
    }
    return true;
}

bool names_are_case_sensitive(const fs::path& dir) {
    fs::path probe = dir / "case-probe";
    write_file(probe, "lower");
    std::error_code ec;
    bool sensitive = !fs::exists(dir / "CASE-PROBE", ec);
    // Removed so that a later scan of `dir` does not count the probe.
    fs::remove(probe, ec);
    return sensitive;
}

}  // namespace kestrovan::delta::testing
