// The canonical form of a path through the file system, and the native path
// syntax of the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/pathsyntax.h"

namespace kestrovan::updater {

// Windows error codes reported when a path cannot be canonicalised.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;

// The lexically normal form of the path with every existing leading part
// resolved through the file system (links and junctions followed, letter case
// as stored on disk) and the missing remainder appended. Returns nothing and
// sets `error` (a Windows error code) when the path cannot be resolved.
std::optional<std::wstring> weaklyCanonical(const std::wstring& path,
                                            std::uint32_t* error = nullptr);

// `name` appended to `directory` with the native separator (none added when
// the directory already ends in one).
std::wstring joinName(const std::wstring& directory, const std::wstring& name);

// Platform layer.

PathStyle nativePathStyle();
wchar_t nativeSeparator();

// Whether the file system takes names that differ only in letter case for one
// name: true on Windows; false on POSIX, where names are compared byte for
// byte and "STATE" and "state" are two directories.
bool namesIgnoreCase();

enum class FinalPathLookup { Resolved, Missing, Failed };

// Resolves an existing path to its final form. Missing: the path (or a part of
// it) does not exist. Failed: any other error. `error` receives the code.
FinalPathLookup resolveFinalPath(const std::wstring& path, std::wstring& resolved,
                                 std::uint32_t& error);

// True when the path names a regular file, links followed.
bool isRegularFile(const std::wstring& path);

}  // namespace kestrovan::updater
