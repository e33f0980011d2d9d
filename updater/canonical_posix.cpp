#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "updater/canonical.h"
#include "updater/text.h"

namespace kestrovan::updater {

PathStyle nativePathStyle() {
    return PathStyle::Posix;
}
wchar_t nativeSeparator() {
    return L'/';
}
bool namesIgnoreCase() {
    return false;
}

// GetFinalPathNameByHandleW maps to realpath(3): it follows every symbolic
// link and yields an absolute path. Linux file names keep their case, so the
// letter case needs no repair. ENOENT and ENOTDIR are the "does not exist"
// errors (Windows 2 and 3); everything else is a failure, reported as
// ERROR_ACCESS_DENIED (5) for EACCES and as the errno value otherwise.
FinalPathLookup resolveFinalPath(const std::wstring& path, std::wstring& resolved,
                                 std::uint32_t& error) {
    std::string native;
    try {
        native = wideToUtf8(path);
    } catch (...) {
        error = 123;  // ERROR_INVALID_NAME
        return FinalPathLookup::Missing;
    }
    std::unique_ptr<char, decltype(&free)> real(realpath(native.c_str(), nullptr), &free);
    if (!real) {
        const int code = errno;
        if (code == ENOENT) {
            error = kErrorFileNotFound;
            return FinalPathLookup::Missing;
        }
        if (code == ENOTDIR) {
            error = kErrorPathNotFound;
            return FinalPathLookup::Missing;
        }
        error = code == EACCES ? 5 : static_cast<std::uint32_t>(code);
        return FinalPathLookup::Failed;
    }
    try {
        resolved = utf8ToWide(real.get());
    } catch (...) {
        error = 123;
        return FinalPathLookup::Failed;
    }
    error = 0;
    return FinalPathLookup::Resolved;
}

bool isRegularFile(const std::wstring& path) {
    struct stat info {};
    try {
        if (stat(wideToUtf8(path).c_str(), &info) != 0)
            return false;
    } catch (...) {
        return false;
    }
    return S_ISREG(info.st_mode);
}

}  // namespace kestrovan::updater
