// The native calls behind the delta tool's held handles: one element opened
// relative to a directory handle this process holds, never through a reparse
// point; a directory listed and a file deleted through a handle. Only the
// Windows platform files include this header.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winternl.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovan::delta::nt {

// Scoped owner of one file or directory handle (nullptr when empty).
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() {
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr; }
    // Closes the handle; false when the system reports an error.
    bool close() { return CloseHandle(std::exchange(handle_, nullptr)) != 0; }

  private:
    HANDLE handle_ = nullptr;
};

// Access wanted on a held directory: enough to list it, open and create
// entries below it, and read its attributes.
constexpr ACCESS_MASK kDirectoryAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                         FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
// Access wanted on a held directory that is only read.
constexpr ACCESS_MASK kReadDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// How the entry is to be opened: the NtCreateFile disposition (FILE_OPEN,
// FILE_CREATE, FILE_OPEN_IF) and whether a directory or a file is meant
// (nullopt: either).
struct OpenRequest {
    ACCESS_MASK access = 0;
    ULONG share = 0;
    ULONG disposition = 1;  // FILE_OPEN
    std::optional<bool> directory;
};

// The single element `name` opened relative to the directory handle
// `parent` with FILE_OPEN_REPARSE_POINT, so that a reparse point at the name
// is opened itself rather than followed. Returns the NTSTATUS; `out` holds
// the handle on success. A name holding a separator or naming "." or ".."
// is refused before any call.
NTSTATUS open_relative(HANDLE parent, const std::wstring& name, const OpenRequest& request,
                       Handle& out);

// `path` in the form Win32 opens beyond MAX_PATH whether or not the system
// has long paths enabled: made absolute (GetFullPathNameW, which also turns
// "/" into "\\" and drops "." and ".."), then "\\?\" put in front, or
// "\\?\UNC\" for a network path. A path already in that form, and a path
// GetFullPathNameW cannot take, is returned unchanged. Every by-name call of
// the Windows layer takes its path through this.
std::filesystem::path extended_length(const std::filesystem::path& path);

// The directory or file at `path` opened by name (the one by-name open of
// the held handles: a root the user named), FILE_FLAG_OPEN_REPARSE_POINT so
// that a reparse point at its last element is opened itself.
Handle open_path(const std::filesystem::path& path, ACCESS_MASK access, ULONG share);

// The handle's object name in its DOS form, "X:\..." or "\\server\...", when
// the system names it "\??\X:\..." or "\??\UNC\..." (as Wine does); empty
// for any other form (Windows names files by device) or on failure.
std::optional<std::wstring> object_dos_path(HANDLE handle);

// What the open handle itself reports.
struct HandleInfo {
    ULONG attributes = 0;
    ULONG reparse_tag = 0;
    bool directory = false;
    std::uint64_t links = 0;
    std::uint64_t size = 0;
};
std::optional<HandleInfo> query(HANDLE handle);

// The file's index number on its volume (FileInternalInformation); empty
// on failure.
std::optional<std::uint64_t> file_index(HANDLE handle);

// The handle's path below its volume as the file system reports it
// (FileNameInformation); empty on failure.
std::wstring volume_path(HANDLE handle);

// Whether `child`, opened as `name` relative to a directory whose
// volume_path was `parent_path`, reports the path that name gives. A
// reparse point followed in spite of FILE_OPEN_REPARSE_POINT (Wine resolves
// a host's symbolic link silently) shows up here as another path.
bool reports_path(HANDLE child, const std::wstring& parent_path, const std::wstring& name);

// One entry of a directory listing, without "." and "..".
struct ListedEntry {
    std::wstring name;
    ULONG attributes = 0;
    ULONG reparse_tag = 0;  // set only with FILE_ATTRIBUTE_REPARSE_POINT
};

// Every entry of the directory `dir`, read through the handle from the
// start (NtQueryDirectoryFile, FileFullDirectoryInformation). False when
// the enumeration fails.
bool list(HANDLE dir, std::vector<ListedEntry>& entries);

// The directory entry `name` of `dir` as its listing reports it, the entry
// itself never opened: a fresh handle on the same directory (reopened
// relative to `dir` with an empty name) is asked for that one name. Empty
// when there is no such entry or the query fails.
std::optional<ListedEntry> list_one(HANDLE dir, const std::wstring& name);

// Deletes the file or empty directory open as `handle` (opened with DELETE
// access; FILE_WRITE_ATTRIBUTES too where it may be read-only): POSIX
// semantics and the read-only attribute ignored where the system has
// FileDispositionInformationEx; elsewhere FileDispositionInformation on the
// same handle, the read-only attribute cleared through it first and put back
// afterwards, since the file lives on under any other name it has. The name
// goes when the last handle closes.
bool delete_open(HANDLE handle);

// Whether the attributes mark a reparse point.
inline bool is_reparse(ULONG attributes) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace kestrovan::delta::nt
