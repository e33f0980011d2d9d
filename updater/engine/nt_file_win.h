// The native layer beneath the updater's Windows directories: the NT calls
// that resolve one name relative to a held directory handle, the
// declarations mingw-w64 lacks, the mapping of NT statuses to the Win32 codes
// the rest of the updater reports, and the check of the place a handle
// reports.
#pragma once

#include <windows.h>
// windows.h first.
#include <winternl.h>

#include <string>
#include <system_error>
#include <utility>

namespace kestrovan::updater::nt {

// GetLastError() and a Win32 code as error codes of the system category.
std::error_code lastError();
std::error_code win32Error(DWORD code);

// Owns a HANDLE; closed when destroyed.
class ScopedHandle {
  public:
    explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) noexcept : handle_(handle) {}
    ~ScopedHandle() { reset(); }
    ScopedHandle(ScopedHandle&& other) noexcept
        : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, INVALID_HANDLE_VALUE);
        }
        return *this;
    }
    HANDLE get() const noexcept { return handle_; }
    bool valid() const noexcept { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void reset() noexcept {
        if (valid())
            CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

  private:
    HANDLE handle_;
};

// Others may read and write beneath the directory, but not rename or delete it.
constexpr DWORD kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The native calls beneath CreateFileW, MoveFileExW and DeleteFileW: only they
// take a directory handle to resolve a name in (OBJECT_ATTRIBUTES.RootDirectory,
// FILE_RENAME_INFORMATION.RootDirectory). mingw-w64's winternl.h declares
// NtCreateFile, NtSetInformationFile and NtQueryInformationFile but not the
// directory query, nor the extended rename and disposition classes (Windows 10
// 1709 and 1809), which are declared here as the Windows SDK has them.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apcRoutine,
                                               PVOID apcContext, PIO_STATUS_BLOCK ioStatus,
                                               PVOID buffer, ULONG length,
                                               FILE_INFORMATION_CLASS informationClass,
                                               BOOLEAN returnSingleEntry, PUNICODE_STRING fileName,
                                               BOOLEAN restartScan);

constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);
constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;
constexpr ULONG kRenameReplaceIfExists = 0x1;
constexpr ULONG kRenamePosixSemantics = 0x2;
constexpr ULONG kRenameIgnoreReadOnly = 0x40;

// FILE_RENAME_INFORMATION with the flags word of the extended class (the
// plain class reads its first byte as ReplaceIfExists).
struct RenameInformation {
    ULONG flags;
    HANDLE rootDirectory;
    ULONG fileNameLength;
    WCHAR fileName[1];
};

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003);
constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BB);

inline bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// The Win32 code of a native status, as the Win32 call would have reported
// it (a name collision is ERROR_FILE_EXISTS, as CreateFileW has it).
std::error_code ntError(NTSTATUS status);

// A system without the extended rename or disposition class (before Windows
// 10 1709 / 1809, a file system that lacks them, Wine 8) refuses it with one
// of these.
bool classUnsupported(NTSTATUS status);

// Opens the single element `name` in the directory `directory` with
// NtCreateFile, never following a final reparse point: the handle is on the
// link or junction itself, for the caller to check and refuse. Synchronous
// I/O, as CreateFileW gives.
NTSTATUS openRelative(HANDLE directory, const std::wstring& name, ACCESS_MASK access, ULONG share,
                      ULONG disposition, ULONG options, ScopedHandle& opened);

// The attributes of the object behind `handle` itself.
bool attributesOfHandle(HANDLE handle, DWORD& attributes, std::error_code& ec);

// The place on the volume that `handle` reports (GetFinalPathNameByHandleW,
// normalized, by drive letter or else by device name); empty when it reports
// none.
std::wstring reportedPlace(HANDLE handle);

// Whether `child`, just opened as `name` relative to `parent`, reports itself
// where that name puts it. Wine opens the target of a host's symbolic link in
// spite of FILE_OPEN_REPARSE_POINT, reports a plain directory or file, and
// later renames and deletes through the handle by the place it reports: a
// handle that reports itself elsewhere is refused before anything is done
// through it. On Windows a reparse point is opened itself and this holds.
bool reportsPlace(HANDLE parent, HANDLE child, const std::wstring& name, std::error_code& ec);

}  // namespace kestrovan::updater::nt
