// Rooted directories on Windows: a chain of directory handles, each opened
// with FILE_FLAG_OPEN_REPARSE_POINT, checked through FileAttributeTagInfo and
// held without FILE_SHARE_DELETE, so that no element of the path can be
// renamed, removed or replaced by a junction while the rooted directory lives.
// Win32 has no openat: the operations beneath take the directory's
// extended-length path joined with the entry name, which the held chain keeps
// pointing at the checked directories; every entry is opened or changed
// without following a final reparse point (FILE_FLAG_OPEN_REPARSE_POINT with a
// check of what was opened, DeleteFileW / RemoveDirectoryW, which remove a
// link or junction itself).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;

std::error_code lastError() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

std::error_code win32Error(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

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

class WindowsFileHandle final : public FileHandle {
  public:
    explicit WindowsFileHandle(ScopedHandle handle) : handle_(std::move(handle)) {}
    HANDLE native() const noexcept { return handle_.get(); }

    void read(void* buffer, std::size_t capacity, std::size_t& bytesRead,
              std::error_code& ec) override {
        DWORD got = 0;
        const DWORD ask = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
        if (!ReadFile(handle_.get(), buffer, ask, &got, /*lpOverlapped=*/nullptr)) {
            bytesRead = 0;
            ec = lastError();
            return;
        }
        bytesRead = got;
        ec.clear();
    }

    // One WriteFile call; a short write is left for the caller to notice.
    void write(const void* data, std::size_t size, std::size_t& bytesWritten,
               std::error_code& ec) override {
        DWORD put = 0;
        const DWORD ask = size > MAXDWORD ? MAXDWORD : static_cast<DWORD>(size);
        if (!WriteFile(handle_.get(), data, ask, &put, /*lpOverlapped=*/nullptr)) {
            bytesWritten = put;
            ec = lastError();
            return;
        }
        bytesWritten = put;
        ec.clear();
    }

    void flush(std::error_code& ec) override {
        if (!FlushFileBuffers(handle_.get())) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    void rewind(std::error_code& ec) override {
        LARGE_INTEGER zero{};
        if (!SetFilePointerEx(handle_.get(), zero, /*lpNewFilePointer=*/nullptr, FILE_BEGIN)) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    HandleAttributes queryAttributes(std::error_code& ec) override {
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (!GetFileInformationByHandleEx(handle_.get(), FileAttributeTagInfo, &info,
                                          sizeof(info))) {
            ec = lastError();
            return {};
        }
        ec.clear();
        return {(info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }

    std::uint64_t queryLinkCount(std::error_code& ec) override {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(handle_.get(), &info)) {
            ec = lastError();
            return 0;
        }
        ec.clear();
        return info.nNumberOfLinks;
    }

    std::uint64_t querySize(std::error_code& ec) override {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(handle_.get(), &size)) {
            ec = lastError();
            return 0;
        }
        if (size.QuadPart < 0) {
            ec = {ERROR_INVALID_DATA, std::system_category()};
            return 0;
        }
        ec.clear();
        return static_cast<std::uint64_t>(size.QuadPart);
    }

  private:
    ScopedHandle handle_;
};

// READ_CONTROL: the trust rule reads each directory's owner and DACL through
// its handle.
constexpr DWORD kDirectoryAccess =
    FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;

// Rights that let an account replace or remove what a directory holds, or
// take the directory over: removing any entry, deleting or renaming the
// directory itself, changing its DACL or owner.
constexpr DWORD kReplaceRights =
    FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_ALL | MAXIMUM_ALLOWED;
// ... and, in a directory the updater works in, also adding entries (a
// planted file or directory under a name the updater will use) or writing a
// file's data.
constexpr DWORD kWriteRights = kReplaceRights | FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE;

class LocalMemory {
  public:
    explicit LocalMemory(void* memory = nullptr) noexcept : memory_(memory) {}
    ~LocalMemory() {
        if (memory_ != nullptr)
            LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

  private:
    void* memory_;
};

// The accounts the rule trusts besides nobody: the updater's own user,
// Administrators, SYSTEM, TrustedInstaller; and the two placeholders that
// stand for the owner itself (OWNER RIGHTS) or only matter when inherited
// (CREATOR OWNER).
class TrustedAccounts {
  public:
    TrustedAccounts() {
        HANDLE token = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            DWORD size = 0;
            GetTokenInformation(token, TokenUser, nullptr, 0, &size);
            user_.resize(size);
            if (size == 0 || !GetTokenInformation(token, TokenUser, user_.data(), size, &size)) {
                user_.clear();
            }
            CloseHandle(token);
        }
        for (const wchar_t* text : {L"S-1-5-32-544", L"S-1-5-18",
                                    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-"
                                    L"2271478464",
                                    L"S-1-3-4", L"S-1-3-0"}) {
            PSID sid = nullptr;
            if (ConvertStringSidToSidW(text, &sid)) {
                const DWORD length = GetLengthSid(sid);
                const auto* bytes = static_cast<const unsigned char*>(sid);
                others_.emplace_back(bytes, bytes + length);
                LocalFree(sid);
            }
        }
    }

    bool contains(PSID sid) const {
        if (sid == nullptr || !IsValidSid(sid))
            return false;
        if (!user_.empty() &&
            EqualSid(sid, reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid)) {
            return true;
        }
        for (const std::vector<unsigned char>& other : others_) {
            if (EqualSid(sid, const_cast<unsigned char*>(other.data())))
                return true;
        }
        return false;
    }

  private:
    std::vector<unsigned char> user_;  // TOKEN_USER
    std::vector<std::vector<unsigned char>> others_;
};

const TrustedAccounts& trustedAccounts() {
    static const TrustedAccounts accounts;
    return accounts;
}

// The trust rule (rooted_directory.h) on the object behind `handle`, through
// GetSecurityInfo on the handle itself.
TrustProblem trustOf(HANDLE handle, TrustScope scope) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(
            handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
            /*ppsidGroup=*/nullptr, &dacl, /*ppSacl=*/nullptr, &descriptor) != ERROR_SUCCESS) {
        return TrustProblem::SecurityUnreadable;
    }
    const LocalMemory freed(descriptor);
    const TrustedAccounts& trusted = trustedAccounts();
    if (!trusted.contains(owner))
        return TrustProblem::OwnedByAnotherAccount;
    if (dacl == nullptr)
        return TrustProblem::WritableByAnotherAccount;  // a NULL DACL lets anyone do anything
    const DWORD rights = scope == TrustScope::Above ? kReplaceRights : kWriteRights;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            return TrustProblem::SecurityUnreadable;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0)
            continue;  // for children only
        if (header->AceType == ACCESS_DENIED_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
            header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
            header->AceType == SYSTEM_AUDIT_ACE_TYPE ||
            header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
            continue;  // grants nothing
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
            header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
            // An allowing ACE of a layout this check does not read: refused.
            return TrustProblem::WritableByAnotherAccount;
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & rights) == 0)
            continue;
        if (!trusted.contains(const_cast<DWORD*>(&allowed->SidStart)))
            return TrustProblem::WritableByAnotherAccount;
    }
    return TrustProblem::None;
}

// The rule's error for the object behind `handle`; a refusal is noted with
// `where`.
std::error_code trustError(HANDLE handle, TrustScope scope, const fs::path& where) {
    const TrustProblem problem = trustOf(handle, scope);
    if (problem == TrustProblem::None)
        return {};
    noteUntrustedPath(where);
    return untrustedError(problem);
}
// Others may read and write beneath the directory, but not rename or delete it.
constexpr DWORD kDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

// Opens one directory without following a reparse point; fails on a reparse
// point (linkRefusedError) or a file.
ScopedHandle openDirectoryHandle(const std::wstring& path, std::error_code& ec) {
    ScopedHandle handle(CreateFileW(path.c_str(), kDirectoryAccess, kDirectoryShare,
                                    /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    /*hTemplateFile=*/nullptr));
    if (!handle.valid()) {
        ec = lastError();
        return ScopedHandle();
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof(info))) {
        ec = lastError();
        return ScopedHandle();
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ec = linkRefusedError();
        return ScopedHandle();
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // What Win32 reports for a path that leads through a file (POSIX:
        // ENOTDIR), which callers take as "not found".
        ec = win32Error(ERROR_PATH_NOT_FOUND);
        return ScopedHandle();
    }
    ec.clear();
    return handle;
}

using HandleChain = std::vector<std::shared_ptr<ScopedHandle>>;

class WindowsRootedDirectory final : public RootedDirectory {
  public:
    WindowsRootedDirectory(fs::path path, std::wstring extended, HandleChain chain)
        : RootedDirectory(std::move(path)),
          extended_(std::move(extended)),
          chain_(std::move(chain)) {}

    std::unique_ptr<RootedDirectory> openDirectory(const fs::path& name, std::error_code& ec,
                                                   TrustScope scope) override {
        if (!checkName(name, ec))
            return nullptr;
        const std::wstring full = entry(name);
        ScopedHandle handle = openDirectoryHandle(full, ec);
        if (ec)
            return nullptr;
        ec = trustError(handle.get(), scope, path() / name);
        if (ec)
            return nullptr;
        HandleChain chain = chain_;
        chain.push_back(std::make_shared<ScopedHandle>(std::move(handle)));
        return std::make_unique<WindowsRootedDirectory>(path() / name, full, std::move(chain));
    }

    void checkTrust(TrustScope scope, std::error_code& ec) override {
        ec = trustError(chain_.back()->get(), scope, path());
    }

    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the
    // current end of the file, even with other writers; full sharing, so
    // that others may read, rename or delete the file meanwhile.
    void appendToFile(const fs::path& name, const std::string& bytes,
                      std::error_code& ec) override {
        if (!checkName(name, ec))
            return;
        const std::wstring full = entry(name);
        constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        ScopedHandle created(CreateFileW(full.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShare,
                                         /*lpSecurityAttributes=*/nullptr, CREATE_NEW,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                         /*hTemplateFile=*/nullptr));
        const DWORD createError = created.valid() ? ERROR_SUCCESS : GetLastError();
        ScopedHandle existing;
        if (createError == ERROR_FILE_EXISTS) {
            ScopedHandle opened(CreateFileW(
                full.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE,
                kShare, /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, /*hTemplateFile=*/nullptr));
            if (!opened.valid()) {
                ec = lastError();
                return;
            }
            BY_HANDLE_FILE_INFORMATION info{};
            if (!GetFileInformationByHandle(opened.get(), &info)) {
                ec = lastError();
                return;
            }
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                ec = linkRefusedError();
                return;
            }
            if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                GetFileType(opened.get()) != FILE_TYPE_DISK || info.nNumberOfLinks != 1) {
                ec = win32Error(ERROR_INVALID_PARAMETER);
                return;
            }
            ec = trustError(opened.get(), TrustScope::Acted, path() / name);
            if (ec)
                return;
            existing = std::move(opened);
        } else if (!created.valid()) {
            ec = win32Error(createError);
            return;
        }
        const HANDLE file = created.valid() ? created.get() : existing.get();
        DWORD written = 0;
        if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       /*lpOverlapped=*/nullptr)) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    void checkFileTrust(const fs::path& name, std::error_code& ec) override {
        if (!checkName(name, ec))
            return;
        ScopedHandle file(CreateFileW(entry(name).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                      /*hTemplateFile=*/nullptr));
        if (!file.valid()) {
            ec = lastError();
            return;
        }
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (!GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &info, sizeof(info))) {
            ec = lastError();
            return;
        }
        if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ec = linkRefusedError();
            return;
        }
        if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ec = win32Error(ERROR_DIRECTORY);
            return;
        }
        ec = trustError(file.get(), TrustScope::Acted, path() / name);
    }

    std::unique_ptr<FileHandle> openFile(
        const fs::path& name, OpenMode mode, std::error_code& ec,
        std::uint32_t /*permissionBits: none on Windows*/) override {
        if (!checkName(name, ec))
            return nullptr;
        DWORD access = GENERIC_READ;
        DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        DWORD disposition = OPEN_EXISTING;
        DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
        switch (mode) {
            case OpenMode::ReadShared:
                break;
            case OpenMode::ReadLocked:
                // Other readers only: no writer, deleter or renamer while open.
                share = FILE_SHARE_READ;
                flags |= FILE_FLAG_SEQUENTIAL_SCAN;
                break;
            case OpenMode::ReadWriteExisting:
                access = GENERIC_READ | GENERIC_WRITE;
                share = FILE_SHARE_READ;
                break;
            case OpenMode::CreateTruncate:
                // Whatever holds the name goes first (a link itself, never its
                // target); the file is then created as new.
                removeFile(name, ec);
                if (ec && !isNotFoundError(ec))
                    return nullptr;
                access = GENERIC_WRITE;
                disposition = CREATE_NEW;
                break;
            case OpenMode::CreateExclusive:
                access = GENERIC_WRITE;
                share = 0;
                disposition = CREATE_NEW;
                break;
        }
        ScopedHandle handle(CreateFileW(entry(name).c_str(), access, share,
                                        /*lpSecurityAttributes=*/nullptr, disposition, flags,
                                        /*hTemplateFile=*/nullptr));
        if (!handle.valid()) {
            ec = lastError();
            return nullptr;
        }
        if (mode != OpenMode::ReadLocked) {
            // ReadLocked hands out a reparse point itself for its caller to
            // refuse; every other mode refuses it here.
            FILE_ATTRIBUTE_TAG_INFO info{};
            if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info,
                                              sizeof(info))) {
                ec = lastError();
                return nullptr;
            }
            if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                ec = linkRefusedError();
                return nullptr;
            }
        }
        ec.clear();
        return std::make_unique<WindowsFileHandle>(std::move(handle));
    }

    void moveReplacing(const fs::path& name, RootedDirectory& destination, const fs::path& toName,
                       std::error_code& ec) override {
        if (!checkName(name, ec) || !checkName(toName, ec))
            return;
        auto& to = static_cast<WindowsRootedDirectory&>(destination);
        const std::wstring target = to.entry(toName);
        // MoveFileExW refuses to replace a read-only file; the moved file
        // brings its own attributes.
        clearReadOnly(target);
        if (!MoveFileExW(entry(name).c_str(), target.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    void removeFile(const fs::path& name, std::error_code& ec) override {
        if (!checkName(name, ec))
            return;
        const std::wstring full = entry(name);
        const DWORD attributes = GetFileAttributesW(full.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            ec = lastError();
            return;
        }
        clearReadOnly(full);
        // A directory junction or directory link is a directory entry to
        // Win32: RemoveDirectoryW removes the link, never what it points at.
        const bool directoryLink = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                                   (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (directoryLink ? !RemoveDirectoryW(full.c_str()) : !DeleteFileW(full.c_str())) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    // Deletions go to the NTFS metadata log like every other entry change
    // (see sync): `durable` asks for nothing more here.
    bool removeEntry(const fs::path& name, std::error_code& ec, bool /*durable*/) override {
        if (!checkName(name, ec))
            return false;
        const std::wstring full = entry(name);
        const DWORD attributes = GetFileAttributesW(full.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            ec = lastError();
            if (isNotFoundError(ec)) {
                ec.clear();
            }
            return false;
        }
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (!RemoveDirectoryW(full.c_str())) {
                ec = lastError();
                return false;
            }
            ec.clear();
            return true;
        }
        removeFile(name, ec);
        return !ec;
    }

    // Windows has no mode: the new directory takes what its parent, a
    // directory that met the trust rule, passes on.
    bool createDirectory(const fs::path& name, std::error_code& ec,
                         std::uint32_t /*permissionBits*/) override {
        if (!checkName(name, ec))
            return false;
        const std::wstring full = entry(name);
        if (CreateDirectoryW(full.c_str(), /*lpSecurityAttributes=*/nullptr)) {
            ec.clear();
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) {
            ec = win32Error(error);
            return false;
        }
        const DWORD attributes = attributesOf(full, ec);
        if (ec)
            return false;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            ec = linkRefusedError();
        else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            ec = win32Error(ERROR_ALREADY_EXISTS);
        else
            ec.clear();
        return false;
    }

    PathAttributes entryAttributes(const fs::path& name, std::error_code& ec) override {
        if (!checkName(name, ec))
            return {};
        const DWORD attributes = attributesOf(entry(name), ec);
        if (ec)
            return {};
        return {(attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }

    std::vector<DirectoryEntry> list(std::error_code& ec) override {
        WIN32_FIND_DATAW data{};
        const std::wstring pattern = joined(L"*");
        HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                       FindExSearchNameMatch, /*lpSearchFilter=*/nullptr,
                                       /*dwAdditionalFlags=*/0);
        if (find == INVALID_HANDLE_VALUE) {
            ec = lastError();
            return {};
        }
        std::vector<DirectoryEntry> entries;
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const DWORD attributes = data.dwFileAttributes;
            const fs::file_type type =
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fs::file_type::symlink
                : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? fs::file_type::directory
                                                                 : fs::file_type::regular;
            const std::uintmax_t size =
                type == fs::file_type::regular
                    ? (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow
                    : 0;
            entries.push_back({path() / name, type, size});
        } while (FindNextFileW(find, &data));
        const DWORD error = GetLastError();
        FindClose(find);
        if (error != ERROR_NO_MORE_FILES) {
            ec = win32Error(error);
            return {};
        }
        ec.clear();
        return entries;
    }

    // NTFS keeps directory entries in its metadata log, which write-through
    // moves and the file system's own commits flush: nothing to do here. The
    // log is written in order, so the write-through move of the journal commit
    // that follows a batch of new files (the baseline backups) also makes
    // their names durable.
    void sync(std::error_code& ec) override { ec.clear(); }

    void copyFile(const fs::path& name, RootedDirectory& destination, const fs::path& toName,
                  std::error_code& ec, std::uint64_t size) override {
        if (!checkName(name, ec) || !checkName(toName, ec))
            return;
        ScopedHandle source(CreateFileW(entry(name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                        /*hTemplateFile=*/nullptr));
        if (!source.valid()) {
            ec = lastError();
            return;
        }
        FILE_BASIC_INFO basic{};
        if (!GetFileInformationByHandleEx(source.get(), FileBasicInfo, &basic, sizeof(basic))) {
            ec = lastError();
            return;
        }
        if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ec = linkRefusedError();
            return;
        }
        if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ec = win32Error(ERROR_DIRECTORY);
            return;
        }
        std::unique_ptr<FileHandle> copy =
            destination.openFile(toName, OpenMode::CreateExclusive, ec);
        if (ec)
            return;
        if (size == kSizeWhenOpened) {
            LARGE_INTEGER opened{};
            if (!GetFileSizeEx(source.get(), &opened) || opened.QuadPart < 0) {
                ec = lastError();
                return;
            }
            size = static_cast<std::uint64_t>(opened.QuadPart);
        }
        // Exactly `size` bytes, then one read more that must find the end.
        std::vector<char> buffer(65536);
        std::uint64_t left = size;
        for (;;) {
            const DWORD ask =
                left == 0 ? 1 : static_cast<DWORD>(std::min<std::uint64_t>(left, buffer.size()));
            DWORD got = 0;
            if (!ReadFile(source.get(), buffer.data(), ask, &got, /*lpOverlapped=*/nullptr)) {
                ec = lastError();
                return;
            }
            if (got == 0 && left != 0) {
                ec = sizeChangedError(/*longer=*/false);
                return;
            }
            if (got == 0)
                break;
            if (left == 0) {
                ec = sizeChangedError(/*longer=*/true);
                return;
            }
            left -= got;
            std::size_t written = 0;
            copy->write(buffer.data(), got, written, ec);
            if (ec)
                return;
            if (written != got) {
                ec = win32Error(ERROR_WRITE_FAULT);
                return;
            }
        }
        // CopyFileW carries the attributes; so does this copy, set through the
        // open handle so that a read-only copy can still be flushed.
        const HANDLE native = static_cast<WindowsFileHandle&>(*copy).native();
        FILE_BASIC_INFO attributes{};
        attributes.FileAttributes =
            basic.FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        if (attributes.FileAttributes == 0)
            attributes.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        if (!SetFileInformationByHandle(native, FileBasicInfo, &attributes, sizeof(attributes))) {
            ec = lastError();
            return;
        }
        copy->flush(ec);
    }

  private:
    static bool checkName(const fs::path& name, std::error_code& ec) {
        if (isSingleEntryName(name))
            return true;
        ec = win32Error(ERROR_INVALID_NAME);
        return false;
    }

    // The attributes of the entry itself, read through a handle opened on the
    // entry (FILE_FLAG_OPEN_REPARSE_POINT): Wine's GetFileAttributesW also
    // flags Unix mount points as reparse points, the handle's
    // FileAttributeTagInfo does not. Falls back to GetFileAttributesW when the
    // entry cannot be opened for its attributes.
    static DWORD attributesOf(const std::wstring& full, std::error_code& ec) {
        ScopedHandle handle(CreateFileW(full.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                        /*hTemplateFile=*/nullptr));
        FILE_ATTRIBUTE_TAG_INFO info{};
        if (handle.valid() &&
            GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof(info))) {
            ec.clear();
            return info.FileAttributes;
        }
        const DWORD attributes = GetFileAttributesW(full.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            ec = lastError();
            return 0;
        }
        ec.clear();
        return attributes;
    }

    static void clearReadOnly(const std::wstring& full) {
        const DWORD attributes = GetFileAttributesW(full.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            SetFileAttributesW(full.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
        }
    }

    std::wstring entry(const fs::path& name) const { return joined(name.native()); }
    // "\\?\" paths are not normalized: exactly one separator between elements.
    std::wstring joined(const std::wstring& name) const {
        return extended_.back() == L'\\' ? extended_ + name : extended_ + L"\\" + name;
    }

    std::wstring extended_;  // without a trailing separator unless a bare root
    HandleChain chain_;
};

// Splits an extended-length path into its root ("\\?\C:\" or
// "\\?\UNC\server\share\") and its elements.
bool splitExtended(const std::wstring& text, std::wstring& root,
                   std::vector<std::wstring>& elements) {
    std::vector<std::wstring> parts;
    std::size_t at = 0;
    std::wstring rest;
    std::size_t rootParts = 0;
    if (text.rfind(LR"(\\?\UNC\)", 0) == 0) {
        root = LR"(\\?\UNC\)";
        rest = text.substr(8);
        rootParts = 2;
    } else if (text.rfind(LR"(\\?\)", 0) == 0) {
        root = LR"(\\?\)";
        rest = text.substr(4);
        rootParts = 1;
    } else {
        return false;
    }
    while (at <= rest.size()) {
        std::size_t next = rest.find(L'\\', at);
        if (next == std::wstring::npos)
            next = rest.size();
        if (next > at)
            parts.push_back(rest.substr(at, next - at));
        at = next + 1;
    }
    if (parts.size() < rootParts)
        return false;
    for (std::size_t i = 0; i < rootParts; ++i)
        root += parts[i] + L"\\";
    elements.assign(parts.begin() + static_cast<std::ptrdiff_t>(rootParts), parts.end());
    return true;
}

}  // namespace

std::unique_ptr<RootedDirectory> RootedDirectory::open(const fs::path& path, std::error_code& ec,
                                                       fs::path* refused) {
    const fs::path absolute = fs::absolute(withoutExtendedPrefix(path), ec).lexically_normal();
    if (ec)
        return nullptr;
    std::size_t depth = 0;  // elements opened below the root
    std::size_t count = 0;  // elements to open
    auto refuse = [&]() -> std::unique_ptr<RootedDirectory> {
        if (refused != nullptr) {
            fs::path walked = absolute.root_path();
            std::size_t index = 0;
            for (const fs::path& element : absolute.relative_path()) {
                if (index++ >= depth)
                    break;
                walked /= element;
            }
            *refused = walked;
        }
        return nullptr;
    };
    const std::wstring extended = toExtendedLengthPath(absolute).native();
    std::wstring root;
    std::vector<std::wstring> elements;
    if (!splitExtended(extended, root, elements)) {
        ec = win32Error(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    HandleChain chain;
    ScopedHandle rootHandle(CreateFileW(root.c_str(), kDirectoryAccess,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, /*hTemplateFile=*/nullptr));
    if (!rootHandle.valid()) {
        ec = lastError();
        return refuse();
    }
    for (const std::wstring& element : elements) {
        if (element != L".")
            ++count;
    }
    // Every element is checked on its own handle as it is opened: the last
    // is the directory to work in, the ones above it are walked through.
    ec = trustError(rootHandle.get(), count == 0 ? TrustScope::Acted : TrustScope::Above,
                    absolute.root_path());
    if (ec)
        return refuse();
    chain.push_back(std::make_shared<ScopedHandle>(std::move(rootHandle)));
    std::wstring current = root.substr(0, root.size() - 1);
    for (const std::wstring& element : elements) {
        if (element == L".")
            continue;
        ++depth;
        if (element == L"..") {
            ec = win32Error(ERROR_BAD_PATHNAME);
            return refuse();
        }
        current += L"\\" + element;
        ScopedHandle handle = openDirectoryHandle(current, ec);
        if (ec)
            return refuse();
        ec = trustError(handle.get(), depth == count ? TrustScope::Acted : TrustScope::Above,
                        fs::path(withoutExtendedPrefix(fs::path(current))));
        if (ec)
            return refuse();
        chain.push_back(std::make_shared<ScopedHandle>(std::move(handle)));
    }
    if (elements.empty())
        current = root;  // a bare root keeps its separator
    ec.clear();
    return std::make_unique<WindowsRootedDirectory>(absolute, current, std::move(chain));
}

std::error_code linkRefusedError() noexcept {
    return {ERROR_CANT_ACCESS_FILE, std::system_category()};
}

}  // namespace kestrovan::updater
