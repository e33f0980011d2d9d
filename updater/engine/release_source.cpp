#include "updater/engine/release_source.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_errors.h"
#include "updater/engine/sha256.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBlockSize = 65536;

std::string lowerHex(const std::array<std::uint8_t, 32>& digest) {
    return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

using TreeList = std::vector<std::pair<std::string, std::uint64_t>>;

// Stage 1: every entry below `root`, recursively, without following links, in
// one walk whose cost grows linearly with the number of entries (a chain of
// thousands of nested directories included). The listing puts every directory
// before what lies beneath it, so checking each entry's own name is checking
// its whole relative path element by element: the path of safe names below a
// safe directory is safe.
void collectTree(FileSystem& fileSystem, const fs::path& root, TreeList& files) {
    std::error_code ec;
    const std::vector<TreeEntry> entries = fileSystem.listTree(root, ec);
    if (ec)
        throwSystemError(ec, displayPath(root));
    for (const TreeEntry& entry : entries) {
        const std::size_t separator = entry.relativePath.rfind(fs::path::preferred_separator);
        bool safe = false;
        try {
            safe = isSafeRelativePath(
                widePath(fs::path(separator == fs::path::string_type::npos
                                      ? entry.relativePath
                                      : entry.relativePath.substr(separator + 1))));
        } catch (const std::exception&) {
            safe = false;
        }
        if (!safe)
            throwRuntimeError("Unsafe release path");
        if (entry.type == fs::file_type::symlink)
            throwRuntimeError("Release source contains a reparse point");
        if (entry.type == fs::file_type::directory)
            continue;
        if (entry.type != fs::file_type::regular)
            throwRuntimeError("Release source contains a non-regular entry");
        files.emplace_back(toPortableUtf8(widePath(entry.relativePath)),
                           static_cast<std::uint64_t>(entry.size));
    }
}

}  // namespace

LockedReleaseFile LockedReleaseFile::open(FileSystem& files, const fs::path& path) {
    LockedReleaseFile file;
    file.path = path;
    std::error_code ec;
    file.handle = files.openFile(path, OpenMode::ReadLocked, ec);
    if (ec)
        throwSystemError(ec, "Could not lock release source");

    // On every failure below, `file` and with it the handle are destroyed.
    const HandleAttributes attributes = file.handle->queryAttributes(ec);
    if (ec)
        throwSystemError(ec, "Could not inspect release source");
    if (attributes.directory || attributes.reparsePoint) {
        throwRuntimeError("Release source is not a regular non-reparse file: " + displayPath(path));
    }
    const std::uint64_t links = file.handle->queryLinkCount(ec);
    if (ec)
        throwSystemError(ec, "Could not inspect release source links");
    if (links != 1) {
        throwRuntimeError("Release source file has multiple hard links: " + displayPath(path));
    }
    file.size = file.handle->querySize(ec);
    if (ec)
        throwSystemError(ec, "Could not read release source size");
    return file;
}

std::string LockedReleaseFile::sha256Hex() {
    Sha256 hash;
    std::vector<char> buffer(kBlockSize);
    std::error_code ec;
    for (;;) {
        std::size_t got = 0;
        handle->read(buffer.data(), buffer.size(), got, ec);
        if (ec)
            throwSystemError(ec, "Could not hash release source");
        if (got == 0)
            break;
        hash.update(buffer.data(), got);
    }
    const std::string digest = lowerHex(hash.finish());
    handle->rewind(ec);
    if (ec)
        throwSystemError(ec, "Could not rewind release source");
    return digest;
}

// The copy is verified by hashing the very bytes it writes, in the same pass:
// the release file is read once, and what ends up in the temporary is exactly
// what was compared, on Windows (where the share mode keeps writers out) and
// on POSIX (where no lock can) alike.
bool LockedReleaseFile::copyTo(FileSystem& fileSystem, const fs::path& temporaryPath,
                               const std::string& expectedSha256) {
    std::error_code ec;
    const fs::path parent = temporaryPath.parent_path();
    fileSystem.createDirectories(parent, ec);
    if (ec)
        throwFilesystemError("create_directories", parent, ec);

    // A stale temporary, or whatever else holds the name (a link, a planted
    // directory tree): removed by the walk that never follows a link.
    fileSystem.removeAll(toExtendedLengthPath(temporaryPath), ec);

    std::unique_ptr<FileHandle> temporary =
        fileSystem.openFile(temporaryPath, OpenMode::CreateExclusive, ec, handle->permissionBits());
    if (ec)
        throwSystemError(ec, "Could not create target temporary file");

    auto fail = [&](std::error_code code, const std::string& message) {
        temporary.reset();
        std::error_code ignored;
        fileSystem.removeFile(toExtendedLengthPath(temporaryPath), ignored);
        if (code)
            throwSystemError(code, message);
        throwRuntimeError(message);
    };

    // Exactly the size the file had when it was locked and checked, then one
    // read more that must find the end: a file that grows (POSIX has no lock
    // against writers) never makes the temporary larger than planned.
    Sha256 hash;
    std::vector<char> buffer(kBlockSize);
    std::uint64_t left = size;
    for (;;) {
        const std::size_t ask =
            left == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        std::size_t got = 0;
        handle->read(buffer.data(), ask, got, ec);
        if (ec)
            fail(ec, "Could not copy locked release source");
        if (got != 0 && left == 0)
            fail(sizeChangedError(/*longer=*/true), "Could not copy locked release source");
        if (got == 0 && left != 0)
            fail(sizeChangedError(/*longer=*/false), "Could not copy locked release source");
        if (got == 0)
            break;
        left -= got;
        hash.update(buffer.data(), got);
        std::size_t written = 0;
        temporary->write(buffer.data(), got, written, ec);
        if (ec || written != got) {
            fail(ec ? ec : writeFaultError(), "Could not copy locked release source");
        }
    }
    if (lowerHex(hash.finish()) != expectedSha256) {
        temporary.reset();
        std::error_code ignored;
        fileSystem.removeFile(toExtendedLengthPath(temporaryPath), ignored);
        return false;
    }
    temporary->flush(ec);
    if (ec)
        fail(ec, "Could not copy locked release source");
    temporary.reset();
    return true;
}

void verifyReleaseSource(FileSystem& fileSystem, const fs::path& sourceDirectory,
                         const SourceInventory& inventory) {
    std::error_code ec;
    const PathAttributes rootAttributes = fileSystem.attributes(sourceDirectory, ec);
    if (ec)
        throwSystemError(ec, displayPath(sourceDirectory));
    if (rootAttributes.reparsePoint)
        throwRuntimeError("Release source root is a reparse point");

    TreeList tree;
    collectTree(fileSystem, sourceDirectory, tree);
    TreeList listed;
    listed.reserve(inventory.size());
    for (const SourceInventoryEntry& entry : inventory) {
        listed.emplace_back(toPortableUtf8(entry.relativePath), entry.size);
    }
    std::sort(tree.begin(), tree.end());
    std::sort(listed.begin(), listed.end());
    if (tree != listed) {
        throwRuntimeError("Release source tree does not exactly match authenticated inventory");
    }

    for (const SourceInventoryEntry& entry : inventory) {
        const fs::path path =
            resolveUnderRoot(sourceDirectory, nativePath(entry.relativePath), "release source");
        LockedReleaseFile file = LockedReleaseFile::open(fileSystem, path);
        if (file.size != entry.size || file.sha256Hex() != entry.sha256) {
            throwRuntimeError("Release source does not match authenticated inventory: " +
                              displayPath(path));
        }
    }
}

bool fileHasContent(FileSystem& files, const fs::path& path, std::uint64_t size,
                    const std::string& sha256) {
    std::error_code ec;
    std::unique_ptr<FileHandle> file = files.openFile(path, OpenMode::ReadShared, ec);
    if (ec)
        return false;
    const HandleAttributes attributes = file->queryAttributes(ec);
    if (ec || attributes.directory || attributes.reparsePoint)
        return false;
    if (file->querySize(ec) != size || ec)
        return false;
    Sha256 hash;
    std::vector<char> buffer(kBlockSize);
    std::uint64_t total = 0;
    for (;;) {
        std::size_t got = 0;
        file->read(buffer.data(), buffer.size(), got, ec);
        if (ec)
            return false;
        if (got == 0)
            break;
        total += got;
        hash.update(buffer.data(), got);
    }
    return total == size && lowerHex(hash.finish()) == sha256;
}

}  // namespace kestrovan::updater
