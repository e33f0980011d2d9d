#include "secure_wipe.h"

#include <string.h>

namespace kestrovan::launcher {

void secure_wipe(void* data, std::size_t size) {
    if (size != 0) {
        explicit_bzero(data, size);
    }
}

}  // namespace kestrovan::launcher
