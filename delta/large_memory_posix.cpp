#include <sys/mman.h>

#include <cstdlib>

#include "delta/large_memory.h"

namespace kestrovan::delta {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;

}  // namespace

// Linux backs an aligned block with transparent huge pages when asked with
// madvise; where the system does not offer them (or another POSIX system has
// no such advice) the advice fails and the block keeps ordinary pages.
void* allocate_large(std::size_t size) {
    if (size < kLargePage) {
        return std::malloc(size);
    }
    const std::size_t rounded = (size + kLargePage - 1) / kLargePage * kLargePage;
    if (rounded < size) {
        return nullptr;
    }
    void* memory = std::aligned_alloc(kLargePage, rounded);
#ifdef MADV_HUGEPAGE
    if (memory != nullptr) {
        (void)::madvise(memory, rounded, MADV_HUGEPAGE);
    }
#endif
    return memory;
}

void free_large(void* memory) {
    std::free(memory);
}

}  // namespace kestrovan::delta
