// The walk from a volume's root to a directory, written once over the
// platform's one-element opens (TreeDir::open_volume_root, open_child).
#include <optional>
#include <system_error>
#include <utility>

#include "delta/tree/file_system.h"

namespace kestrovan::delta::tree_fs {

std::optional<TreeDir> open_directory_from_root(const std::filesystem::path& dir) {
    std::error_code error;
    const std::optional<std::filesystem::path> absolute = absolute_path(dir, error);
    if (!absolute) {
        return std::nullopt;
    }
    const std::filesystem::path normal = absolute->lexically_normal();
    std::optional<TreeDir> at = TreeDir::open_volume_root(normal);
    for (const std::filesystem::path& element : normal.relative_path()) {
        if (!at) {
            break;
        }
        // A trailing separator leaves an empty last element: the same directory.
        if (!element.empty()) {
            at = at->open_child(element);
        }
    }
    return at;
}

std::filesystem::path absolute_or_throw(const std::filesystem::path& path) {
    std::error_code error;
    std::optional<std::filesystem::path> absolute = absolute_path(path, error);
    if (!absolute) {
        throw std::filesystem::filesystem_error("absolute", path, error);
    }
    return std::move(*absolute);
}

OutputParent::OutputParent(const std::filesystem::path& path) {
    const std::filesystem::path absolute = absolute_or_throw(path);
    parent_path = absolute.parent_path();
    name = absolute.filename();
    dir = open_directory_from_root(parent_path);
}

bool OutputParent::name_is_taken() const {
    return dir && (name.empty() || dir->entry_type(name).has_value());
}

}  // namespace kestrovan::delta::tree_fs
