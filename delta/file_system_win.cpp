/*
 * Converts between UTF-8 text and the UTF-16 paths of Windows, and checks command values and the
 * error stream. Both conversions call the system twice, first to measure and then to fill a string
 * of that size. Bad input text throws with the system's message, while a path that cannot be
 * converted yields empty text.
 */
#include "delta/file_system.h"
#include "delta/tree/release_limits.h"

#include <windows.h>

#include <climits>
#include <stdexcept>

namespace kestrovan::delta {
namespace {

std::string system_message(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer, hence the cast and the
    // LocalFree below. IGNORE_INSERTS keeps placeholders such as %1 as text, since no arguments
    // are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        /*lpSource=*/nullptr, code, /*dwLanguageId=*/0, reinterpret_cast<wchar_t*>(&buffer),
        /*nSize=*/0, /*Arguments=*/nullptr);
    std::wstring text = length != 0 ? std::wstring(buffer, length) : std::wstring();
    if (buffer != nullptr) {
        LocalFree(buffer);
    }
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
        text.pop_back();
    }
    if (text.empty()) {
        return "system error " + std::to_string(code);
    }
    return path_to_utf8(std::filesystem::path(text));
}

}  // namespace

void check_command_path(const std::string& option, const std::string& value) {
    const std::string fault = windows_command_path_fault(option, value);
    if (!fault.empty()) {
        throw std::runtime_error(fault);
    }
}

// GetConsoleMode succeeds only for a console handle; a redirected stream is a
// file or pipe handle and fails it.
bool error_stream_is_terminal() {
    DWORD mode = 0;
    const HANDLE stream = GetStdHandle(STD_ERROR_HANDLE);
    return stream != nullptr && stream != INVALID_HANDLE_VALUE &&
           GetConsoleMode(stream, &mode) != 0;
}

std::filesystem::path path_from_utf8(const std::string& text) {
    // MultiByteToWideChar fails on a length of zero, so empty text returns early.
    if (text.empty()) {
        return {};
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw std::runtime_error(system_message(ERROR_INVALID_PARAMETER));
    }
    const int size = static_cast<int>(text.size());
    // The explicit size means no terminator is counted: the two bytes of "é" give 1.
    // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail instead of silently naming another path.
    const int wide_length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (wide_length <= 0) {
        throw std::runtime_error(system_message(GetLastError()));
    }
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(),
                            wide_length) != wide_length) {
        throw std::runtime_error(system_message(GetLastError()));
    }
    return std::filesystem::path(wide);
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::wstring& wide = path.native();
    if (wide.empty()) {
        return {};
    }
    const int size = static_cast<int>(wide.size());
    // Without flags an unpaired surrogate becomes U+FFFD, so the result suits messages but may not
    // convert back to the same path.
    const int length =
        WideCharToMultiByte(CP_UTF8, /*dwFlags=*/0, wide.data(), size, nullptr, 0,
                            /*lpDefaultChar=*/nullptr, /*lpUsedDefaultChar=*/nullptr);
    if (length <= 0) {
        return {};
    }
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, /*dwFlags=*/0, wide.data(), size, text.data(), length,
                        /*lpDefaultChar=*/nullptr, /*lpUsedDefaultChar=*/nullptr);
    return text;
}

}  // namespace kestrovan::delta
