// The updater's relative path rule and the lexical helpers under it, held
// against the delta tool's release path rule: the delta rule is the stricter
// one, so every path it accepts must pass the updater's rule too (a package
// path that the installer then refuses, or reads differently, would strand an
// update). The input is a UTF-8 path as both programs receive it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "delta/tree/release_limits.h"
#include "fuzz/fuzz_support.h"
#include "updater/lists.h"
#include "updater/pathsyntax.h"
#include "updater/text.h"

using kestrovan::fuzz::propertyFailed;
namespace updater = kestrovan::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = kestrovan::fuzz::asText(data, size);
    const bool deltaAccepts = kestrovan::delta::validate_release_path(bytes, {});
    std::wstring path;
    try {
        path = updater::utf8ToWide(bytes);
    } catch (const std::system_error&) {
        if (deltaAccepts) {
            propertyFailed("the delta rule accepts a path that is not UTF-8");
        }
        return 0;
    }
    const bool updaterAccepts = updater::isSafeRelativePath(path);
    if (deltaAccepts && !updaterAccepts) {
        propertyFailed("the delta rule accepts a path the updater's rule refuses",
                       std::string(bytes));
    }

    // The helpers every accepted path goes through afterwards.
    const std::u16string key = updater::pathKey(path);
    updater::splitPath(path, updater::PathStyle::Windows);
    updater::lexicallyNormal(path, updater::PathStyle::Windows, L'/');
    if (!updaterAccepts) {
        return 0;
    }
    if (updater::isAbsolutePath(path, updater::PathStyle::Windows)) {
        propertyFailed("an accepted relative path is absolute", std::string(bytes));
    }
    if (key.empty()) {
        propertyFailed("an accepted path has an empty key", std::string(bytes));
    }
    // The portable form is the input with backslashes turned into slashes.
    std::string portable(bytes);
    for (char& c : portable) {
        if (c == '\\') {
            c = '/';
        }
    }
    if (updater::toPortableUtf8(path) != portable) {
        propertyFailed("the portable form of an accepted path changed it", std::string(bytes));
    }
    return 0;
}
