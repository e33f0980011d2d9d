/*
 * Turns the process's command line into an argument list and runs the launcher on it inside a
 * single-threaded COM apartment, returning the first failure or the launcher's result.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "launcher.h"

// KestrovanLauncher: a GUI-subsystem program without a window; it reports only through its
// exit code.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const HRESULT initialized =
        CoInitializeEx(/*pvReserved=*/nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(initialized)) {
        return static_cast<int>(initialized);
    }
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr) {
        // Read before CoUninitialize, which may overwrite the thread's last error.
        const DWORD error = GetLastError();
        CoUninitialize();
        return static_cast<int>(error);
    }
    std::vector<std::wstring> arguments;
    // Index 0 is the program itself: for "a.exe x y", count is 3 and x and y are passed on.
    for (int i = 1; i < count; ++i) {
        arguments.emplace_back(argv[i]);
    }
    LocalFree(argv);

    kestrovan::launcher::SystemLaunchApi api;
    const kestrovan::launcher::ErrorCode result = kestrovan::launcher::run_launcher(arguments, api);
    CoUninitialize();
    return static_cast<int>(result);
}
