// POSIX entry point: arguments are byte strings and are taken as they come.
#include <iostream>
#include <string>
#include <vector>

#include "delta/command_line.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    return kestrovan::delta::run_delta_command(args, std::cout, std::cerr);
}
