// The walk from a volume's root to a directory, written once over the
// platform's one-element opens (TreeDir::open_volume_root, open_child): every
// directory the delta tool holds is reached through it.
#include <optional>
#include <system_error>
#include <utility>

#include "delta/tree/file_system.h"

namespace kestrovan::delta::tree_fs {

// On success blocked is empty and dir holds the last directory. On failure blocked names the first
// element that would not open, while dir still holds its parent, if one was reached: if b in
// C:\a\b\c is a junction, blocked is C:\a\b and dir holds C:\a. An empty argument leaves both
// unset.
RootWalk walk_from_root(const std::filesystem::path& dir) {
    RootWalk walk;
    std::error_code error;
    const std::optional<std::filesystem::path> absolute = absolute_path(dir, error);
    if (!absolute) {
        walk.blocked = dir;
        return walk;
    }
    // Dots are resolved in the text before the walk, since on Windows open_relative refuses a ..
    // element.
    const std::filesystem::path normal = absolute->lexically_normal();
    std::filesystem::path at = normal.root_path();
    walk.dir = TreeDir::open_volume_root(normal);
    if (!walk.dir) {
        walk.blocked = at;
        return walk;
    }
    for (const std::filesystem::path& element : normal.relative_path()) {
        // A trailing separator leaves an empty last element: the same directory.
        if (element.empty()) {
            continue;
        }
        at /= element;
        std::optional<TreeDir> next = walk.dir->open_child(element);
        if (!next) {
            walk.blocked = at;
            const std::optional<EntryType> type = walk.dir->entry_type(element);
            // The reparse test also catches Windows reparse points whose type is reported only as
            // other.
            walk.blocked_by_link = walk.dir->is_reparse_point(element) ||
                                   type == EntryType::symlink || type == EntryType::junction;
            return walk;
        }
        walk.dir = std::move(next);
    }
    return walk;
}

std::optional<TreeDir> open_directory_from_root(const std::filesystem::path& dir) {
    RootWalk walk = walk_from_root(dir);
    // After a blocked walk, dir may still hold an ancestor, which must not pass for the requested
    // directory.
    if (!walk.blocked.empty()) {
        return std::nullopt;
    }
    return std::move(walk.dir);
}

std::filesystem::path absolute_or_throw(const std::filesystem::path& path) {
    std::error_code error;
    std::optional<std::filesystem::path> absolute = absolute_path(path, error);
    if (!absolute) {
        throw std::filesystem::filesystem_error("absolute", path, error);
    }
    return std::move(*absolute);
}

// Ends in one of three states: dir held, link naming the link that stopped the walk, or neither
// when the parent could not be reached for another reason.
HeldParent::HeldParent(const std::filesystem::path& path) {
    const std::filesystem::path absolute = absolute_or_throw(path);
    parent_path = absolute.parent_path();
    name = absolute.filename();
    RootWalk walk = walk_from_root(parent_path);
    if (walk.blocked.empty()) {
        dir = std::move(walk.dir);
    } else if (walk.blocked_by_link) {
        link = std::move(walk.blocked);
    }
}

bool HeldParent::name_is_taken() const {
    return dir && (name.empty() || dir->entry_type(name).has_value());
}

}  // namespace kestrovan::delta::tree_fs
