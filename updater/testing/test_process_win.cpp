#include <windows.h>

#include <stdexcept>

#include "updater/testing/test_support.h"

namespace kestrovan::updater::testing {

struct ChildProcess::Native {
    PROCESS_INFORMATION info{};
};

std::filesystem::path hostPath(const std::string& path) {
    if (path.empty() || path[0] != '/')
        return path;
    std::string native = "Z:" + path;
    for (char& c : native) {
        if (c == '/')
            c = '\\';
    }
    return native;
}

namespace {

void listFiles(const std::filesystem::path& root, const std::wstring& relative,
               std::map<std::string, std::string>& files) {
    const std::filesystem::path directory = relative.empty() ? root : root / relative;
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot list " + directory.string());
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            listFiles(root, path, files);
        } else {
            files[std::filesystem::path(path).generic_string()] = readFile(root / path);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

}  // namespace

std::map<std::string, std::string> filesBelow(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    listFiles(root, L"", files);
    return files;
}

bool capturesStandardError() {
    return false;
}

bool createDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link,
                         std::string& reason) {
    if (CreateSymbolicLinkW(
            link.wstring().c_str(), target.wstring().c_str(),
            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        return true;
    }
    reason = "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
    return false;
}

bool runningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool setProcessTimeZone(const std::string& /*zone*/) {
    return false;
}

std::uint32_t clockDerivedParentProcessId() {
    return 0;  // creation times are stamped by the kernel, never derived
}

namespace {

// Quotes one argument by the rules CommandLineToArgvW uses to split it again.
std::wstring quoteArgument(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            quoted.append(backslashes * 2 + 1, L'\\');
            quoted.push_back(c);
            backslashes = 0;
        } else {
            quoted.append(backslashes, L'\\');
            quoted.push_back(c);
            backslashes = 0;
        }
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::wstring>& arguments,
                           const std::filesystem::path& standardOutput)
    : native_(new Native) {
    std::wstring commandLine = quoteArgument(program.wstring());
    for (const std::wstring& argument : arguments)
        commandLine += L" " + quoteArgument(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    HANDLE output = INVALID_HANDLE_VALUE;
    if (!standardOutput.empty()) {
        // Inherited by the child as its standard output, alone: its other
        // standard handles stay empty, as a GUI program started from the
        // desktop has them.
        SECURITY_ATTRIBUTES inherit{sizeof inherit, /*lpSecurityDescriptor=*/nullptr,
                                    /*bInheritHandle=*/TRUE};
        output = CreateFileW(standardOutput.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                             &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                             /*hTemplateFile=*/nullptr);
        if (output == INVALID_HANDLE_VALUE) {
            delete native_;
            throw std::runtime_error("cannot create " + standardOutput.string());
        }
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
    }
    const BOOL started = CreateProcessW(
        program.wstring().c_str(), commandLine.data(), /*lpProcessAttributes=*/nullptr,
        /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/output != INVALID_HANDLE_VALUE,
        /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup,
        &native_->info);
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    if (!started) {
        delete native_;
        throw std::runtime_error("cannot start " + program.string());
    }
}

ChildProcess::~ChildProcess() {
    if (!exitCode_) {
        TerminateProcess(native_->info.hProcess, 1);
        WaitForSingleObject(native_->info.hProcess, 10000);
    }
    CloseHandle(native_->info.hThread);
    CloseHandle(native_->info.hProcess);
    delete native_;
}

std::uint32_t ChildProcess::pid() const {
    return native_->info.dwProcessId;
}

std::optional<int> ChildProcess::wait(std::uint32_t timeoutMs) {
    if (exitCode_)
        return exitCode_;
    if (WaitForSingleObject(native_->info.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(native_->info.hProcess, &code);
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

void ChildProcess::kill() {
    if (exitCode_)
        return;
    TerminateProcess(native_->info.hProcess, 137);
    WaitForSingleObject(native_->info.hProcess, 10000);
    exitCode_ = 137;
}

}  // namespace kestrovan::updater::testing
