// POSIX entry point: arguments are byte strings and are taken as they come.
#include <iostream>
#include <string>
#include <vector>

#include "delta/command_line.h"
#include "delta/file_system.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return kestrovan::delta::run_delta_command(
        args, std::cout, std::cerr,
        kestrovan::delta::error_stream_is_terminal() ? &std::cerr : nullptr);
}
