#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kestrovan::launcher {

// Overwrites `size` bytes at `data` with zeros in a way the compiler may not drop
// (SecureZeroMemory on Windows, explicit_bzero on POSIX).
void secure_wipe(void* data, std::size_t size);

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
