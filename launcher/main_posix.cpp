#include <string>
#include <vector>

#include "command_line.h"
#include "launcher.h"
#include "posix_support.h"

// KestrovanLauncher: writes nothing; reports only through its exit status. A POSIX exit status
// keeps only the low 8 bits of the Win32 code or HRESULT; a failure whose low 8 bits are zero
// exits with 255 so that it can never read as success.
int main(int argc, char** argv) {
    // Started with a standard stream closed, the pipes and files opened later would take its
    // number and be handed to a started program as that stream.
    kestrovan::launcher::open_missing_standard_streams();
    std::vector<std::wstring> arguments;
    unsigned long error = 0;
    kestrovan::launcher::process_arguments(argc, argv, arguments, error);
    kestrovan::launcher::SystemLaunchApi api;
    const kestrovan::launcher::ErrorCode result = kestrovan::launcher::run_launcher(arguments, api);
    if (result == 0) {
        return 0;
    }
    return (result & 0xFF) != 0 ? static_cast<int>(result & 0xFF) : 255;
}
