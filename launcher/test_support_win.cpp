#include "test_support.h"

#include <windows.h>
#include <objbase.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "command_line.h"

namespace kestrovan::launcher::testing {

ProgramResult run_program_with_input(
    const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
    const std::string* input, const std::filesystem::path& scratch,
    const std::vector<std::pair<std::string, std::string>>& environment) {
    const std::filesystem::path output_path = scratch / "program-output";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE output = CreateFileW(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE input_read = nullptr;
    HANDLE input_write = nullptr;
    CreatePipe(&input_read, &input_write, &inheritable, 0);
    SetHandleInformation(input_write, HANDLE_FLAG_INHERIT, 0);

    for (const auto& [name, value] : environment) {
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    std::vector<std::wstring> command{program.wstring()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    std::wstring command_line = join_arguments(command);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input != nullptr ? input_read : nullptr;
    startup.hStdOutput = output;
    startup.hStdError = output;
    PROCESS_INFORMATION process{};
    const BOOL started =
        CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr,
                       /*bInheritHandles=*/TRUE, 0, nullptr, nullptr, &startup, &process);
    for (const auto& [name, value] : environment) {
        SetEnvironmentVariableA(name.c_str(), nullptr);
    }
    CloseHandle(input_read);
    CloseHandle(output);
    if (!started) {
        CloseHandle(input_write);
        return {0xFFFFFFFFu, "CreateProcessW failed"};
    }
    // The input is written by a thread of its own, so that a program which stops reading or
    // hangs cannot block the test: after the time limit it is terminated, which also ends
    // the write.
    std::thread writer([input_write, &input] {
        const char* data = input != nullptr ? input->data() : nullptr;
        std::size_t left = input != nullptr ? input->size() : 0;
        while (left > 0) {
            DWORD put = 0;
            if (!WriteFile(input_write, data, static_cast<DWORD>(left), &put, nullptr) ||
                put == 0) {
                break;
            }
            data += put;
            left -= put;
        }
        CloseHandle(input_write);
    });
    const bool finished = WaitForSingleObject(process.hProcess, 600000) == WAIT_OBJECT_0;
    if (!finished) {
        TerminateProcess(process.hProcess, 0xFFFFFFFEu);
        WaitForSingleObject(process.hProcess, INFINITE);
    }
    writer.join();
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::ifstream in(output_path, std::ios::binary);
    std::ostringstream captured;
    captured << in.rdbuf();
    return {code, finished ? captured.str() : captured.str() + "[terminated after 600 s]"};
}

ShellApartment::ShellApartment() {
    entered_ =
        SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
}

ShellApartment::~ShellApartment() {
    if (entered_) {
        CoUninitialize();
    }
}

bool direct_mode_has_desktop_user() {
    return true;
}

std::string current_user_id() {
    return "";
}

std::uint32_t exit_code_for(std::uint32_t code) {
    return code;
}

}  // namespace kestrovan::launcher::testing
