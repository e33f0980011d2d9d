// The real file system on Windows: the Win32 calls and flags the engine relies
// on. Error codes are GetLastError values in std::system_category, whose
// message is the system's description of the code.
#include <windows.h>
#include <winternl.h>

#include <utility>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/final_path_win.h"
#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {

bool finalPathOfHandle(HANDLE handle, DWORD flags, std::wstring& out, DWORD& error) {
    DWORD length = GetFinalPathNameByHandleW(handle, nullptr, 0, flags);
    if (length != 0) {
        out.assign(length, L'\0');
        length = GetFinalPathNameByHandleW(handle, out.data(), length, flags);
        if (length != 0 && length < out.size()) {
            out.resize(length);
            return true;
        }
    }
    error = GetLastError();
    if (length != 0)
        error = ERROR_MORE_DATA;  // the name grew between the two calls
    if (error != ERROR_MORE_DATA || (flags & VOLUME_NAME_NT) != 0)
        return false;
    // Wine (8) builds the name in a buffer of MAX_PATH characters and reports
    // a longer one as ERROR_MORE_DATA whatever the caller's buffer. It derives
    // the name from the handle's object name, "\??\X:\..." or
    // "\??\UNC\...", which NtQueryObject gives in full: that is what the
    // call would have returned. Windows itself names files by device
    // ("\Device\HarddiskVolume1\..."), never reaches here with a long
    // enough buffer, and any other form stays a failure.
    std::vector<unsigned char> buffer(sizeof(UNICODE_STRING) + 65536);
    ULONG returned = 0;
    if (!NT_SUCCESS(NtQueryObject(handle, ObjectNameInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &returned))) {
        return false;
    }
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(buffer.data());
    const std::wstring text(name->Buffer, name->Length / sizeof(WCHAR));
    const bool drive =
        text.size() >= 7 && text.rfind(LR"(\??\)", 0) == 0 && text[5] == L':' && text[6] == L'\\';
    if (!drive && text.rfind(LR"(\??\UNC\)", 0) != 0)
        return false;
    out = LR"(\\?\)" + text.substr(4);
    return true;
}

namespace {

// Every mutating operation and every open goes through rooted directories
// (rooted_directory_win.cpp).
class WindowsFileSystem final : public RootedFileSystem {};

}  // namespace

std::unique_ptr<FileSystem> makeRealFileSystem() {
    return std::make_unique<WindowsFileSystem>();
}

bool isNotFoundError(const std::error_code& ec) noexcept {
    if (ec.category() == std::system_category() &&
        (ec.value() == ERROR_FILE_NOT_FOUND || ec.value() == ERROR_PATH_NOT_FOUND)) {
        return true;
    }
    return ec == std::errc::no_such_file_or_directory;
}

bool isDirectoryNotEmptyError(const std::error_code& ec) noexcept {
    if (ec.category() == std::system_category() && ec.value() == ERROR_DIR_NOT_EMPTY)
        return true;
    return ec == std::errc::directory_not_empty;
}

std::error_code diskFullError() noexcept {
    return {ERROR_DISK_FULL, std::system_category()};
}
std::error_code accessDeniedError() noexcept {
    return {ERROR_ACCESS_DENIED, std::system_category()};
}
std::error_code sharingViolationError() noexcept {
    return {ERROR_SHARING_VIOLATION, std::system_category()};
}
std::error_code writeFaultError() noexcept {
    return {ERROR_WRITE_FAULT, std::system_category()};
}
std::error_code deviceNotReadyError() noexcept {
    return {ERROR_NOT_READY, std::system_category()};
}
std::error_code sizeChangedError(bool longer) noexcept {
    return {longer ? ERROR_FILE_TOO_LARGE : ERROR_HANDLE_EOF, std::system_category()};
}

}  // namespace kestrovan::updater
