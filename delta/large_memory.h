// Memory for the compressor's tables and whole-file buffers: blocks of
// megabytes whose pages are touched at random (match tables) or all at once
// (files), where every small page costs a fault and a translation entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrovan::delta {

// At least `size` bytes, not zeroed, aligned for any type; nullptr when the
// system has no memory to give. Blocks of 2 MiB and more are backed by large
// pages where the system gives them to an ordinary process without a
// privilege, and by ordinary pages otherwise; the content behaves the same.
void* allocate_large(std::size_t size);

// Gives back a block of allocate_large; nullptr is ignored.
void free_large(void* memory);

struct LargeMemoryFree {
    void operator()(std::uint8_t* memory) const { free_large(memory); }
};
using LargeBuffer = std::unique_ptr<std::uint8_t[], LargeMemoryFree>;

// A LargeBuffer of `size` bytes. Throws std::bad_alloc when there is no memory.
LargeBuffer allocate_large_buffer(std::size_t size);

}  // namespace kestrovan::delta
