#include "updater/engine/engine_test_support.h"

namespace kestrovan::updater::testing {
namespace fs = std::filesystem;

bool windowsPaths() {
    return fs::path::preferred_separator == L'\\';
}

}  // namespace kestrovan::updater::testing
