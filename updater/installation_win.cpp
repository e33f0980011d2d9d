#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "updater/installation.h"
#include "updater/scoped_handle_win.h"

namespace kestrovan::updater {

bool publishInstalledManifest(const std::wstring& source, const std::wstring& destination) {
    const std::wstring temporary = destination + L".tmp";
    DeleteFileW(temporary.c_str());  // a leftover of an interrupted run, if any
    if (!CopyFileW(source.c_str(), temporary.c_str(), /*bFailIfExists=*/FALSE))
        return false;

    bool flushed = false;
    {
        ScopedHandle file(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ, /*lpSecurityAttributes=*/nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                      /*hTemplateFile=*/nullptr));
        flushed = file.valid() && FlushFileBuffers(file.get());
    }
    // A copy that is not known to be on the disk must not replace the
    // manifest: after a power cut the manifest could be empty.
    if (!flushed || !MoveFileExW(temporary.c_str(), destination.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

void deleteFileQuietly(const std::wstring& path) {
    DeleteFileW(path.c_str());
}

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
