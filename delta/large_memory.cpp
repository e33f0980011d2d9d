#include "delta/large_memory.h"

#include <new>

namespace kestrovan::delta {

LargeBuffer allocate_large_buffer(std::size_t size) {
    // One byte at least, so that an empty buffer is a real block too.
    auto* memory = static_cast<std::uint8_t*>(allocate_large(size == 0 ? 1 : size));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return LargeBuffer(memory);
}

}  // namespace kestrovan::delta
