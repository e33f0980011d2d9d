// Verification of the staged release directory against the authenticated
// source inventory, and the locked release file through which every release
// file is hashed and copied.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "updater/engine/file_system.h"
#include "updater/lists.h"

namespace kestrovan::updater {

// A release file opened so that nobody can write, delete or rename it while the
// record lives (Windows share mode FILE_SHARE_READ), checked to be a regular,
// non-reparse file with exactly one link. Movable, not copyable; the handle is
// closed when the record is destroyed or close() is called.
struct LockedReleaseFile {
    std::filesystem::path path;          // absolute path as opened
    std::unique_ptr<FileHandle> handle;  // null when not open
    std::uint64_t size = 0;              // read through the handle

    // Opens and checks `path`. Throws std::system_error "Could not lock release
    // source", "Could not inspect release source", "Could not inspect release
    // source links", "Could not read release source size", or std::runtime_error
    // "Release source is not a regular non-reparse file: " / "Release source file
    // has multiple hard links: " followed by the path.
    static LockedReleaseFile open(FileSystem& files, const std::filesystem::path& path);

    // SHA-256 of the whole file as 64 lowercase hex digits; leaves the position at
    // the start. Throws std::system_error "Could not hash release source" /
    // "Could not rewind release source", or std::runtime_error "Could not
    // initialize SHA-256 (...)" / "Could not hash release source (...)".
    std::string sha256Hex();

    // Writes the bytes from the current position to the end into a new file at
    // `temporaryPath` (replacing a stale one) through `files`, hashing exactly the bytes written,
    // and flushes it to disk when their SHA-256 digest (64 lowercase hex digits)
    // is `expectedSha256`. Returns false, with the temporary deleted and nothing
    // flushed, when it is not: the file does not hold the expected bytes, or it
    // was changed since it was verified. On POSIX the new file takes the release
    // file's permission bits. On failure the temporary file is deleted and
    // std::system_error "Could not copy locked release source" (or "Could not
    // create target temporary file") is thrown.
    [[nodiscard]] bool copyTo(FileSystem& files, const std::filesystem::path& temporaryPath,
                              const std::string& expectedSha256);

    void close() noexcept { handle.reset(); }
};

// Proves that `sourceDirectory` holds exactly the files of `inventory`, with
// their sizes and SHA-256 digests, and no links, reparse points or special
// files. Throws on the first difference; changes nothing on disk.
void verifyReleaseSource(FileSystem& files, const std::filesystem::path& sourceDirectory,
                         const SourceInventory& inventory);

// True when `path` is a file (opened without following a link, not a
// directory) of exactly `size` bytes whose SHA-256 is `sha256` (64 lowercase
// hexadecimal digits). A file that cannot be opened or read is false; a file
// of another size is not read.
bool fileHasContent(FileSystem& files, const std::filesystem::path& path, std::uint64_t size,
                    const std::string& sha256);

}  // namespace kestrovan::updater
