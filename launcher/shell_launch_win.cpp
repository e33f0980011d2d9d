#include "shell_launch.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <set>
#include <vector>

#include "command_line.h"
#include "desktop_shell_win.h"
#include "secure_wipe.h"

namespace kestrovan::launcher {
namespace {

// Releases a COM interface on every way out of a scope.
template <typename T>
class ComRef {
  public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p_ != nullptr) {
            p_->Release();
        }
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T** put() { return &p_; }
    void** put_void() { return reinterpret_cast<void**>(&p_); }

  private:
    T* p_ = nullptr;
};

// Frees a BSTR on every way out of a scope.
class Bstr {
  public:
    explicit Bstr(const std::wstring& text) : b_(SysAllocString(text.c_str())) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(b_); }
    BSTR get() const { return b_; }

  private:
    BSTR b_;
};

}  // namespace

HRESULT shell_execute_through(IShellWindows* windows, const std::wstring& file,
                              const std::wstring& parameters) {
    VARIANT location;
    VariantInit(&location);  // VT_EMPTY
    VARIANT root;
    VariantInit(&root);
    long window_handle = 0;
    ComRef<IDispatch> desktop;
    HRESULT hr = windows->FindWindowSW(&location, &root, SWC_DESKTOP, &window_handle,
                                       SWFO_NEEDDISPATCH, desktop.put());
    if (hr != S_OK) {
        // S_FALSE means there is no desktop window (no interactive shell is running).
        return E_FAIL;
    }
    if (desktop.get() == nullptr) {
        return E_FAIL;
    }

    ComRef<IShellBrowser> browser;
    hr = IUnknown_QueryService(desktop.get(), SID_STopLevelBrowser, IID_IShellBrowser,
                               browser.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    ComRef<IShellView> active_view;
    hr = browser->QueryActiveShellView(active_view.put());
    if (FAILED(hr)) {
        return hr;
    }
    ComRef<IShellView> view;
    hr = active_view->QueryInterface(IID_IShellView, view.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    ComRef<IDispatch> background;
    hr = view->GetItemObject(SVGIO_BACKGROUND, IID_IDispatch, background.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    ComRef<IShellFolderViewDual> folder_view;
    hr = background->QueryInterface(IID_IShellFolderViewDual, folder_view.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    ComRef<IDispatch> application;
    hr = folder_view->get_Application(application.put());
    if (FAILED(hr)) {
        return hr;
    }
    ComRef<IShellDispatch2> shell;
    hr = application->QueryInterface(IID_IShellDispatch2, shell.put_void());
    if (FAILED(hr)) {
        return hr;
    }

    Bstr file_text(file);
    Bstr parameter_text(parameters);  // an empty text stays an empty BSTR, never a null one
    if (file_text.get() == nullptr || parameter_text.get() == nullptr) {
        return E_OUTOFMEMORY;
    }
    VARIANT arguments;
    VariantInit(&arguments);
    arguments.vt = VT_BSTR;
    arguments.bstrVal = parameter_text.get();
    VARIANT directory;
    VariantInit(&directory);
    VARIANT operation;
    VariantInit(&operation);
    VARIANT show;
    VariantInit(&show);
    // Empty directory, verb and show mode: the shell's own defaults apply.
    return shell->ShellExecute(file_text.get(), arguments, directory, operation, show);
}

ShellResult shell_execute_from_desktop(const std::wstring& file, const std::wstring& parameters) {
    ComRef<IShellWindows> windows;
    HRESULT hr = CoCreateInstance(CLSID_ShellWindows, /*pUnkOuter=*/nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_IShellWindows, windows.put_void());
    if (FAILED(hr)) {
        return hr;
    }
    return shell_execute_through(windows.get(), file, parameters);
}

namespace {

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The extension of the file name, lower-case, without trailing dots and spaces (which Windows
// drops from a name); empty when there is none.
std::wstring extension_of(const std::wstring& path) {
    std::size_t end = path.size();
    while (end > 0 && (path[end - 1] == L'.' || path[end - 1] == L' ')) {
        --end;
    }
    const std::size_t dot = path.find_last_of(L".\\/", end == 0 ? 0 : end - 1);
    if (dot == std::wstring::npos || path[dot] != L'.') {
        return {};
    }
    std::wstring extension = path.substr(dot, end - dot);
    for (wchar_t& c : extension) {
        if (c >= L'A' && c <= L'Z') {
            c = static_cast<wchar_t>(c - L'A' + L'a');
        }
    }
    return extension;
}

// The target of a shortcut, as the shell starts it; empty when the shortcut cannot be read
// or carries arguments of its own (they come before the caller's on the command line, so
// what reads the caller's is not known).
std::wstring shortcut_target(const std::wstring& path) {
    ComRef<IShellLinkW> link;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, /*pUnkOuter=*/nullptr, CLSCTX_INPROC_SERVER,
                                IID_IShellLinkW, link.put_void()))) {
        return {};
    }
    ComRef<IPersistFile> file;
    if (FAILED(link->QueryInterface(IID_IPersistFile, file.put_void())) ||
        FAILED(file->Load(path.c_str(), STGM_READ))) {
        return {};
    }
    std::vector<wchar_t> arguments(INFOTIPSIZE + 1, L'\0');
    if (FAILED(link->GetArguments(arguments.data(), static_cast<int>(arguments.size()))) ||
        arguments[0] != L'\0') {
        return {};
    }
    std::vector<wchar_t> target(32768, L'\0');
    if (link->GetPath(target.data(), static_cast<int>(target.size()), /*pfd=*/nullptr,
                      /*fFlags=*/0) != S_OK) {
        return {};
    }
    return target.data();
}

ProgramKind kind_of_file(const std::wstring& path, bool follow_shortcut) {
    const std::wstring extension = extension_of(path);
    if (extension == L".bat" || extension == L".cmd") {
        return ProgramKind::kBatch;
    }
    if (extension == L".exe" || extension == L".com") {
        return ProgramKind::kProgram;
    }
    if (extension == L".lnk" && follow_shortcut) {
        const std::wstring target = shortcut_target(path);
        if (!target.empty() && is_file(target)) {
            return kind_of_file(target, /*follow_shortcut=*/false);
        }
    }
    return ProgramKind::kUnknown;
}

// The extensions the shell tries for a name without one: PATHEXT, and shortcuts.
std::vector<std::wstring> executable_extensions() {
    std::vector<wchar_t> buffer(32768, L'\0');
    const DWORD length =
        GetEnvironmentVariableW(L"PATHEXT", buffer.data(), static_cast<DWORD>(buffer.size()));
    std::wstring list = length > 0 && length < buffer.size() ? std::wstring(buffer.data(), length)
                                                             : L".COM;.EXE;.BAT;.CMD";
    list += L";.LNK";
    std::vector<std::wstring> extensions;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(L';', start);
        if (end == std::wstring::npos) {
            end = list.size();
        }
        if (end > start) {
            extensions.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return extensions;
}

}  // namespace

// The shell resolves a name against its own working directory, search path and App Paths,
// which this process cannot see, so only a full path is resolved here. Every candidate that
// exists is judged; when they disagree, which one the shell takes is not known.
ProgramKind shell_program_kind(const std::wstring& file) {
    if (!is_full_path(file)) {
        return ProgramKind::kUnknown;
    }
    std::vector<std::wstring> candidates;
    if (is_file(file)) {
        candidates.push_back(file);
    } else if (extension_of(file).empty()) {
        for (const std::wstring& extension : executable_extensions()) {
            if (is_file(file + extension)) {
                candidates.push_back(file + extension);
            }
        }
    }
    std::set<ProgramKind> kinds;
    for (const std::wstring& candidate : candidates) {
        kinds.insert(kind_of_file(candidate, /*follow_shortcut=*/true));
    }
    return kinds.size() == 1 ? *kinds.begin() : ProgramKind::kUnknown;
}

bool logon_available() {
    return true;
}

bool is_full_path(const std::wstring& path) {
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const bool drive =
        path.size() >= 3 &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
        path[1] == L':' && separator(path[2]);
    return drive || (path.size() >= 2 && separator(path[0]) && separator(path[1]));
}

// CreateProcessWithLogonW takes UTF-16 as it is, lone surrogates included.
bool request_text_passes_unchanged(const std::wstring& /*text*/) {
    return true;
}

ShellResult start_broker(const std::wstring& file, const std::wstring& parameters) {
    return shell_execute_from_desktop(file, parameters);
}

ErrorCode launch_with_logon(LaunchRequest& request) {
    struct PasswordGuard {
        std::wstring& password;
        ~PasswordGuard() { secure_wipe(password); }
    } guard{request.password};
    keep_out_of_dumps(request.password.data(), request.password.capacity() * sizeof(wchar_t));
    if (const ErrorCode refused = refuse_launch_request(request); refused != kErrorSuccess) {
        return refused;
    }

    std::vector<std::wstring> command{request.application};
    command.insert(command.end(), request.arguments.begin(), request.arguments.end());
    // A batch file runs through cmd.exe, which parses the command line by its own rules
    // (refuse_launch_request has refused what it would interpret).
    std::wstring joined;
    if (!join_arguments_for(request.application, command, joined)) {
        return kErrorBadArguments;
    }
    std::vector<wchar_t> command_line(joined.begin(), joined.end());
    command_line.push_back(L'\0');

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Cleared first so that a failure without its own code cannot report a stale one.
    SetLastError(ERROR_SUCCESS);
    const BOOL started = CreateProcessWithLogonW(
        request.user_name.c_str(), /*lpDomain=*/L".", request.password.c_str(), LOGON_WITH_PROFILE,
        request.application.c_str(), command_line.data(), /*dwCreationFlags=*/0,
        /*lpEnvironment=*/nullptr, request.current_directory.c_str(), &startup, &process);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    secure_wipe(request.password);
    if (!started) {
        // Some implementations fail without recording a reason; a failure must still be
        // reported as one.
        return failure_code(error);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return kErrorSuccess;
}

}  // namespace kestrovan::launcher
