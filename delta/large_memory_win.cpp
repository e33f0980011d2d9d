#include <cstdlib>

#include "delta/large_memory.h"

namespace kestrovan::delta {

// Windows gives large pages (VirtualAlloc with MEM_LARGE_PAGES) only to a
// process holding the lock-pages privilege, which this program neither has
// nor asks for; blocks are ordinary heap memory.
void* allocate_large(std::size_t size) {
    return std::malloc(size);
}

void free_large(void* memory) {
    std::free(memory);
}

}  // namespace kestrovan::delta
