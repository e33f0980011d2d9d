#pragma once

#include <cstdint>

// The launcher reports everything through its exit code: a Win32 error code, or an HRESULT
// when the desktop shell refused a start. The values are the Windows ones on every platform
// so that a caller sees the same code for the same condition.
namespace kestrovan::launcher {

using ErrorCode = std::uint32_t;
using ShellResult = std::int32_t;  // an HRESULT: negative on failure

inline constexpr ErrorCode kErrorSuccess = 0;
inline constexpr ErrorCode kErrorFileNotFound = 2;
inline constexpr ErrorCode kErrorAccessDenied = 5;
inline constexpr ErrorCode kErrorInvalidHandle = 6;
inline constexpr ErrorCode kErrorNotEnoughMemory = 8;
inline constexpr ErrorCode kErrorInvalidData = 13;
// Reported wherever a call failed but the platform recorded no error code, so that a failure
// can never turn into the success code 0.
inline constexpr ErrorCode kErrorGenFailure = 31;
inline constexpr ErrorCode kErrorInvalidParameter = 87;
inline constexpr ErrorCode kErrorBrokenPipe = 109;
// An argument that cannot be passed safely to a batch file (cmd.exe would interpret it).
inline constexpr ErrorCode kErrorBadArguments = 160;
// A program path that is not absolute where a full path is required.
inline constexpr ErrorCode kErrorBadPathname = 161;
inline constexpr ErrorCode kErrorSemTimeout = 121;
inline constexpr ErrorCode kErrorFileTooLarge = 223;
inline constexpr ErrorCode kErrorDirectory = 267;
// Text that has no form in which the program could receive it unchanged.
inline constexpr ErrorCode kErrorNoUnicodeTranslation = 1113;
inline constexpr ErrorCode kErrorPrivilegeNotHeld = 1314;
inline constexpr ErrorCode kErrorLogonFailure = 1326;
inline constexpr ErrorCode kErrorTimeout = 1460;

inline constexpr ShellResult kShellOk = 0;
inline constexpr ShellResult kShellFail = static_cast<ShellResult>(0x80004005u);  // E_FAIL
inline constexpr ShellResult kShellOutOfMemory =
    static_cast<ShellResult>(0x8007000Eu);  // E_OUTOFMEMORY

// HRESULT_FROM_WIN32.
constexpr ShellResult shell_result_from_error(ErrorCode code) {
    return code == 0 ? kShellOk : static_cast<ShellResult>((code & 0xFFFFu) | 0x80070000u);
}

// The code to report for a failed call: the platform's code, or kErrorGenFailure when the
// platform gave none.
constexpr ErrorCode failure_code(ErrorCode code) {
    return code != 0 ? code : kErrorGenFailure;
}

}  // namespace kestrovan::launcher
