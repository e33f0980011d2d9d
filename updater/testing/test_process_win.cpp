/*
 * Runs the test helpers on Windows through Win32 calls. Trees are walked by hand: entriesOf lists
 * one directory, and listFiles and removeBelow recurse over its result. A child is started from
 * one command line, quoted argument by argument, and its handles stay open until the ChildProcess
 * is destroyed. A filled exitCode_ marks the child as finished with; wait(), kill() and the
 * destructor check it before they act on the process.
 */
#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "updater/engine/plain_classes_win.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater::testing {

struct ChildProcess::Native {
    // While the process handle is open the system does not reuse the process id, so pid() keeps
    // naming this child even after it ends.
    PROCESS_INFORMATION info{};
};

std::filesystem::path hostPath(const std::string& path) {
    // Relative and empty paths, and those that begin with a drive letter, are returned as they
    // are.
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

// The entries of `directory` (without "." and ".."), listed with
// FindFirstFileW, which takes the extended-length form: name and whether it
// is a directory.
std::vector<std::pair<std::wstring, bool>> entriesOf(const std::filesystem::path& directory) {
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW((directory / L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot list " + directory.string());
    // Gathered in full first, so that callers recurse and delete without a search still open on
    // the directory.
    std::vector<std::pair<std::wstring, bool>> entries;
    // FindFirstFileW has already delivered one entry, so the body runs before the first
    // FindNextFileW.
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..")
            entries.emplace_back(name, (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return entries;
}

// Adds the files below root / relative to `files`, calling itself for each subdirectory.
// `relative` is joined with backslashes because the extended-length form does not accept '/' as a
// separator.
void listFiles(const std::filesystem::path& root, const std::wstring& relative,
               std::map<std::string, std::string>& files) {
    for (const auto& [name, isDirectory] : entriesOf(relative.empty() ? root : root / relative)) {
        const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
        if (isDirectory) {
            listFiles(root, path, files);
        } else {
            // The key uses '/', as on POSIX: the file a\b.txt is stored as "a/b.txt".
            files[std::filesystem::path(path).generic_string()] = readFile(root / path);
        }
    }
}

// Empties `directory` but leaves it in place. It works depth first, since RemoveDirectoryW takes
// only an empty directory.
void removeBelow(const std::filesystem::path& directory) {
    for (const auto& [name, isDirectory] : entriesOf(directory)) {
        const std::filesystem::path path = directory / name;
        if (isDirectory) {
            removeBelow(path);
            if (!RemoveDirectoryW(path.c_str()))
                throw std::runtime_error("cannot remove " + path.string());
        } else if (!DeleteFileW(path.c_str())) {
            throw std::runtime_error("cannot delete " + path.string());
        }
    }
}

}  // namespace

bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second) {
    nt::ScopedHandle handles[2];
    const std::filesystem::path* paths[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // Access 0 is enough to query a file's identity, and FILE_FLAG_BACKUP_SEMANTICS is what
        // lets CreateFileW open a directory. A path that cannot be opened makes the answer false.
        handles[i] = nt::ScopedHandle(CreateFileW(
            paths[i]->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!handles[i].valid())
            return false;
    }
    // Both handles are still open here, so neither file's identity can pass to another file during
    // the comparison.
    return nt::sameObject(handles[0].get(), handles[1].get());
}

void removeTree(const std::filesystem::path& root) {
    // entriesOf would throw for a missing root, so that case is settled first.
    if (GetFileAttributesW(root.c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    removeBelow(root);
    if (!RemoveDirectoryW(root.c_str()))
        throw std::runtime_error("cannot remove " + root.string());
}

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
    // The unprivileged flag lets an account without the symbolic link right create one when the
    // system is in developer mode. `reason` is written only on failure.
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
    // Wine's ntdll exports this function and the one of Windows does not.
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool shellCanBeGiven(const std::filesystem::path& path) {
    const std::wstring name = path.wstring();
    // MAX_PATH (260) includes the terminating null, so at most 259 characters fit.
    if (name.size() < MAX_PATH)
        return true;
    std::wstring shortForm(name.size() + 1, L'\0');
    const DWORD length =
        GetShortPathNameW(name.c_str(), shortForm.data(), static_cast<DWORD>(shortForm.size()));
    // 0 means that the call failed. If the buffer is too small, the result is the size needed,
    // which exceeds name.size() and so is not below MAX_PATH either.
    return length != 0 && length < MAX_PATH;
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
    // An empty argument needs quotes or it would vanish from the line. Backslashes alone need
    // none, as they are special only in front of a quote.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring quoted = L"\"";
    // The length of the current run of backslashes, held back because how many to write depends on
    // the character after it.
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            // Each backslash is doubled and one more escapes the quote: one backslash and a quote
            // become three backslashes and a quote.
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
    // CreateProcessW may write into the command line, hence the writable buffer. Handle
    // inheritance is switched on only when there is an output file to pass, since it hands over
    // every inheritable handle of this process.
    const BOOL started = CreateProcessW(
        program.wstring().c_str(), commandLine.data(), /*lpProcessAttributes=*/nullptr,
        /*lpThreadAttributes=*/nullptr, /*bInheritHandles=*/output != INVALID_HANDLE_VALUE,
        /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr, /*lpCurrentDirectory=*/nullptr, &startup,
        &native_->info);
    // The child has its own copy; keeping this one would hold the file open here.
    if (output != INVALID_HANDLE_VALUE)
        CloseHandle(output);
    // The destructor does not run after a throw from the constructor, so native_ is freed here.
    if (!started) {
        delete native_;
        throw std::runtime_error("cannot start " + program.string());
    }
}

ChildProcess::~ChildProcess() {
    if (!exitCode_) {
        TerminateProcess(native_->info.hProcess, 1);
        // TerminateProcess returns before the process is gone. The wait, bounded at 10 seconds,
        // gives the system time to release the files the child held, which a test may delete next.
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
    // A timeout of 0 only tests whether the process has ended.
    if (WaitForSingleObject(native_->info.hProcess, timeoutMs) != WAIT_OBJECT_0)
        return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(native_->info.hProcess, &code);
    // Codes above INT_MAX turn negative: 0xC0000005, an access violation, becomes -1073741819.
    exitCode_ = static_cast<int>(code);
    return exitCode_;
}

void ChildProcess::kill() {
    if (exitCode_)
        return;
    TerminateProcess(native_->info.hProcess, 137);
    WaitForSingleObject(native_->info.hProcess, 10000);
    // The same number the POSIX kill() stores, so tests can expect one value on both. It is
    // recorded even if the child had already ended by itself without a wait() noticing.
    exitCode_ = 137;
}

}  // namespace kestrovan::updater::testing
