/*
 * Builds the two serialized lists: one from a release tree on disk, by walking it and hashing each
 * file, the other from paths given as UTF-8 text. Both collect entries in memory and hand them to
 * a list writer. Directory iteration has no specified order, so nothing here may rely on the order
 * of the entries.
 */
#include "updater/tools/update_lists.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "updater/engine/sha256.h"
#include "updater/text.h"

namespace kestrovan::updater::tools {
namespace fs = std::filesystem;

namespace {

// Counts the size from the bytes it hashes rather than asking the file system, so size and digest
// describe the same read.
std::string sha256OfFile(const fs::path& file, std::uint64_t& size) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("Could not open " + file.string());
    Sha256 hash;
    std::vector<char> buffer(1 << 16);
    size = 0;
    while (in) {
        // The last read usually comes up short and sets the fail bit, yet gcount still tells how
        // much arrived. A file of 70000 bytes is hashed as 65536 and then 4464. For the same
        // reason only bad(), not fail(), means an error after the loop.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            hash.update(buffer.data(), static_cast<std::size_t>(got));
            size += static_cast<std::uint64_t>(got);
        }
    }
    if (in.bad())
        throw std::runtime_error("Could not read " + file.string());
    const auto digest = hash.finish();
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace

SourceInventory inventoryOfRelease(const fs::path& releaseRoot) {
    // symlink_status does not follow links, so a root that is itself a link to a directory is
    // refused.
    if (!fs::is_directory(fs::symlink_status(releaseRoot)))
        throw std::runtime_error("Not a release directory: " + releaseRoot.string());
    SourceInventory inventory;
    for (auto it = fs::recursive_directory_iterator(releaseRoot);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::file_status status = it->symlink_status();
        if (fs::is_directory(status))
            continue;
        if (!fs::is_regular_file(status))
            throw std::runtime_error("Not a regular file: " + it->path().string());
        SourceInventoryEntry entry;
        // generic_u8string gives "/" separators and UTF-8 whatever the locale or platform.
        const std::u8string portable = fs::relative(it->path(), releaseRoot).generic_u8string();
        const std::string relative(reinterpret_cast<const char*>(portable.data()), portable.size());
        entry.relativePath = utf8ToWide(relative);
        entry.sha256 = sha256OfFile(it->path(), entry.size);
        inventory.push_back(std::move(entry));
    }
    return inventory;
}

std::string serializedInventory(const fs::path& releaseRoot) {
    return writeSourceInventory(inventoryOfRelease(releaseRoot));
}

std::string serializedDeletions(const std::vector<std::string>& utf8Paths) {
    ManagedDeletionList deletions;
    for (const std::string& path : utf8Paths)
        deletions.push_back(utf8ToWide(path));
    return writeManagedDeletionList(deletions);
}

}  // namespace kestrovan::updater::tools
