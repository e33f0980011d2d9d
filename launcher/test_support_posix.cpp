#include "test_support.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kestrovan::launcher::testing {

ProgramResult run_program_with_input(
    const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
    const std::string* input, const std::filesystem::path& scratch,
    const std::vector<std::pair<std::string, std::string>>& environment) {
    // A program that stops reading early must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path output_path = scratch / "program-output";
    std::vector<std::string> texts{program.string()};
    for (const std::wstring& argument : arguments) {
        texts.push_back(utf8(argument));
    }
    std::vector<char*> argv;
    for (std::string& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    int input_pipe[2];
    if (pipe2(input_pipe, O_CLOEXEC) != 0) {
        return {0xFFFFFFFFu, "pipe failed"};
    }
    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t child = fork();
    if (child == 0) {
        if (input != nullptr) {
            dup2(input_pipe[0], 0);
        } else {
            close(0);
        }
        dup2(output, 1);
        dup2(output, 2);
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(input_pipe[0]);
    close(output);
    const char* data = input != nullptr ? input->data() : nullptr;
    std::size_t left = input != nullptr ? input->size() : 0;
    while (left > 0) {
        const ssize_t put = write(input_pipe[1], data, left);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        data += put;
        left -= static_cast<std::size_t>(put);
    }
    close(input_pipe[1]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::ifstream in(output_path, std::ios::binary);
    std::ostringstream captured;
    captured << in.rdbuf();
    const std::uint32_t code =
        WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 0xFFFFFFFFu;
    return {code, captured.str()};
}

ShellApartment::ShellApartment() = default;
ShellApartment::~ShellApartment() = default;

std::string current_user_id() {
    return std::to_string(getuid());
}

bool direct_mode_has_desktop_user() {
    if (geteuid() != 0) {
        return true;
    }
    std::ifstream file("/proc/self/loginuid");
    unsigned long long value = 0;
    return (file >> value) && value != 0 && value < 0xFFFFFFFFull;
}

std::uint32_t exit_code_for(std::uint32_t code) {
    if (code == 0) {
        return 0;
    }
    return (code & 0xFF) != 0 ? (code & 0xFF) : 255;
}

}  // namespace kestrovan::launcher::testing
