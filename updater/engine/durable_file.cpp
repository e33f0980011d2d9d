#include "updater/engine/durable_file.h"

#include <vector>

#include "updater/engine/engine_errors.h"
#include "updater/engine/file_system.h"
#include "updater/lists.h"

namespace kestrovan::updater {
namespace fs = std::filesystem;

namespace {

// Lexically normal, without a trailing separator (unless it is a bare root),
// so that element-wise comparison treats "C:\a\" and "C:\a" alike.
fs::path normalDirectory(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path())
        normal = normal.parent_path();
    return normal;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state) noexcept {
    for (unsigned char byte : bytes) {
        state ^= byte;
        state *= kFnv1a64Prime;
    }
    return state;
}

void flushFileToDisk(const fs::path& path) {
    std::error_code ec;
    std::unique_ptr<FileHandle> file =
        currentFileSystem().openFile(toExtendedLengthPath(path), OpenMode::ReadWriteExisting, ec);
    if (ec)
        throwSystemError(ec, "");
    file->flush(ec);
    if (ec)
        throwSystemError(ec, "");
}

void moveReplacing(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    currentFileSystem().moveReplacing(toExtendedLengthPath(from), toExtendedLengthPath(to), ec);
    if (ec)
        throwSystemError(ec, "");
}

std::uint64_t contentDigest64(const fs::path& path) {
    std::error_code ec;
    std::unique_ptr<FileHandle> file = currentFileSystem().openFile(path, OpenMode::ReadShared, ec);
    if (ec)
        throwRuntimeError("Could not open file for hashing: " + displayPath(path));
    std::vector<char> buffer(65536);
    std::uint64_t digest = kFnv1a64Offset;
    for (;;) {
        std::size_t got = 0;
        file->read(buffer.data(), buffer.size(), got, ec);
        if (ec)
            throwRuntimeError("Could not hash file: " + displayPath(path));
        if (got == 0)
            break;
        digest = fnv1a64(std::string_view(buffer.data(), got), digest);
    }
    return digest;
}

bool isLexicallyWithin(const fs::path& path, const fs::path& root) {
    const fs::path relative = normalDirectory(path).lexically_relative(normalDirectory(root));
    if (relative.empty())
        return false;
    return relative == fs::path(".") || *relative.begin() != fs::path("..");
}

fs::path resolveUnderRoot(const fs::path& root, const fs::path& relativePath,
                          std::string_view label) {
    const std::string unsafe = "Unsafe " + std::string(label) + " path";
    bool safe = false;
    try {
        safe = isSafeRelativePath(widePath(relativePath));
    } catch (const std::exception&) {
        safe = false;  // not valid Unicode
    }
    if (!safe)
        throwRuntimeError(unsafe);

    const fs::path joined = (root / relativePath).lexically_normal();
    if (!isLexicallyWithin(joined, root))
        throwRuntimeError(unsafe);

    // Links and junctions in the existing part of the path may lead elsewhere.
    std::error_code ec;
    const fs::path canonical = currentFileSystem().weaklyCanonical(joined, ec);
    if (ec || !isLexicallyWithin(canonical, root)) {
        throwRuntimeError(std::string(label) + " path escapes its root");
    }
    return joined;
}

}  // namespace kestrovan::updater
