// Lexical path handling: splitting a path into its parts and the lexically
// normal form, without touching the file system.
//
// Two syntaxes exist. Windows syntax (used for every path inside the
// authenticated lists, on every platform, so that both platforms agree on
// them) knows drive letters, network and device prefixes, and both "\" and
// "/" as separators. POSIX syntax knows only "/" and a leading root "/".
#pragma once

#include <string>
#include <vector>

namespace kestrovan::updater {

enum class PathStyle { Windows, Posix };

// A path split the way a path iterator yields it.
struct PathParts {
    std::wstring rootName;            // "C:", "\\server", "\\?"; empty in POSIX syntax
    bool hasRootDirectory = false;    // a separator right after the root name
    std::vector<std::wstring> names;  // the elements between separators, in order
    bool trailingSeparator = false;   // the path ends with a separator after a name
};

bool isSeparator(wchar_t c, PathStyle style);

PathParts splitPath(const std::wstring& path, PathStyle style);

// True when the path has a root name and a root directory (Windows: "C:\",
// "\\server\share", "\\?\..."; a network or device prefix always counts), or in
// POSIX syntax a leading "/".
bool isAbsolutePath(const std::wstring& path, PathStyle style);

// The lexically normal form: separators unified to `separator`, repeated
// separators collapsed, "." elements removed, a name followed by ".." removed
// together with it, ".." directly below a root dropped. An empty path stays
// empty; a path that normalises to nothing becomes ".". A trailing separator
// after a name is kept.
std::wstring lexicallyNormal(const std::wstring& path, PathStyle style, wchar_t separator);

// Joins parts back into text with the given separator.
std::wstring joinParts(const PathParts& parts, wchar_t separator);

}  // namespace kestrovan::updater
