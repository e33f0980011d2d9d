// Durable-file helpers shared by the journal, the release verification and the
// transaction steps. Every file operation goes through the FileSystem passed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace kestrovan::updater {

class FileHandle;
class FileSystem;

// 64-bit FNV-1a. Pass the previous result as `state` to continue over more bytes.
inline constexpr std::uint64_t kFnv1a64Offset = 14695981039346656037ull;
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ull;
std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t state = kFnv1a64Offset) noexcept;

// The path in the form that lifts the Windows MAX_PATH limit: forward slashes
// become backslashes; a path already starting with "\\?\" is unchanged; "\\x"
// becomes "\\?\UNC\x"; any other absolute path gets "\\?\" in front; a relative
// path is unchanged. POSIX has neither the limit nor the prefix (and a backslash
// is an ordinary file-name character there), so the path is returned unchanged.
std::filesystem::path toExtendedLengthPath(const std::filesystem::path& path);

// Puts an existing file's data on the disk. Windows: CreateFileW(GENERIC_READ |
// GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING) on the extended-length path,
// FlushFileBuffers. POSIX: open and fsync. Throws std::system_error with the
// platform's code (message empty, so what() is the system's description).
void flushFileToDisk(FileSystem& files, const std::filesystem::path& path);

// Atomically replaces `to` by `from` and returns only once the replacement is on
// the disk. Throws std::system_error with the platform's code.
void moveReplacing(FileSystem& files, const std::filesystem::path& from,
                   const std::filesystem::path& to);

// FNV-1a of a file's whole content, read in 65536-byte blocks with all sharing
// allowed. Throws std::runtime_error "Could not open file for hashing: " + path
// or "Could not hash file: " + path.
std::uint64_t contentDigest64(FileSystem& files, const std::filesystem::path& path);
// The same of the file `file` is open on, read from where it stands to its
// end; a read error ends it with `ec` set.
std::uint64_t contentDigest64(FileHandle& file, std::error_code& ec);

// A file's size (the bytes read) and contentDigest64.
struct ContentDigest {
    std::uint64_t size = 0;
    std::uint64_t digest = kFnv1a64Offset;
};

// The size and contentDigest64 of every file of `paths`, in the same order, read
// as contentDigest64 reads. FNV-1a is a chain of dependent multiplications,
// about 4 cycles a byte whatever the processor; here four files are hashed at
// once, interleaved, so that four independent chains share those cycles. The
// files are opened in order, at most four at a time; the first failure met
// throws as contentDigest64 does, naming its file.
std::vector<ContentDigest> contentDigests64(FileSystem& files,
                                            const std::vector<std::filesystem::path>& paths);

// The absolute path of `relativePath` below `root`, lexically normalized.
// Throws std::runtime_error "Unsafe <label> path" when the relative path is not
// a safe relative path or climbs out of the root lexically. Nothing is looked
// up by name: the path stays below the root because every operation of the
// FileSystem opens it element by element from the root without following a
// link (a link or junction anywhere on it fails the operation), so the path
// checked here is the one acted on.
std::filesystem::path resolveUnderRoot(const std::filesystem::path& root,
                                       const std::filesystem::path& relativePath,
                                       std::string_view label);

// True when `path` equals `root` or lies below it, compared lexically element by
// element (both are lexically normalized first).
bool isLexicallyWithin(const std::filesystem::path& path, const std::filesystem::path& root);

// Conversions between the updater's wide-string paths and std::filesystem::path.
// Windows paths are UTF-16 already; on POSIX the native form is UTF-8 (never the
// locale's code page, which may be "C"). Throw std::system_error on text that is
// not valid Unicode (an unpaired surrogate, invalid UTF-8).
std::filesystem::path nativePath(std::wstring_view widePath);
std::wstring widePath(const std::filesystem::path& path);

// The path's narrow form for messages: the file-system code page on Windows
// (CP_ACP), the native bytes on POSIX. Never throws (unmappable characters
// become "?").
std::string displayPath(const std::filesystem::path& path);

}  // namespace kestrovan::updater
