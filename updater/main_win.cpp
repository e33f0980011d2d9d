#include <windows.h>
#include <shellapi.h>

#include "updater/updater.h"

// A GUI-subsystem program without a window: the arguments Windows passes here
// are ignored and the full command line is split again, so that element 0 is
// the program path.
int WINAPI wWinMain(HINSTANCE /*instance*/, HINSTANCE /*previous*/, PWSTR /*commandLine*/,
                    int /*show*/) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // A failed split is an invalid command line; runUpdater reports it.
    const int exitCode = kestrovan::updater::runUpdaterWithSystemServices(argv ? argc : 0, argv);
    if (argv != nullptr)
        LocalFree(argv);
    return exitCode;
}
