/*
 * Decides whether the paths of an update request fit the expected state layout.
 * validateUpdateRequest first refuses bad spellings, then replaces the six paths by their
 * canonical forms, derives the state and stages directories from the workspace and compares the
 * rest against them. This order matters: the comparisons are purely lexical and see through links
 * only because the paths were resolved before. The helpers split paths by the native path style,
 * so the same text can have other elements on Windows than on POSIX.
 */
#include "updater/validation.h"

#include <optional>
#include <utility>
#include <vector>

#include "updater/canonical.h"
#include "updater/casefold.h"
#include "updater/pathsyntax.h"
#include "updater/text.h"
#include "updater/windows_names.h"

namespace kestrovan::updater {
namespace {

// Drops one level: a trailing separator if there is one, else the last name. "/x/k/" gives "/x/k",
// and "/x/k" gives "/x". A root without names has nothing to drop.
std::wstring parentPath(const std::wstring& path) {
    PathParts parts = splitPath(path, nativePathStyle());
    if (parts.trailingSeparator) {
        parts.trailingSeparator = false;
    } else if (!parts.names.empty()) {
        parts.names.pop_back();
    }
    return joinParts(parts, nativeSeparator());
}

// Gives what follows the last separator, so "/x/k" yields "k" and "/x/k/" yields an empty string.
// isSafeDirectory uses the latter to detect a trailing separator.
std::wstring lastElement(const std::wstring& path) {
    size_t pos = path.size();
    while (pos > 0 && !isSeparator(path[pos - 1], nativePathStyle()))
        --pos;
    return path.substr(pos);
}

// The elements as a path iterator yields them: root name, root directory,
// names, and an empty element for a trailing separator.
std::vector<std::wstring> elementsOf(const std::wstring& path) {
    // Normalising first removes "." and resolves "name/..", so that "/a/x/../b" yields the same
    // elements as "/a/b": "/", "a", "b".
    const PathParts parts =
        splitPath(lexicallyNormal(path, nativePathStyle(), nativeSeparator()), nativePathStyle());
    std::vector<std::wstring> elements;
    if (!parts.rootName.empty())
        elements.push_back(parts.rootName);
    if (parts.hasRootDirectory)
        elements.emplace_back(1, nativeSeparator());
    elements.insert(elements.end(), parts.names.begin(), parts.names.end());
    if (parts.trailingSeparator)
        elements.emplace_back();
    return elements;
}

// Returns the first problem found, in the order of requestPathOptions, or an empty string when
// there is none.
std::wstring windowsCommandLineNameProblem(const UpdateRequest& request) {
    for (const auto& [option, path] : requestPathOptions(request)) {
        std::wstring problem = windowsPathNameProblem(option, *path);
        if (!problem.empty())
            return problem;
    }
    return {};
}

// Overwrites `path` only on success; on failure the caller's text stays as it was.
bool canonicalise(std::wstring& path) {
    std::optional<std::wstring> canonical = weaklyCanonical(path);
    if (!canonical)
        return false;
    path = *canonical;
    return true;
}

}  // namespace

// Looks at the text alone and does not ask whether the directory exists. "/opt/app" passes, while
// "opt/app", "/opt/app/" and "/" fail.
bool isSafeDirectory(const std::wstring& path) {
    if (!isAbsolutePath(path, nativePathStyle()))
        return false;
    if (lastElement(path).empty())
        return false;
    const PathParts parts = splitPath(path, nativePathStyle());
    return !parts.names.empty();
}

bool equalPathsIgnoringCase(const std::wstring& a, const std::wstring& b) {
    // The normal form unifies what the native syntax takes for separators:
    // "/" and "\\" on Windows, only "/" on POSIX.
    const std::wstring normalA = lexicallyNormal(a, nativePathStyle(), nativeSeparator());
    const std::wstring normalB = lexicallyNormal(b, nativePathStyle(), nativeSeparator());
    // Where letter case counts, the normal forms must match exactly; lower-casing them would merge
    // two different directories into one.
    if (!namesIgnoreCase())
        return normalA == normalB;
    return lowerCaseBuffer(toUtf16Replacing(normalA)) == lowerCaseBuffer(toUtf16Replacing(normalB));
}

bool isWithinDirectory(const std::wstring& path, const std::wstring& base) {
    const std::vector<std::wstring> pathElements = elementsOf(path);
    const std::vector<std::wstring> baseElements = elementsOf(base);
    // A path with fewer elements than the base cannot lie in it. This also keeps the index below
    // within pathElements.
    if (pathElements.size() < baseElements.size())
        return false;
    // Compares whole elements and not a text prefix: "/opt/Dir2/a" starts with the text
    // "/opt/Dir", but its element "Dir2" differs from "Dir", so it lies outside.
    for (size_t i = 0; i < baseElements.size(); ++i) {
        if (!equalPathsIgnoringCase(pathElements[i], baseElements[i]))
            return false;
    }
    return true;
}

std::wstring validateUpdateRequest(UpdateRequest& request) {
    // Points into the caller's request, so canonicalising through `path` changes the request
    // itself. `name` is the wording used in the messages.
    struct NamedPath {
        std::wstring* path;
        const wchar_t* name;
    };
    const NamedPath paths[] = {
        {&request.source, L"release source"},
        {&request.target, L"installation target"},
        {&request.workspace, L"update workspace"},
        {&request.stateFile, L"pending marker"},
        {&request.completedFile, L"completed marker"},
        {&request.installedManifestFile, L"installed manifest marker"},
    };
    // Where "\\" is no separator (POSIX) it would be an ordinary character of
    // a name, which the layout checks could not see as the element boundary
    // that every other reader of the request would take it for.
    if (!isSeparator(L'\\', nativePathStyle())) {
        for (const NamedPath& named : paths) {
            if (named.path->find(L'\\') != std::wstring::npos) {
                return std::wstring(L"The ") + named.name +
                       L" path contains a backslash, which is not a path separator on this "
                       L"system.";
            }
        }
    }
    // Windows names are checked as given, before any of them is opened; the
    // program to restart too, though it is started only at the end.
    if (nativePathStyle() == PathStyle::Windows) {
        const std::wstring problem = windowsCommandLineNameProblem(request);
        if (!problem.empty())
            return problem;
    }
    try {
        // Has to finish before the comparisons: a link in the target that leads into the workspace
        // would otherwise pass as a separate place. If one path fails, those before it stay
        // replaced.
        for (const NamedPath& named : paths) {
            if (!canonicalise(*named.path))
                return std::wstring(L"Could not canonicalize the ") + named.name + L".";
        }
        const std::wstring updatesDirectory = parentPath(request.workspace);
        const std::wstring stateDirectory = parentPath(updatesDirectory);
        const std::wstring stagesDirectory =
            joinName(joinName(stateDirectory, L"s"), request.updateId.substr(0, 32));

        if (!isSafeDirectory(request.source))
            return L"The release source is not a safe directory.";
        if (!isSafeDirectory(request.target)) {
            return L"The installation target is not a safe directory.";
        }
        if (!isSafeDirectory(request.workspace))
            return L"The update workspace is not a safe directory.";
        if (equalPathsIgnoringCase(request.source, request.target)) {
            return L"The release source and installation target are the same directory.";
        }
        // The source may be the stages directory itself or any directory below it.
        if (!isWithinDirectory(request.source, stagesDirectory)) {
            return L"The release source is outside the installation's authenticated stages "
                   L"directory.";
        }
        // Compares the whole ID. The stages directory has only its first 32 characters, so an ID
        // that differs later would pass the source check and is caught here.
        if (!equalPathsIgnoringCase(lastElement(request.workspace), request.updateId)) {
            return L"The workspace update ID does not match the requested update ID.";
        }
        if (!equalPathsIgnoringCase(lastElement(updatesDirectory), L"updates")) {
            return L"The workspace is outside the expected updates directory.";
        }
        if (!equalPathsIgnoringCase(lastElement(stateDirectory), request.installKey)) {
            return L"The workspace installation key does not match the requested installation key.";
        }
        // The marker need not exist for this check, which compares paths only; runUpdater looks
        // for the file separately.
        if (!equalPathsIgnoringCase(request.stateFile,
                                    joinName(request.workspace, L"pending.json"))) {
            return L"The pending marker is outside the requested workspace.";
        }
        if (!equalPathsIgnoringCase(request.completedFile,
                                    joinName(request.workspace, L"completed.json"))) {
            return L"The completed marker is outside the requested workspace.";
        }
        if (!equalPathsIgnoringCase(request.installedManifestFile,
                                    joinName(stateDirectory, L"installed-manifest.json"))) {
            return L"The installed manifest marker is outside the installation state directory.";
        }
        // Both directions are needed: the first finds a workspace inside the target, the second a
        // target inside the workspace. Equal paths satisfy either.
        if (isWithinDirectory(request.workspace, request.target) ||
            isWithinDirectory(request.target, request.workspace)) {
            return L"The update workspace overlaps the installation target.";
        }
        // A source that does not exist gets this far, because canonicalising accepts missing
        // elements, and is refused here.
        if (!isRegularFile(joinName(request.source, L"Kestrovan.exe"))) {
            return L"The release source does not contain a regular Kestrovan.exe file.";
        }
    } catch (...) {
        // Only memory exhaustion can get here; treat it like an unresolvable path.
        return L"Could not canonicalize the release source.";
    }
    return {};
}

}  // namespace kestrovan::updater
