#include <windows.h>

#include "updater/engine/engine_test_support.h"

namespace kestrovan::updater::testing {
namespace fs = std::filesystem;

std::error_code createSymbolicLink(const std::filesystem::path& target,
                                   const std::filesystem::path& link, bool directory) {
    const DWORD flags = (directory ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), flags)) {
        return {static_cast<int>(GetLastError()), std::system_category()};
    }
    // Wine 8 reports success without creating anything: check that the link is there.
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return {ERROR_NOT_SUPPORTED, std::system_category()};
    }
    return {};
}

std::error_code createHardLink(const std::filesystem::path& target,
                               const std::filesystem::path& link) {
    if (!CreateHardLinkW(link.c_str(), target.c_str(), /*lpSecurityAttributes=*/nullptr))
        return {static_cast<int>(GetLastError()), std::system_category()};
    return {};
}

// Wine's own path conversions, exported by its kernel32.
std::string hostPathOf(const fs::path& path) {
    using Convert = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<Convert>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
    if (convert == nullptr)
        return {};
    char* text = convert(path.c_str());
    if (text == nullptr)
        return {};
    std::string result = text;
    HeapFree(GetProcessHeap(), 0, text);
    return result;
}

namespace {

fs::path dosPath(const std::string& path) {
    using Convert = WCHAR*(CDECL*)(LPCSTR);
    const auto convert = reinterpret_cast<Convert>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name"));
    if (convert == nullptr)
        return {};
    WCHAR* text = convert(path.c_str());
    if (text == nullptr)
        return {};
    fs::path result(text);
    HeapFree(GetProcessHeap(), 0, text);
    return result;
}

// By name, following whatever the path leads through.
bool existsByName(const fs::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

// Runs `script` with the Unix shell (Wine starts a Unix program it is given)
// and waits until the script has touched `marker`: Wine hands out no handle
// to wait on for a Unix process.
bool runHostShell(const std::string& script, const fs::path& marker) {
    const fs::path shell = dosPath("/bin/sh");
    if (shell.empty())
        return false;
    std::wstring command = L"\"" + shell.native() + L"\" -c \"";
    for (const char c : script + " && touch '" + hostPathOf(marker) + "'")
        command += static_cast<wchar_t>(static_cast<unsigned char>(c));
    command += L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(/*lpApplicationName=*/nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &process)) {
        return false;
    }
    if (process.hProcess != nullptr)
        CloseHandle(process.hProcess);
    if (process.hThread != nullptr)
        CloseHandle(process.hThread);
    // A bound for a hang, not a measure of speed.
    for (int i = 0; i < 600 && !existsByName(marker); ++i)
        Sleep(50);
    const bool done = existsByName(marker);
    DeleteFileW(marker.c_str());
    return done;
}

void giveTree(const std::filesystem::path&, const UnprivilegedAccount&) {}

bool runUnprivileged(const std::function<void(const UnprivilegedAccount&)>& prepare,
                     const std::function<bool()>& body, bool& result, std::string& /*reason*/) {
    prepare(UnprivilegedAccount{});
    result = body();
    return true;
}

}  // namespace kestrovan::updater::testing
