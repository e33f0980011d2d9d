#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

fs::path withoutExtendedPrefix(const fs::path& path) {
    if (fs::path::preferred_separator != '\\')
        return path;
    using Char = fs::path::value_type;
    const auto& text = path.native();
    const std::basic_string<Char> unc = {'\\', '\\', '?', '\\', 'U', 'N', 'C', '\\'};
    const std::basic_string<Char> local = {'\\', '\\', '?', '\\'};
    if (text.rfind(unc, 0) == 0)
        return fs::path(std::basic_string<Char>{'\\', '\\'} + text.substr(unc.size()));
    if (text.rfind(local, 0) == 0)
        return fs::path(text.substr(local.size()));
    return path;
}

bool isSingleEntryName(const fs::path& name) {
    if (name.empty() || name.has_root_path() || name.has_parent_path())
        return false;
    return name != "." && name != "..";
}

std::unique_ptr<RootedDirectory> openParentDirectory(const fs::path& path, fs::path& name,
                                                     std::error_code& ec) {
    name = path.filename();
    if (!isSingleEntryName(name)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    const fs::path parent = path.parent_path();
    return RootedDirectory::open(parent.empty() ? fs::path(".") : parent, ec);
}

std::uintmax_t removeTree(RootedDirectory& parent, const fs::path& name, std::error_code& ec) {
    const PathAttributes attributes = parent.entryAttributes(name, ec);
    if (ec) {
        if (isNotFoundError(ec))
            ec.clear();
        return 0;
    }
    std::uintmax_t removed = 0;
    if (attributes.directory && !attributes.reparsePoint) {
        std::unique_ptr<RootedDirectory> directory = parent.openDirectory(name, ec);
        if (ec)
            return 0;
        const std::vector<DirectoryEntry> entries = directory->list(ec);
        if (ec)
            return 0;
        for (const DirectoryEntry& entry : entries) {
            removed += removeTree(*directory, entry.path.filename(), ec);
            if (ec)
                return removed;
        }
        // Windows: the directory's own handle keeps it from being removed.
        directory.reset();
    }
    // A link or reparse point is removed as an entry of `parent`: whatever it
    // points at is never opened.
    if (parent.removeEntry(name, ec))
        ++removed;
    return removed;
}

bool createDirectoryChain(const fs::path& path, std::error_code& ec) {
    const fs::path normal = withoutExtendedPrefix(path).lexically_normal();
    fs::path start = normal.root_path();
    if (start.empty())
        start = ".";
    std::unique_ptr<RootedDirectory> current = RootedDirectory::open(start, ec);
    if (ec)
        return false;
    bool created = false;
    for (const fs::path& element : normal.relative_path()) {
        if (element.empty() || element == ".")
            continue;
        if (current->createDirectory(element, ec))
            created = true;
        if (ec)
            return false;
        current = current->openDirectory(element, ec);
        if (ec)
            return false;
    }
    ec.clear();
    return created;
}

std::unique_ptr<FileHandle> RootedFileSystem::openFile(const fs::path& path, OpenMode mode,
                                                       std::error_code& ec,
                                                       std::uint32_t permissionBits) {
    fs::path name;
    std::unique_ptr<RootedDirectory> parent = openParentDirectory(path, name, ec);
    if (ec)
        return nullptr;
    return parent->openFile(name, mode, ec, permissionBits);
}

namespace {

// The parent directories of `from` and `to`, opened for an operation between them.
struct ParentPair {
    std::unique_ptr<RootedDirectory> source;
    fs::path sourceName;
    std::unique_ptr<RootedDirectory> destination;
    fs::path destinationName;
};

bool openParents(const fs::path& from, const fs::path& to, ParentPair& pair,
                 std::error_code& ec) {
    pair.source = openParentDirectory(from, pair.sourceName, ec);
    if (!ec)
        pair.destination = openParentDirectory(to, pair.destinationName, ec);
    return !ec;
}

}  // namespace

void RootedFileSystem::moveReplacing(const fs::path& from, const fs::path& to,
                                     std::error_code& ec) {
    ParentPair pair;
    if (openParents(from, to, pair, ec))
        pair.source->moveReplacing(pair.sourceName, *pair.destination, pair.destinationName, ec);
}

void RootedFileSystem::removeFile(const fs::path& path, std::error_code& ec) {
    fs::path name;
    std::unique_ptr<RootedDirectory> parent = openParentDirectory(path, name, ec);
    if (ec)
        return;
    parent->removeFile(name, ec);
}

bool RootedFileSystem::remove(const fs::path& path, std::error_code& ec) {
    fs::path name;
    std::unique_ptr<RootedDirectory> parent = openParentDirectory(path, name, ec);
    if (ec) {
        // The standard remove: a missing path is not an error.
        if (isNotFoundError(ec))
            ec.clear();
        return false;
    }
    return parent->removeEntry(name, ec);
}

std::uintmax_t RootedFileSystem::removeAll(const fs::path& path, std::error_code& ec) {
    fs::path name;
    std::unique_ptr<RootedDirectory> parent = openParentDirectory(path, name, ec);
    if (ec) {
        if (isNotFoundError(ec))
            ec.clear();
        return 0;
    }
    return removeTree(*parent, name, ec);
}

bool RootedFileSystem::createDirectories(const fs::path& path, std::error_code& ec) {
    return createDirectoryChain(path, ec);
}

PathAttributes RootedFileSystem::attributes(const fs::path& path, std::error_code& ec) {
    fs::path name = path.filename();
    if (!isSingleEntryName(name)) {
        // A root or "." names the directory itself.
        std::unique_ptr<RootedDirectory> self = RootedDirectory::open(path, ec);
        if (ec)
            return {};
        return {true, false};
    }
    std::unique_ptr<RootedDirectory> parent = openParentDirectory(path, name, ec);
    if (ec)
        return {};
    return parent->entryAttributes(name, ec);
}

fs::file_status RootedFileSystem::symlinkStatus(const fs::path& path, std::error_code& ec) {
    const PathAttributes found = attributes(path, ec);
    if (ec) {
        if (isNotFoundError(ec))
            return fs::file_status(fs::file_type::not_found);
        return fs::file_status(fs::file_type::none);
    }
    if (found.reparsePoint)
        return fs::file_status(fs::file_type::symlink);
    if (found.directory)
        return fs::file_status(fs::file_type::directory);
    // Regular file or something else (a device, a FIFO): the standard query
    // tells them apart and cannot follow anything here.
    return fs::symlink_status(path, ec);
}

std::vector<DirectoryEntry> RootedFileSystem::listDirectory(const fs::path& path,
                                                            std::error_code& ec) {
    std::unique_ptr<RootedDirectory> directory = RootedDirectory::open(path, ec);
    if (ec)
        return {};
    return directory->list(ec);
}

void RootedFileSystem::copyFile(const fs::path& from, const fs::path& to, std::error_code& ec) {
    ParentPair pair;
    if (openParents(from, to, pair, ec))
        pair.source->copyFile(pair.sourceName, *pair.destination, pair.destinationName, ec);
}

}  // namespace kestrovan::updater
