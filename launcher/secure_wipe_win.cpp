#include "secure_wipe.h"

#include <windows.h>

namespace kestrovan::launcher {

void secure_wipe(void* data, std::size_t size) {
    if (size != 0) {
        SecureZeroMemory(data, size);
    }
}

}  // namespace kestrovan::launcher
