#include "delta/rooted_dir.h"

namespace kestrovan::delta {

std::vector<std::string> release_path_components(const std::string& release_path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = release_path.find('/', start);
        parts.push_back(release_path.substr(start, slash - start));
        if (slash == std::string::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

}  // namespace kestrovan::delta
