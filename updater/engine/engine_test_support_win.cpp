#include <windows.h>

#include "updater/engine/engine_test_support.h"

namespace kestrovan::updater::testing {

std::error_code createSymbolicLink(const std::filesystem::path& target,
                                   const std::filesystem::path& link, bool directory) {
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
        return {static_cast<int>(GetLastError()), std::system_category()};
    }
    // Wine 8 reports success without creating anything: check that the link is there.
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return {ERROR_NOT_SUPPORTED, std::system_category()};
    }
    return {};
}

std::error_code createHardLink(const std::filesystem::path& target,
                               const std::filesystem::path& link) {
    if (!CreateHardLinkW(link.c_str(), target.c_str(), /*lpSecurityAttributes=*/nullptr))
        return {static_cast<int>(GetLastError()), std::system_category()};
    return {};
}

void giveTree(const std::filesystem::path&, const UnprivilegedAccount&) {}

bool runUnprivileged(const std::function<void(const UnprivilegedAccount&)>& prepare,
                     const std::function<bool()>& body, bool& result, std::string& /*reason*/) {
    prepare(UnprivilegedAccount{});
    result = body();
    return true;
}

}  // namespace kestrovan::updater::testing
