#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <system_error>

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

namespace {

// The names shellapi.h gives to ShellExecuteW's results of 32 or less.
const char* shellResultName(INT_PTR result) {
    switch (result) {
        case 0:
            return "out of memory or resources";
        case SE_ERR_FNF:
            return "SE_ERR_FNF";
        case SE_ERR_PNF:
            return "SE_ERR_PNF";
        case SE_ERR_ACCESSDENIED:
            return "SE_ERR_ACCESSDENIED";
        case SE_ERR_OOM:
            return "SE_ERR_OOM";
        case ERROR_BAD_FORMAT:
            return "ERROR_BAD_FORMAT";
        case SE_ERR_SHARE:
            return "SE_ERR_SHARE";
        case SE_ERR_ASSOCINCOMPLETE:
            return "SE_ERR_ASSOCINCOMPLETE";
        case SE_ERR_DDETIMEOUT:
            return "SE_ERR_DDETIMEOUT";
        case SE_ERR_DDEFAIL:
            return "SE_ERR_DDEFAIL";
        case SE_ERR_DDEBUSY:
            return "SE_ERR_DDEBUSY";
        case SE_ERR_NOASSOC:
            return "SE_ERR_NOASSOC";
        case SE_ERR_DLLNOTFOUND:
            return "SE_ERR_DLLNOTFOUND";
        default:
            return "unknown";
    }
}

// The shell starts a program by a path, and takes its working directory as
// one, of fewer than MAX_PATH characters (Wine; Windows without long paths
// enabled). A longer one is handed over in its short form, which names the
// same file where the volume keeps short names; otherwise it goes as it is and
// the shell's refusal is reported.
std::wstring shellReachable(const std::wstring& path) {
    if (path.size() < MAX_PATH)
        return path;
    std::wstring shortForm(path.size() + 1, L'\0');
    const DWORD length =
        GetShortPathNameW(path.c_str(), shortForm.data(), static_cast<DWORD>(shortForm.size()));
    if (length == 0 || length >= shortForm.size())
        return path;
    shortForm.resize(length);
    return shortForm;
}

}  // namespace

bool SystemApplicationStarter::start(const std::wstring& program,
                                     const std::wstring& workingDirectory) {
    failure_.clear();
    // The shell may hand the start to an extension that lives in a COM
    // object, so COM is initialised around the call as the shell expects.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const std::wstring file = shellReachable(program);
    const std::wstring directory = shellReachable(workingDirectory);
    SetLastError(ERROR_SUCCESS);
    const HINSTANCE result =
        ShellExecuteW(/*hwnd=*/nullptr, L"open", file.c_str(),
                      /*lpParameters=*/nullptr, directory.c_str(), SW_SHOWNORMAL);
    // Taken before CoUninitialize, which may change it.
    const DWORD error = GetLastError();
    if (SUCCEEDED(com))
        CoUninitialize();
    // Values above 32 mean success; 32 or less are error codes.
    const INT_PTR code = reinterpret_cast<INT_PTR>(result);
    if (code > 32)
        return true;
    failure_ = "ShellExecuteW returned " + std::to_string(code) + " (" + shellResultName(code) +
               "), GetLastError " + std::to_string(error) + ": " +
               std::system_category().message(static_cast<int>(error));
    return false;
}

}  // namespace kestrovan::updater
