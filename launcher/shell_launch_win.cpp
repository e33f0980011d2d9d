#include "shell_launch.h"

#include <windows.h>
#include <exdisp.h>
#include <oleauto.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlguid.h>
#include <shlobj.h>
#include <shlwapi.h>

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

ShellResult start_broker(const std::wstring& file, const std::wstring& parameters) {
    return shell_execute_from_desktop(file, parameters);
}

ErrorCode launch_with_logon(LaunchRequest& request) {
    struct PasswordGuard {
        std::wstring& password;
        ~PasswordGuard() { secure_wipe(password); }
    } guard{request.password};

    std::vector<std::wstring> command{request.application};
    command.insert(command.end(), request.arguments.begin(), request.arguments.end());
    // A batch file runs through cmd.exe, which parses the command line by its own rules.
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
