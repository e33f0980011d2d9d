#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "updater/installation.h"
#include "updater/scoped_handle_win.h"

namespace kestrovan::updater {

// The engine's narrow texts are in the active code page.
std::wstring widenSystemText(const std::string& text) {
    if (text.empty())
        return {};
    const int length =
        MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0)
        return std::wstring(text.begin(), text.end());
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

bool SystemApplicationStarter::start(const std::wstring& program,
                                     const std::wstring& workingDirectory) {
    // The shell may hand the start to an extension that lives in a COM
    // object, so COM is initialised around the call as the shell expects.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE result =
        ShellExecuteW(/*hwnd=*/nullptr, L"open", program.c_str(), /*lpParameters=*/nullptr,
                      workingDirectory.c_str(), SW_SHOWNORMAL);
    if (SUCCEEDED(com))
        CoUninitialize();
    // Values above 32 mean success; 32 or less are error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace kestrovan::updater
