#include "delta/tree/release_tree.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <set>
#include <utility>

#include "delta/tree/bounded_file.h"
#include "delta/tree/file_system.h"
#include "delta/tree/tree_directories.h"

namespace kestrovan::delta {
namespace {

constexpr std::string_view kDigestPrefix("kestrovan-tree-v1\0", 18);

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return lowered;
}

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(escape_control_bytes(message));
}

// Directories of the walk held open at once, besides the root; deeper
// ones close the shallowest, which is opened again from the root if its
// turn comes back.
constexpr std::size_t kHeldDirectories = 8;

using NativeName = std::filesystem::path::string_type;
constexpr auto kSeparator = std::filesystem::path::preferred_separator;

// A directory whose subdirectories are still to be walked. Its paths are
// plain strings: a path object would hold a list of every component, and
// building one per level costs the depth again at every level.
struct Level {
    std::optional<tree_fs::TreeDir> dir;        // empty once closed for the bound
    NativeName relative;                        // on-disk path below the root, native separators
    std::shared_ptr<const std::string> prefix;  // null for the root, else its release path and '/'
    std::vector<std::filesystem::path> children;  // still to visit, last first
};

}  // namespace

tree_fs::TreeDir open_release_root(const std::filesystem::path& path) {
    tree_fs::HeldParent parent(path);
    const tree_fs::TreeDir& dir = reached_parent(parent, path);
    // After a trailing separator the walk has reached the root itself.
    if (parent.name.empty()) {
        return std::move(*parent.dir);
    }
    check_release_entry(dir, parent.name, path, /*expect_directory=*/true);
    std::optional<tree_fs::TreeDir> root = dir.open_child(parent.name);
    if (!root) {
        fail("Could not enumerate release tree: " + tree_fs::display_text(path));
    }
    return std::move(*root);
}

ReleaseTree scan_release_tree(const std::filesystem::path& root, const ReleaseLimits& limits) {
    return scan_release_tree(open_release_root(root), root, limits);
}

ReleaseTree scan_release_tree(const tree_fs::TreeDir& root, const std::filesystem::path& root_path,
                              const ReleaseLimits& limits) {
    const std::string enumeration_error =
        "Could not enumerate release tree: " + tree_fs::display_text(root_path);

    ReleaseTree tree;
    std::uint64_t entries = 0;
    std::vector<tree_fs::DirectoryEntry> listed;
    // Two paths that differ only in case first differ in one directory's
    // names (their parents above are one directory), so the letter case is
    // compared among the names of one directory at a time. The names are the
    // tree's to choose: an ordered set keeps the cost n log n whatever they
    // are.
    std::set<std::string> lowered_names;

    // Checks every entry of one open directory in enumeration order, hashes
    // its files through it and returns its subdirectories, each already
    // checked and recorded, to be walked after it: a directory comes before
    // its content, and nothing below a link is enumerated.
    const auto read_level = [&](const tree_fs::TreeDir& dir, Level& level) {
        if (!dir.list(listed)) {
            fail(enumeration_error);
        }
        lowered_names.clear();
        for (tree_fs::DirectoryEntry& entry : listed) {
            if (entries == limits.max_entry_count) {
                fail("Release tree exceeds configured entry-count limit");
            }
            ++entries;

            // Names are joined with '/' component by component; a backslash
            // inside a POSIX name stays a character (the path rule refuses it).
            const std::string_view prefix = level.prefix ? *level.prefix : std::string_view();
            std::string name = tree_fs::component_to_utf8(entry.name);
            const auto path = [&] { return std::string(prefix) + name; };
            std::string reason;
            // The directories above passed the rule already; with the length of
            // the whole path held against the limit, the rule's verdict on the
            // path is its verdict on the last segment.
            if (prefix.size() + name.size() > limits.max_path_bytes) {
                reason = "path length is outside configured limits";
            }
            if (!reason.empty() || !validate_release_path(name, limits, &reason)) {
                fail("Unsafe release path '" + path() + "': " + reason);
            }
            if (!lowered_names.insert(ascii_lower(name)).second) {
                fail("Case-insensitive path alias rejected: " + path());
            }
            std::optional<tree_fs::EntryType> type = entry.type;
            if (!type) {
                type = dir.entry_type(entry.name);
                if (!type) {
                    fail("Could not inspect release entry: " + path());
                }
            }
            if (dir.is_reparse_point(entry.name) || *type == tree_fs::EntryType::symlink) {
                fail("Reparse point or symbolic link rejected: " + path());
            }
            if (*type == tree_fs::EntryType::directory) {
                tree.directories.insert(path());
                level.children.push_back(std::move(entry.name));
                continue;
            }

            // The checks are made on the file opened, and the bytes hashed are
            // read from it.
            // The on-disk path, for messages only.
            const auto source = [&] {
                return level.relative.empty() ? root_path / entry.name
                                              : root_path / level.relative / entry.name;
            };
            tree_fs::OpenedFileInfo info;
            std::optional<tree_fs::InputFile> file = dir.open_file(entry.name, info);
            if (!file) {
                if (!dir.entry_type(entry.name)) {
                    fail("Could not inspect path: " + tree_fs::display_text(source()));
                }
                fail("Could not open file for hashing: " + tree_fs::display_text(source()));
            }
            if (info.type != tree_fs::EntryType::regular) {
                fail("Non-ordinary release entry rejected: " + tree_fs::display_text(source()));
            }
            if (info.links != 1) {
                fail("Hard-linked release file rejected: " + tree_fs::display_text(source()));
            }
            if (tree.files.size() == limits.max_file_count) {
                fail("Release tree exceeds configured file-count limit");
            }
            std::uint64_t size = 0;
            Sha256Digest sha256 = hash_open_file(*file, source, limits.max_file_bytes, &size);
            if (size > std::numeric_limits<std::uint64_t>::max() - tree.total_bytes ||
                tree.total_bytes + size > limits.max_tree_bytes) {
                fail("Release tree exceeds configured aggregate-size limit");
            }
            tree.total_bytes += size;
            tree.files.push_back(ReleaseFile{ReleasePath(level.prefix, std::move(name)), size,
                                             sha256, info.identity});
        }
        std::reverse(level.children.begin(), level.children.end());
    };

    std::vector<Level> stack;
    {
        Level top;
        read_level(root, top);
        if (!top.children.empty()) {
            stack.push_back(std::move(top));
        }
    }
    while (!stack.empty()) {
        Level& parent = stack.back();
        if (!parent.dir && !parent.relative.empty()) {
            // Closed for the bound: walked to again from the root.
            std::optional<tree_fs::TreeDir> at;
            for (std::size_t begin = 0; begin <= parent.relative.size();) {
                const std::size_t end =
                    std::min(parent.relative.find(kSeparator, begin), parent.relative.size());
                const std::filesystem::path component(parent.relative.substr(begin, end - begin));
                at = at ? at->open_child(component) : root.open_child(component);
                if (!at) {
                    fail(enumeration_error);
                }
                begin = end + 1;
            }
            parent.dir = std::move(at);
        }
        const tree_fs::TreeDir& from = parent.dir ? *parent.dir : root;
        Level child;
        child.dir = from.open_child(parent.children.back());
        if (!child.dir) {
            fail(enumeration_error);
        }
        if (!parent.relative.empty()) {
            child.relative = parent.relative + kSeparator;
        }
        child.relative += parent.children.back().native();
        child.prefix = std::make_shared<const std::string>(
            (parent.prefix ? *parent.prefix : std::string()) +
            tree_fs::component_to_utf8(parent.children.back()) + "/");
        parent.children.pop_back();
        if (parent.children.empty()) {
            stack.pop_back();  // its last subdirectory is open: it is done
        }
        read_level(*child.dir, child);
        if (child.children.empty()) {
            continue;
        }
        stack.push_back(std::move(child));
        std::size_t held = 0;
        for (auto level = stack.rbegin(); level != stack.rend(); ++level) {
            if (level->dir && ++held > kHeldDirectories) {
                level->dir.reset();
            }
        }
    }

    std::sort(tree.files.begin(), tree.files.end(),
              [](const ReleaseFile& a, const ReleaseFile& b) { return a.path < b.path; });
    check_directory_representation(tree.directories, tree.files);
    tree.digest = compute_tree_digest(tree.files);
    return tree;
}

std::size_t shared_directory_length(std::string_view previous, std::string_view directory) {
    std::size_t shared = 0;
    for (std::size_t i = 0;
         i < std::min(previous.size(), directory.size()) && previous[i] == directory[i]; ++i) {
        if (directory[i] == '/') {
            shared = i + 1;
        }
    }
    return shared;
}

namespace {

// Files below one directory stand together in path order, so a file's
// directories that its predecessor does not share are new: each directory is
// met once, and the work per file is its length, not its depth times it.
// Calls `met` with each directory's path; stops at the first false.
template <typename Met>
void for_each_implied_directory(const std::vector<ReleaseFile>& files, Met&& met) {
    std::string_view previous;  // the directory part of the previous path, with its '/'
    for (const ReleaseFile& file : files) {
        const std::string_view directory = file.path.directory();
        const std::size_t shared = shared_directory_length(previous, directory);
        for (std::size_t slash = directory.find('/', shared); slash != std::string_view::npos;
             slash = directory.find('/', slash + 1)) {
            if (!met(directory.substr(0, slash))) {
                return;
            }
        }
        previous = directory;
    }
}

}  // namespace

std::set<std::string> implied_directories(const std::vector<ReleaseFile>& files) {
    std::set<std::string> implied;
    for_each_implied_directory(files, [&](std::string_view directory) {
        implied.emplace(directory);
        return true;
    });
    return implied;
}

void check_directory_representation(const std::set<std::string>& found,
                                    const std::vector<ReleaseFile>& files) {
    // Each implied directory is met once: when every one of them was found
    // and they are as many as were found, the two sets are equal, and the
    // implied set is not built beside the found one.
    std::size_t implied_count = 0;
    bool all_found = true;
    for_each_implied_directory(files, [&](std::string_view directory) {
        ++implied_count;
        all_found = found.contains(std::string(directory));
        return all_found;
    });
    if (all_found && implied_count == found.size()) {
        return;
    }
    const std::set<std::string> implied = implied_directories(files);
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

TreeDigestStream::TreeDigestStream(std::uint64_t file_count) {
    stream_.update(kDigestPrefix.data(), kDigestPrefix.size());
    stream_.update_u64_be(file_count);
}

void TreeDigestStream::add(const ReleasePath& path, std::uint64_t size,
                           const Sha256Digest& sha256) {
    const auto length = static_cast<std::uint32_t>(path.size());
    const std::uint8_t length_be[4] = {
        static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
        static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    stream_.update(length_be, sizeof length_be);
    for (const std::string_view part : {path.directory(), path.name()}) {
        if (!part.empty()) {
            stream_.update(part.data(), part.size());
        }
    }
    stream_.update_u64_be(size);
    stream_.update(sha256.data(), sha256.size());
}

Sha256Digest compute_tree_digest(const std::vector<ReleaseFile>& files) {
    TreeDigestStream stream(files.size());
    for (const ReleaseFile& file : files) {
        stream.add(file.path, file.size, file.sha256);
    }
    return stream.finish();
}

}  // namespace kestrovan::delta
