#include "command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace kestrovan::launcher {
namespace {

// Owns the array CommandLineToArgvW returns.
struct ArgvOwner {
    LPWSTR* argv;
    ~ArgvOwner() {
        if (argv != nullptr) {
            LocalFree(argv);
        }
    }
};

}  // namespace

std::vector<std::wstring> split_command_line(const std::wstring& parameters) {
    // CommandLineToArgvW reads its first token with the simpler program-name rules, and an
    // empty string gives the path of the running program; a placeholder name avoids both.
    const std::wstring command_line = L"x " + parameters;
    int count = 0;
    ArgvOwner owner{CommandLineToArgvW(command_line.c_str(), &count)};
    std::vector<std::wstring> arguments;
    for (int i = 1; owner.argv != nullptr && i < count; ++i) {
        arguments.emplace_back(owner.argv[i]);
    }
    return arguments;
}

bool process_arguments(int /*argc*/, char** /*argv*/, std::vector<std::wstring>& arguments,
                       unsigned long& error) {
    int count = 0;
    ArgvOwner owner{CommandLineToArgvW(GetCommandLineW(), &count)};
    if (owner.argv == nullptr) {
        error = GetLastError();
        return false;
    }
    arguments.assign(owner.argv + (count > 0 ? 1 : 0), owner.argv + count);
    return true;
}

}  // namespace kestrovan::launcher
