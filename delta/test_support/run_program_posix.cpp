/*
 * Forks, sends the child's output to two files in the working directory and reads them back once
 * the child has ended. With files instead of pipes, a child that prints a lot cannot block while
 * the parent waits. The file names are fixed, so concurrent runs need separate directories.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "delta/test_support/run_program.h"
#include "delta/test_support/scratch.h"

namespace kestrovan::delta::testing {

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& work_dir) {
    const std::filesystem::path out_path = work_dir / ".program-stdout";
    const std::filesystem::path err_path = work_dir / ".program-stderr";
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in argv_storage, which must not grow after this.
    for (std::string& arg : argv_storage) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::chdir(work_dir.c_str()) != 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0) {
            // _exit skips the exit handlers and stdio buffers copied from the parent.
            _exit(127);
        }
        ::execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    ProgramResult result;
    // A child killed by signal 9 gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

}  // namespace kestrovan::delta::testing
