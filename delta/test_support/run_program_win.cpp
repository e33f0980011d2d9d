/*
 * Builds one command line from the program and its arguments, starts the process with its output
 * going to two inheritable file handles, waits for it and reads the files back. Arguments pass
 * through widen and then append_quoted, since Windows hands a process a single string and the
 * child splits it again. The capture names are fixed, so concurrent runs need separate working
 * directories.
 */
#include <windows.h>

#include <stdexcept>

#include "delta/test_support/run_program.h"
#include "delta/test_support/scratch.h"

namespace kestrovan::delta::testing {
namespace {

std::wstring widen(const std::string& text) {
    // MultiByteToWideChar fails for a length of 0, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        length);
    return wide;
}

// Quoting that CommandLineToArgvW and the C runtime undo exactly.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes are special only before a quote: one backslash and a quote become three
            // backslashes and the quote, which reads back as the original pair.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // Doubled so that the closing quote is not escaped: an argument ending in one backslash is
    // written with two.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    ~Handle() {
        // CreateFileW reports failure as INVALID_HANDLE_VALUE, other calls use null; neither may
        // be closed.
        if (value != INVALID_HANDLE_VALUE && value != nullptr) {
            CloseHandle(value);
        }
    }
};

HANDLE open_capture(const std::filesystem::path& path) {
    // The handle must be inheritable, or the child could not use it even with bInheritHandles set.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, /*hTemplateFile=*/nullptr);
}

}  // namespace

ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::filesystem::path& work_dir) {
    // The build records host paths; under Wine the host root is drive Z:.
    std::wstring image = widen(program);
    if (!image.empty() && image[0] == L'/') {
        for (wchar_t& c : image) {
            if (c == L'/') {
                c = L'\\';
            }
        }
        // For example, /opt/tool becomes Z:\opt\tool.
        image = L"Z:" + image;
    }
    std::wstring line;
    append_quoted(line, image);
    for (const std::string& arg : args) {
        line += L' ';
        append_quoted(line, widen(arg));
    }

    const std::filesystem::path out_path = work_dir / ".program-stdout";
    const std::filesystem::path err_path = work_dir / ".program-stderr";
    ProgramResult result;
    {
        // The enclosing block closes these handles before the files are read and removed. They are
        // opened without delete sharing, so removal would fail while one was open.
        Handle out{open_capture(out_path)};
        Handle err{open_capture(err_path)};
        if (out.value == INVALID_HANDLE_VALUE || err.value == INVALID_HANDLE_VALUE) {
            throw std::runtime_error("could not create capture files");
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = out.value;
        startup.hStdError = err.value;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write to the command line, so it gets the string's own mutable
        // buffer.
        if (!CreateProcessW(image.c_str(), line.data(), /*lpProcessAttributes=*/nullptr,
                            /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/TRUE,
                            /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr, work_dir.c_str(),
                            &startup, &process)) {
            throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
        }
        Handle process_handle{process.hProcess};
        Handle thread_handle{process.hThread};
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        // Codes above the int range turn negative: 0xC0000005 becomes -1073741819.
        result.exit_code = static_cast<int>(code);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    return result;
}

}  // namespace kestrovan::delta::testing
