#include "updater/windows_names.h"

#include <system_error>

#include "updater/lists.h"
#include "updater/pathsyntax.h"

namespace kestrovan::updater {
namespace {

bool isDriveLetter(wchar_t c) {
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
}

// A drive letter, a colon and a separator. "X:name" without the separator
// is relative to the drive's own current directory, which depends on the
// process; such a colon counts as part of the name.
bool isDriveAt(const std::wstring& path, size_t pos) {
    return path.size() >= pos + 3 && isDriveLetter(path[pos]) && path[pos + 1] == L':' &&
           isSeparator(path[pos + 2], PathStyle::Windows);
}

// Where the names of the path begin, or npos when the path is not a local
// one. Behind two separators Win32 reads devices ("\\.\COM1",
// "\\?\GLOBALROOT\Device\..."), volumes, pipes and network shares; of those
// only "\\?\X:\" is a local path. "\??\" hands the rest to the object
// manager unchanged.
size_t localNamesStart(const std::wstring& path) {
    if (path.size() >= 2 && isSeparator(path[0], PathStyle::Windows) &&
        isSeparator(path[1], PathStyle::Windows)) {
        if (path.compare(0, 4, LR"(\\?\)") == 0 && isDriveAt(path, 4) && path[6] == L'\\')
            return 7;
        return std::wstring::npos;
    }
    if (path.compare(0, 4, LR"(\??\)") == 0)
        return std::wstring::npos;
    return isDriveAt(path, 0) ? 2 : 0;
}

const wchar_t* faultText(NameFault fault) {
    switch (fault) {
        case NameFault::TrailingDotOrSpace:
            return L"ends in a dot or a space, which Windows drops from a name";
        case NameFault::Colon:
            return L"holds a colon, which Windows reads as a stream or drive";
        case NameFault::ForbiddenCharacter:
            return L"holds a character that Windows does not allow in a name";
        case NameFault::DeviceName:
            return L"is a reserved Windows device name";
        case NameFault::Traversal:
        case NameFault::None:
            break;
    }
    return L"is not a valid Windows name";
}

}  // namespace

std::wstring windowsPathNameProblem(const std::wstring& option, const std::wstring& path) {
    const size_t start = localNamesStart(path);
    if (start == std::wstring::npos) {
        return L"The " + option + L" path \"" + path +
               L"\" names a device or a network location, not a local file or directory.";
    }
    size_t pos = start;
    while (pos < path.size()) {
        size_t end = pos;
        while (end < path.size() && !isSeparator(path[end], PathStyle::Windows))
            ++end;
        const std::wstring element = path.substr(pos, end - pos);
        pos = end + 1;
        if (element.empty() || element == L"." || element == L"..")
            continue;
        NameFault fault = NameFault::ForbiddenCharacter;
        try {
            fault = elementFault(element);
        } catch (const std::system_error&) {
            // An unpaired surrogate: no name on disk can hold it.
        }
        if (fault != NameFault::None) {
            return L"The " + option + L" path element \"" + element + L"\" " + faultText(fault) +
                   L".";
        }
    }
    return {};
}

}  // namespace kestrovan::updater
