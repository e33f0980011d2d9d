#include <windows.h>

#include <string>

#include "updater/text.h"
#include "updater/updater.h"

namespace kestrovan::updater {

void SystemMessageBoxes::show(const std::wstring& caption, const std::wstring& text,
                              MessageIcon icon) {
    const UINT type = MB_OK | (icon == MessageIcon::Error ? MB_ICONERROR : MB_ICONWARNING);
    MessageBoxW(/*hWnd=*/nullptr, text.c_str(), caption.c_str(), type);
}

namespace {

// A GUI-subsystem program gets no console of its own. It has standard output
// when its parent handed it one (a redirection or a pipe), or when it attaches
// to the console of the parent it was typed into.
HANDLE standardOutput() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE)
        return out;
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return INVALID_HANDLE_VALUE;
    out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE)
        return out;
    // Left open until the process ends: it is the process's console output.
    return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       /*hTemplateFile=*/nullptr);
}

bool writeText(HANDLE out, const std::wstring& text) {
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        // A console shows UTF-16 as it is.
        DWORD written = 0;
        return WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written,
                             /*lpReserved=*/nullptr) != 0;
    }
    // A file or pipe receives UTF-8 with the line feeds as they are.
    const std::string bytes = wideToUtf8Replacing(text);
    size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        if (!WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                       /*lpOverlapped=*/nullptr) ||
            written == 0) {
            return false;
        }
        done += written;
    }
    return true;
}

}  // namespace

// Started from the desktop there is no output at all: the text is shown in a
// box instead, so that the user sees what was asked for.
void SystemMessageBoxes::print(const std::wstring& text) {
    const HANDLE out = standardOutput();
    if (out != INVALID_HANDLE_VALUE && writeText(out, text))
        return;
    MessageBoxW(/*hWnd=*/nullptr, text.c_str(), L"KestrovanUpdater", MB_OK | MB_ICONINFORMATION);
}

}  // namespace kestrovan::updater
