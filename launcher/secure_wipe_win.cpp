#include "secure_wipe.h"

#include <windows.h>

#include <cstdint>

namespace kestrovan::launcher {

void secure_wipe(void* data, std::size_t size) {
    if (size != 0) {
        SecureZeroMemory(data, size);
    }
}

void protect_process_memory() {
    // No fault dialog and no report for this process; a debugger or a system-wide dump
    // policy set by an administrator can still read it, as they can read any process.
    SetErrorMode(SetErrorMode(0) | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void keep_out_of_dumps(const void* data, std::size_t size) {
    if (data == nullptr || size == 0) {
        return;
    }
    // Locked pages are never written to the paging file. Fails beyond the working set's
    // minimum, which is then left as it is.
    VirtualLock(const_cast<void*>(data), size);
}

}  // namespace kestrovan::launcher
