#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrovan::launcher {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop
// (SecureZeroMemory on Windows, explicit_bzero on POSIX).
void secure_wipe(void* data, std::size_t size);

// Keeps the running process from leaving its memory (and with it a password) in a core file or
// a crash dump. POSIX: not dumpable (prctl PR_SET_DUMPABLE 0, which also makes its /proc files
// readable only with CAP_SYS_PTRACE) and a soft core limit of 0; the hard limit stays, so that
// a program it starts can be given its own; inherited by forks, not by programs started with
// exec. Windows has no per-process switch for that: only the fault dialog is turned off
// (SetErrorMode); the password buffers are locked (keep_out_of_dumps).
void protect_process_memory();

// Keeps the pages holding `size` bytes at `data` (a password buffer) out of core files and
// swap where the system permits: POSIX madvise MADV_DONTDUMP and mlock, Windows VirtualLock.
// Best effort: a process without the right to lock memory still runs; whole pages are
// affected, so neighbouring data is treated alike.
void keep_out_of_dumps(const void* data, std::size_t size);

inline void secure_wipe(std::wstring& text) {
    secure_wipe(text.data(), text.size() * sizeof(wchar_t));
}
inline void secure_wipe(std::string& text) {
    secure_wipe(text.data(), text.size());
}
inline void secure_wipe(std::vector<std::byte>& bytes) {
    secure_wipe(bytes.data(), bytes.size());
}

}  // namespace kestrovan::launcher
