#include <unistd.h>

#include <cerrno>

#include "updater/engine/engine_test_support.h"

namespace kestrovan::updater::testing {

std::error_code createSymbolicLink(const std::filesystem::path& target,
                                   const std::filesystem::path& link, bool /*directory*/) {
    if (::symlink(target.c_str(), link.c_str()) != 0)
        return {errno, std::generic_category()};
    return {};
}

}  // namespace kestrovan::updater::testing
