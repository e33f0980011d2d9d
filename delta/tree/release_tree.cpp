#include "delta/tree/release_tree.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "delta/tree/bounded_file.h"
#include "delta/tree/file_system.h"
#include "delta/tree/tree_directories.h"

namespace kestrovan::delta {
namespace {

constexpr std::string_view kDigestPrefix("kestrovan-tree-v1\0", 18);

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(escape_control_bytes(message));
}

// One open directory of the walk, with the release path that leads to it.
struct Level {
    tree_fs::DirectoryReader reader;
    std::filesystem::path dir;
    std::string prefix;  // "" for the root, else the directory's path and '/'
};

}  // namespace

ReleaseTree scan_release_tree(const std::filesystem::path& root, const ReleaseLimits& limits) {
    check_release_entry(root, /*expect_directory=*/true);
    const std::string enumeration_error =
        "Could not enumerate release tree: " + tree_fs::display_text(root);

    ReleaseTree tree;
    std::set<std::string> lowered_paths;
    std::vector<Level> stack;
    {
        std::optional<tree_fs::DirectoryReader> reader = tree_fs::DirectoryReader::open(root);
        if (!reader) {
            fail(enumeration_error);
        }
        stack.push_back(Level{std::move(*reader), root, std::string()});
    }

    // Depth first, a directory before its content. A directory is opened only
    // after it has passed every check, so nothing below a link is enumerated.
    std::uint64_t entries = 0;
    tree_fs::DirectoryEntry entry;
    while (!stack.empty()) {
        tree_fs::DirectoryReader::Step step = stack.back().reader.next(entry);
        if (step == tree_fs::DirectoryReader::Step::end) {
            stack.pop_back();
            continue;
        }
        if (step == tree_fs::DirectoryReader::Step::error) {
            fail(enumeration_error);
        }
        if (entries == limits.max_entry_count) {
            fail("Release tree exceeds configured entry-count limit");
        }
        ++entries;

        // Names are joined with '/' component by component; a backslash inside
        // a POSIX name stays a character (and the path rule refuses it).
        const Level& level = stack.back();
        std::string path = level.prefix + tree_fs::component_to_utf8(entry.name);
        std::filesystem::path source = level.dir / entry.name;

        std::string reason;
        if (!validate_release_path(path, limits, &reason)) {
            fail("Unsafe release path '" + path + "': " + reason);
        }
        if (!lowered_paths.insert(ascii_lower(path)).second) {
            fail("Case-insensitive path alias rejected: " + path);
        }
        std::optional<tree_fs::EntryType> type = entry.type;
        if (!type) {
            type = tree_fs::entry_type_no_follow(source);
            if (!type) {
                fail("Could not inspect release entry: " + path);
            }
        }
        if (tree_fs::has_reparse_attribute(source) || *type == tree_fs::EntryType::symlink) {
            fail("Reparse point or symbolic link rejected: " + path);
        }
        if (*type == tree_fs::EntryType::directory) {
            tree.directories.insert(path);
            std::optional<tree_fs::DirectoryReader> reader = tree_fs::DirectoryReader::open(source);
            if (!reader) {
                fail(enumeration_error);
            }
            stack.push_back(Level{std::move(*reader), source, path + "/"});
            continue;
        }

        check_release_entry(source, /*expect_directory=*/false);
        if (tree.files.size() == limits.max_file_count) {
            fail("Release tree exceeds configured file-count limit");
        }
        std::uint64_t size = 0;
        Sha256Digest sha256 = hash_file_bounded(source, limits.max_file_bytes, &size);
        if (size > std::numeric_limits<std::uint64_t>::max() - tree.total_bytes ||
            tree.total_bytes + size > limits.max_tree_bytes) {
            fail("Release tree exceeds configured aggregate-size limit");
        }
        tree.total_bytes += size;
        tree.files.push_back(ReleaseFile{std::move(path), std::move(source), size, sha256});
    }

    std::sort(tree.files.begin(), tree.files.end(),
              [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
    check_directory_representation(tree.directories, tree.files);
    tree.digest = compute_tree_digest(tree.files);
    return tree;
}

std::set<std::string> implied_directories(const std::vector<ReleaseFile>& files) {
    std::set<std::string> implied;
    for (const ReleaseFile& file : files) {
        for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
             slash = file.path.find('/', slash + 1)) {
            implied.insert(file.path.substr(0, slash));
        }
    }
    return implied;
}

void check_directory_representation(const std::set<std::string>& found,
                                    const std::vector<ReleaseFile>& files) {
    const std::set<std::string> implied = implied_directories(files);
    if (found == implied) {
        return;
    }
    std::string message = "Release tree contains an empty or unrepresented directory:";
    for (const std::string& dir : found) {
        if (!implied.contains(dir)) {
            message += " extra=" + dir;
        }
    }
    for (const std::string& dir : implied) {
        if (!found.contains(dir)) {
            message += " missing=" + dir;
        }
    }
    fail(std::move(message));
}

Sha256Digest compute_tree_digest(const std::vector<ReleaseFile>& files) {
    Sha256Stream stream;
    stream.update(kDigestPrefix.data(), kDigestPrefix.size());
    stream.update_u64_be(files.size());
    for (const ReleaseFile& file : files) {
        auto length = static_cast<std::uint32_t>(file.path.size());
        const std::uint8_t length_be[4] = {
            static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
        stream.update(length_be, sizeof length_be);
        stream.update(file.path.data(), file.path.size());
        stream.update_u64_be(file.size);
        stream.update(file.sha256.data(), file.sha256.size());
    }
    return stream.finish();
}

}  // namespace kestrovan::delta
