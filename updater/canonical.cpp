#include "updater/canonical.h"

#include "updater/pathsyntax.h"

namespace kestrovan::updater {

std::optional<std::wstring> weaklyCanonical(const std::wstring& path, std::uint32_t* error) {
    std::uint32_t code = 0;
    auto report = [&](std::uint32_t value) {
        if (error != nullptr)
            *error = value;
        return std::nullopt;
    };
    if (path.empty())
        return report(kErrorPathNotFound);
    const wchar_t separator = nativeSeparator();
    const std::wstring normal = lexicallyNormal(path, nativePathStyle(), separator);
    std::wstring resolved;
    switch (resolveFinalPath(normal, resolved, code)) {
        case FinalPathLookup::Resolved:
            if (error != nullptr)
                *error = 0;
            return resolved;
        case FinalPathLookup::Failed:
            return report(code);
        case FinalPathLookup::Missing:
            break;
    }
    // Walk back to the longest leading part that exists, then append the rest.
    PathParts parts = splitPath(normal, nativePathStyle());
    parts.trailingSeparator = false;
    std::vector<std::wstring> tail;
    while (!parts.names.empty()) {
        tail.insert(tail.begin(), parts.names.back());
        parts.names.pop_back();
        std::wstring prefix = joinParts(parts, separator);
        // A relative path with no existing part is resolved from the current directory.
        if (prefix.empty())
            prefix = L".";
        switch (resolveFinalPath(prefix, resolved, code)) {
            case FinalPathLookup::Resolved: {
                std::wstring result = resolved;
                for (const std::wstring& name : tail) {
                    if (result.empty() || !isSeparator(result.back(), nativePathStyle())) {
                        result.push_back(separator);
                    }
                    result += name;
                }
                if (error != nullptr)
                    *error = 0;
                return lexicallyNormal(result, nativePathStyle(), separator);
            }
            case FinalPathLookup::Failed:
                return report(code);
            case FinalPathLookup::Missing:
                break;
        }
    }
    return report(code);
}

std::wstring joinName(const std::wstring& directory, const std::wstring& name) {
    if (!directory.empty() && isSeparator(directory.back(), nativePathStyle()))
        return directory + name;
    return directory + nativeSeparator() + name;
}

}  // namespace kestrovan::updater
