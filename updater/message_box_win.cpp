#include <windows.h>

#include "updater/updater.h"

namespace kestrovan::updater {

void SystemMessageBoxes::show(const std::wstring& caption, const std::wstring& text,
                              MessageIcon icon) {
    const UINT type = MB_OK | (icon == MessageIcon::Error ? MB_ICONERROR : MB_ICONWARNING);
    MessageBoxW(/*hWnd=*/nullptr, text.c_str(), caption.c_str(), type);
}

}  // namespace kestrovan::updater
