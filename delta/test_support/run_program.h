// Runs a program to completion in a working directory and captures its exit
// code, standard output and standard error byte for byte.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrovan::delta::testing {

struct ProgramResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// `program` is a path on the build host; `args` are UTF-8 and exclude the
// program name. Output goes through files in `work_dir`, which is also the
// child's current directory.
ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& work_dir);

}  // namespace kestrovan::delta::testing
