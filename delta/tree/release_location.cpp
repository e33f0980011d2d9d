// The location checks that run before output is written: overlap of two
// locations, and the ancestors of an output directory.
#include <stdexcept>
#include <string>
#include <system_error>

#include "delta/tree/file_system.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

// The longest existing leading part of the path replaced by its final path
// (links resolved), the rest appended, then normalized lexically. Falls back
// to the lexically normalized absolute path when no part resolves.
std::filesystem::path resolve_weakly(const std::filesystem::path& path) {
    std::filesystem::path absolute = tree_fs::absolute_or_throw(path);
    std::vector<std::filesystem::path> parts(absolute.begin(), absolute.end());
    for (std::size_t keep = parts.size(); keep > 0; --keep) {
        std::filesystem::path prefix;
        for (std::size_t i = 0; i < keep; ++i) {
            prefix /= parts[i];
        }
        if (std::optional<std::filesystem::path> resolved = tree_fs::final_path(prefix)) {
            for (std::size_t i = keep; i < parts.size(); ++i) {
                *resolved /= parts[i];
            }
            return resolved->lexically_normal();
        }
    }
    return absolute.lexically_normal();
}

// Generic form ('/' separators), ASCII letters lower-cased, ending in '/'.
std::string comparison_text(const std::filesystem::path& path) {
    std::u8string generic = path.generic_u8string();
    std::string text(generic.begin(), generic.end());
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    if (text.empty() || text.back() != '/') {
        text += '/';
    }
    return text;
}

std::function<void()>& before_output_hook() {
    static std::function<void()> hook;
    return hook;
}

[[noreturn]] void fail(const char* message, const std::filesystem::path& path) {
    throw std::runtime_error(std::string(message) + tree_fs::display_text(path));
}

}  // namespace

bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::string left = comparison_text(resolve_weakly(a));
    std::string right = comparison_text(resolve_weakly(b));
    return left.starts_with(right) || right.starts_with(left);
}

void check_plain_path(const std::filesystem::path& path) {
    for (const std::filesystem::path& element : path) {
        if (element == "." || element == "..") {
            fail("Path must not contain '.' or '..' elements: ", path);
        }
    }
}

void check_output_ancestors(const std::filesystem::path& dir) {
    std::error_code error;
    std::optional<std::filesystem::path> absolute = tree_fs::absolute_path(dir, error);
    if (!absolute) {
        throw std::runtime_error("Could not resolve output parent path");
    }
    std::filesystem::path current = absolute->lexically_normal();
    if (!current.has_filename() && current.has_relative_path()) {
        current = current.parent_path();  // a trailing separator names the same directory
    }
    while (!current.empty()) {
        std::filesystem::path parent = current.parent_path();
        if (parent == current) {
            // A volume root is never a link on Windows; Wine, though, reports
            // the root of its Z: drive (the host's "/") as a reparse point.
            break;
        }
        if (tree_fs::status_following_links(current)) {
            std::optional<tree_fs::EntryType> type = tree_fs::entry_type_no_follow(current);
            if (!type) {
                fail("Could not inspect path: ", current);
            }
            if (tree_fs::has_reparse_attribute(current) || *type == tree_fs::EntryType::symlink) {
                fail("Reparse point or symbolic link rejected: ", current);
            }
            if (*type != tree_fs::EntryType::directory) {
                fail("Non-ordinary release entry rejected: ", current);
            }
        } else if (tree_fs::has_reparse_attribute(current) ||
                   tree_fs::entry_type_no_follow(current) == tree_fs::EntryType::symlink) {
            // A link whose target is missing would still redirect the output
            // created through it.
            fail("Reparse point or symbolic link rejected: ", current);
        }
        current = std::move(parent);
    }
}

void before_output_is_created() {
    if (before_output_hook()) {
        before_output_hook()();
    }
}

void testing::set_before_output_hook(std::function<void()> hook) {
    before_output_hook() = std::move(hook);
}

}  // namespace kestrovan::delta
