/*
 * Wipes buffers and keeps process memory out of core files and swap through direct system calls,
 * whose failures are not reported to the caller.
 */
#include "secure_wipe.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>

namespace kestrovan::launcher {

void secure_wipe(void* data, std::size_t size) {
    // An empty vector may give a null pointer with size 0.
    if (size != 0) {
        explicit_bzero(data, size);
    }
}

void protect_process_memory() {
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    rlimit core{};
    // spawn_detached reads this limit beforehand, as the soft value is lost here.
    if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
        core.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &core);
    }
}

void keep_out_of_dumps(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return;
    }
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    // With 4096-byte pages, 0x20 bytes at 0x1FF0 give 0x1000 to 0x3000, two pages.
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size + page - 1) & ~(page - 1);
    void* const first = reinterpret_cast<void*>(begin);
    // Either may fail: MADV_DONTDUMP on a kernel before 3.4, mlock beyond RLIMIT_MEMLOCK.
    madvise(first, end - begin, MADV_DONTDUMP);
    mlock(first, end - begin);
}

}  // namespace kestrovan::launcher
