/*
 * Turns path text into parts and back without asking the file system. splitPath scans once from
 * left to right: root name, root directory, then the names. isAbsolutePath judges those parts,
 * while lexicallyNormal filters them into a second PathParts and hands that to joinParts. The
 * functions share no state, and the style passed in decides whether a backslash separates or
 * belongs to a name.
 */
#include "updater/pathsyntax.h"

namespace kestrovan::updater {

bool isSeparator(wchar_t c, PathStyle style) {
    return c == L'/' || (style == PathStyle::Windows && c == L'\\');
}

namespace {

bool isAsciiLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// Length of the root name at the start of a Windows path: a drive letter and
// colon, or two separators and the name after them ("\\server", "\\?", "\\.").
size_t windowsRootNameLength(const std::wstring& path) {
    if (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == L':')
        return 2;
    // The third character must not be a separator, so "///x" has no root name and its leading run
    // counts as a root directory.
    if (path.size() >= 3 && isSeparator(path[0], PathStyle::Windows) &&
        isSeparator(path[1], PathStyle::Windows) && !isSeparator(path[2], PathStyle::Windows)) {
        size_t end = 2;
        while (end < path.size() && !isSeparator(path[end], PathStyle::Windows))
            ++end;
        return end;
    }
    return 0;
}

}  // namespace

PathParts splitPath(const std::wstring& path, PathStyle style) {
    PathParts parts;
    size_t pos = 0;
    if (style == PathStyle::Windows) {
        pos = windowsRootNameLength(path);
        parts.rootName = path.substr(0, pos);
    }
    if (pos < path.size() && isSeparator(path[pos], style)) {
        parts.hasRootDirectory = true;
        while (pos < path.size() && isSeparator(path[pos], style))
            ++pos;
    }
    // Here pos is past any separators, so no name is ever empty: "a//b/" gives "a" and "b" with
    // trailingSeparator set.
    while (pos < path.size()) {
        size_t end = pos;
        while (end < path.size() && !isSeparator(path[end], style))
            ++end;
        parts.names.push_back(path.substr(pos, end - pos));
        if (end == path.size())
            break;
        while (end < path.size() && isSeparator(path[end], style))
            ++end;
        if (end == path.size())
            parts.trailingSeparator = true;
        pos = end;
    }
    return parts;
}

bool isAbsolutePath(const std::wstring& path, PathStyle style) {
    const PathParts parts = splitPath(path, style);
    if (style == PathStyle::Posix)
        return parts.hasRootDirectory;
    // A drive is exactly two characters and a network or device prefix at least three, so the
    // length tells them apart.
    if (parts.rootName.size() > 2)
        return true;  // network or device prefix
    return !parts.rootName.empty() && parts.hasRootDirectory;
}

std::wstring joinParts(const PathParts& parts, wchar_t separator) {
    std::wstring out;
    // The root name still holds its separators as typed, so "//server" becomes "\\server" here.
    for (wchar_t c : parts.rootName)
        out.push_back(c == L'/' || c == L'\\' ? separator : c);
    if (parts.hasRootDirectory)
        out.push_back(separator);
    for (size_t i = 0; i < parts.names.size(); ++i) {
        if (i > 0)
            out.push_back(separator);
        out += parts.names[i];
    }
    // Without names the root separator was already written; a second one would turn "C:\" into
    // "C:\\".
    if (parts.trailingSeparator && !parts.names.empty())
        out.push_back(separator);
    return out;
}

std::wstring lexicallyNormal(const std::wstring& path, PathStyle style, wchar_t separator) {
    if (path.empty())
        return path;
    const PathParts in = splitPath(path, style);
    PathParts out;
    out.rootName = in.rootName;
    out.hasRootDirectory = in.hasRootDirectory;
    for (size_t i = 0; i < in.names.size(); ++i) {
        const std::wstring& name = in.names[i];
        const bool last = i + 1 == in.names.size();
        if (name == L".") {
            if (last)
                out.trailingSeparator = true;
        } else if (name == L"..") {
            // Only a real name can be cancelled, so "../.." keeps both elements. Below a root
            // neither branch applies and the ".." vanishes: "C:/.." gives "C:\".
            if (!out.names.empty() && out.names.back() != L"..") {
                out.names.pop_back();
                if (last)
                    out.trailingSeparator = true;
            } else if (!out.hasRootDirectory) {
                out.names.push_back(name);
                out.trailingSeparator = false;
            }
        } else {
            out.names.push_back(name);
            out.trailingSeparator = last && in.trailingSeparator;
        }
    }
    // A trailing ".." never keeps a separator after it.
    if (!out.names.empty() && out.names.back() == L"..")
        out.trailingSeparator = false;
    if (out.names.empty())
        out.trailingSeparator = false;
    std::wstring text = joinParts(out, separator);
    // Nothing is left when a relative path cancels out, as "a/.." does.
    return text.empty() ? std::wstring(L".") : text;
}

}  // namespace kestrovan::updater
