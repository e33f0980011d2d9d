// Rooted directories on Windows: a chain of directory handles, each element
// opened with NtCreateFile relative to its parent's handle (one element name,
// FILE_OPEN_REPARSE_POINT, the attributes checked on the handle) and held
// without FILE_SHARE_DELETE, so that no element of the path can be renamed or
// removed while the rooted directory lives. Every operation beneath works from
// the directory's handle, the way openat does on POSIX: entries are opened
// and created relative to it, moved through their own handle into the
// destination directory's handle under a single-element name, deleted through
// their own handle, and listed from the directory's handle. A junction or
// mount point that turns up at a held directory's path therefore redirects
// nothing: no name is ever resolved through it. The native calls, the status
// mapping and the reported-place check are in nt_file_win.*, the trust rule's
// reading of security descriptors in trust_rule_win.*.
#include <windows.h>
// windows.h first.
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "updater/engine/durable_file.h"
#include "updater/engine/nt_file_win.h"
#include "updater/engine/plain_classes_win.h"
#include "updater/engine/rooted_directory.h"
#include "updater/engine/trust_rule_win.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using namespace nt;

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

// The rule's error for the object behind `handle`; a refusal names `where`.
std::error_code trustError(HANDLE handle, TrustScope scope, const fs::path& where) {
    const TrustProblem problem = trustOfHandle(handle, scope);
    if (problem == TrustProblem::None)
        return {};
    return untrustedError(problem, where);
}
// Opens the directory `name` beneath `parent`, its handle held from this
// first open on (Wine reports a Unix symbolic link opened this way as a plain
// directory, so only a handle taken before a swap stays on the real one).
// Fails on a reparse point (linkRefusedError) or a file.
ScopedHandle openDirectoryRelative(HANDLE parent, const std::wstring& name, std::error_code& ec) {
    ScopedHandle handle;
    const NTSTATUS status = openRelative(parent, name, kDirectoryAccess | FILE_TRAVERSE,
                                         kDirectoryShare, FILE_OPEN, /*options=*/0, handle);
    if (!succeeded(status)) {
        ec = ntError(status);
        return ScopedHandle();
    }
    DWORD attributes = 0;
    if (!attributesOfHandle(handle.get(), attributes, ec))
        return ScopedHandle();
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !reportsPlace(parent, handle.get(), name, ec)) {
        ec = linkRefusedError();
        return ScopedHandle();
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        // What Win32 reports for a path that leads through a file (POSIX:
        // ENOTDIR), which callers take as "not found".
        ec = win32Error(ERROR_PATH_NOT_FOUND);
        return ScopedHandle();
    }
    ec.clear();
    return handle;
}

// A file read back from the updater's own state, checked on the handle it is
// read through (opened with READ_CONTROL): one name, and the rule.
std::error_code readBackError(HANDLE handle, const fs::path& where) {
    if (linkCountOf(handle) != 1)
        return std::make_error_code(std::errc::invalid_argument);
    return trustError(handle, TrustScope::Acted, where);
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
        if (!checkEntryName(name, ec))
            return nullptr;
        // The directory createDirectory just made is opened with the handle
        // the create itself took; any other kept handle goes now.
        ScopedHandle created = std::move(created_);
        ScopedHandle handle;
        if (created.valid() && createdName_ == name.native()) {
            handle = std::move(created);
        } else {
            handle = openDirectoryRelative(native(), name.native(), ec);
            if (ec)
                return nullptr;
        }
        ec = trustError(handle.get(), scope, path() / name);
        if (ec)
            return nullptr;
        HandleChain chain = chain_;
        chain.push_back(std::make_shared<ScopedHandle>(std::move(handle)));
        return std::make_unique<WindowsRootedDirectory>(path() / name, entry(name),
                                                        std::move(chain));
    }

    void checkTrust(TrustScope scope, std::error_code& ec) override {
        ec = trustError(native(), scope, path());
    }

    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write lands at the
    // current end of the file, even with other writers; full sharing, so
    // that others may read, rename or delete the file meanwhile.
    void appendToFile(const fs::path& name, const std::string& bytes,
                      std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return;
        ScopedHandle file;
        const NTSTATUS status = openRelative(native(), name.native(), FILE_APPEND_DATA, kShareAll,
                                             FILE_CREATE, FILE_NON_DIRECTORY_FILE, file);
        if (status == kStatusObjectNameCollision) {
            file = openFileEntry(name, FILE_APPEND_DATA | READ_CONTROL, kShareAll, ec);
            if (ec)
                return;
            if (GetFileType(file.get()) != FILE_TYPE_DISK || linkCountOf(file.get()) != 1) {
                ec = notRegularFileError();
                return;
            }
            ec = trustError(file.get(), TrustScope::Acted, path() / name);
            if (ec)
                return;
        } else if (!succeeded(status)) {
            ec = ntError(status);
            return;
        }
        DWORD written = 0;
        if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                       /*lpOverlapped=*/nullptr)) {
            ec = lastError();
            return;
        }
        ec.clear();
    }

    void checkFileTrust(const fs::path& name, std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return;
        ScopedHandle file = openFileEntry(name, READ_CONTROL, kShareAll, ec);
        if (ec)
            return;
        ec = trustError(file.get(), TrustScope::Acted, path() / name);
    }

    std::unique_ptr<FileHandle> openFile(
        const fs::path& name, OpenMode mode, std::error_code& ec,
        std::uint32_t /*permissionBits: none on Windows*/) override {
        if (!checkEntryName(name, ec))
            return nullptr;
        ACCESS_MASK access = GENERIC_READ;
        ULONG share = kShareAll;
        ULONG disposition = FILE_OPEN;
        ULONG options = FILE_NON_DIRECTORY_FILE;
        switch (mode) {
            case OpenMode::ReadShared:
                break;
            case OpenMode::ReadBack:
                access |= READ_CONTROL;
                break;
            case OpenMode::ReadLocked:
                // Other readers only: no writer, deleter or renamer while open.
                share = FILE_SHARE_READ;
                options |= FILE_SEQUENTIAL_ONLY;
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
                disposition = FILE_CREATE;
                break;
            case OpenMode::CreateExclusive:
                access = GENERIC_WRITE;
                share = 0;
                disposition = FILE_CREATE;
                break;
        }
        ScopedHandle handle;
        const NTSTATUS status = openRelative(native(), name.native(), access | FILE_READ_ATTRIBUTES,
                                             share, disposition, options, handle);
        if (!succeeded(status)) {
            ec = ntError(status);
            return nullptr;
        }
        if (mode != OpenMode::ReadLocked) {
            // ReadLocked hands out a reparse point itself for its caller to
            // refuse; every other mode refuses it here.
            DWORD attributes = 0;
            if (!attributesOfHandle(handle.get(), attributes, ec))
                return nullptr;
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                ec = linkRefusedError();
                return nullptr;
            }
        }
        if (mode == OpenMode::ReadBack) {
            ec = readBackError(handle.get(), path() / name);
            if (ec)
                return nullptr;
        }
        ec.clear();
        return std::make_unique<WindowsFileHandle>(std::move(handle));
    }

    // A rename through the handle of the entry itself, into the destination
    // directory's handle under a single-element name, written through like
    // MOVEFILE_WRITE_THROUGH (FILE_WRITE_THROUGH on the handle).
    void moveReplacing(const fs::path& name, RootedDirectory& destination, const fs::path& toName,
                       std::error_code& ec) override {
        if (!checkEntryNames(name, toName, ec))
            return;
        auto& to = static_cast<WindowsRootedDirectory&>(destination);
        releaseCreated();
        to.releaseCreated();
        ScopedHandle source;
        NTSTATUS status = openRelative(native(), name.native(), DELETE | FILE_READ_ATTRIBUTES,
                                       kShareAll, FILE_OPEN, FILE_WRITE_THROUGH, source);
        if (!succeeded(status)) {
            ec = ntError(status);
            return;
        }
        if (!reportsPlace(native(), source.get(), name.native(), ec))
            return;
        const std::wstring& target = toName.native();
        std::vector<unsigned char> buffer(offsetof(RenameInformation, fileName) +
                                          target.size() * sizeof(wchar_t));
        auto* rename = reinterpret_cast<RenameInformation*>(buffer.data());
        rename->flags = kRenameReplaceIfExists | kRenamePosixSemantics | kRenameIgnoreReadOnly;
        rename->rootDirectory = to.native();
        rename->fileNameLength = static_cast<ULONG>(target.size() * sizeof(wchar_t));
        std::copy(target.begin(), target.end(), rename->fileName);
        IO_STATUS_BLOCK io{};
        status = NtSetInformationFile(source.get(), &io, rename, static_cast<ULONG>(buffer.size()),
                                      kFileRenameInformationEx);
        if (succeeded(status)) {
            ec.clear();
            return;
        }
        if (!classUnsupported(status)) {
            ec = ntError(status);
            return;
        }
        // The plain class replaces no read-only file, and Wine carries it out
        // by the names the handles were opened under: see stillInPlace.
        if (!stillInPlace(ec) || !to.stillInPlace(ec))
            return;
        const bool cleared = to.clearReadOnlyFor(toName, ec);
        if (ec)
            return;
        rename->flags = TRUE;  // ReplaceIfExists
        status = NtSetInformationFile(source.get(), &io, rename, static_cast<ULONG>(buffer.size()),
                                      FileRenameInformation);
        if (!succeeded(status)) {
            ec = ntError(status);
            if (cleared)
                to.restoreReadOnly(toName);
            return;
        }
        ec.clear();
    }

    void removeFile(const fs::path& name, std::error_code& ec) override {
        if (!checkEntryName(name, ec))
            return;
        releaseCreated();
        ScopedHandle handle;
        DWORD attributes = 0;
        if (!openForDelete(name, handle, attributes, ec))
            return;
        // A directory junction or directory link is removed as the link; a
        // real directory is not a file.
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
            (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
            ec = win32Error(ERROR_ACCESS_DENIED);
            return;
        }
        ec = deleteOpened(handle.get(), attributes, inPlace());
    }

    // Deletions go to the NTFS metadata log like every other entry change
    // (see sync): `durable` asks for nothing more here.
    bool removeEntry(const fs::path& name, std::error_code& ec, bool /*durable*/) override {
        if (!checkEntryName(name, ec))
            return false;
        releaseCreated();
        ScopedHandle handle;
        DWORD attributes = 0;
        if (!openForDelete(name, handle, attributes, ec, /*missingIsAnError=*/false))
            return false;
        ec = deleteOpened(handle.get(), attributes, inPlace());
        return !ec;
    }

    // Windows has no mode: the new directory takes what its parent, a
    // directory that met the trust rule, passes on. The new directory's
    // handle is kept for the openDirectory that follows a create.
    bool createDirectory(const fs::path& name, std::error_code& ec,
                         std::uint32_t /*permissionBits*/) override {
        if (!checkEntryName(name, ec))
            return false;
        ScopedHandle handle;
        const NTSTATUS status =
            openRelative(native(), name.native(), kDirectoryAccess | FILE_TRAVERSE, kDirectoryShare,
                         FILE_CREATE, FILE_DIRECTORY_FILE, handle);
        if (succeeded(status)) {
            created_ = std::move(handle);
            createdName_ = name.native();
            ec.clear();
            return true;
        }
        if (status != kStatusObjectNameCollision) {
            ec = ntError(status);
            return false;
        }
        const DWORD attributes = attributesOf(name, ec);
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
        if (!checkEntryName(name, ec))
            return {};
        const DWORD attributes = attributesOf(name, ec);
        if (ec)
            return {};
        return {(attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }

    // The held handle's own entries (NtQueryDirectoryFile), never a search by
    // path.
    std::vector<DirectoryEntry> list(std::error_code& ec) override {
        std::vector<DirectoryEntry> entries;
        const bool listed = forEachEntry(
            [&](const FILE_FULL_DIR_INFORMATION& info, const std::wstring& name) {
                const DWORD attributes = info.FileAttributes;
                const fs::file_type type =
                    (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? fs::file_type::symlink
                    : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? fs::file_type::directory
                                                                     : fs::file_type::regular;
                const std::uintmax_t size =
                    type == fs::file_type::regular && info.EndOfFile.QuadPart > 0
                        ? static_cast<std::uintmax_t>(info.EndOfFile.QuadPart)
                        : 0;
                entries.push_back({path() / name, type, size});
                return true;
            },
            ec);
        if (!listed)
            return {};
        return entries;
    }

    // NTFS keeps directory entries in its metadata log, which write-through
    // moves and the file system's own commits flush: nothing to do here. The
    // log is written in order, so the write-through move of the journal commit
    // that follows a batch of new files (the baseline backups) also makes
    // their names durable.
    void sync(std::error_code& ec) override { ec.clear(); }

  protected:
    // Shared for reading only: no writer while the bytes are copied.
    std::unique_ptr<FileHandle> openCopySource(const fs::path& name, CopySource from,
                                               CarriedAttributes& carried,
                                               std::error_code& ec) override {
        FILE_BASIC_INFO basic{};
        const ACCESS_MASK access =
            from == CopySource::ReadBack ? GENERIC_READ | READ_CONTROL : GENERIC_READ;
        ScopedHandle source =
            openFileEntry(name, access, FILE_SHARE_READ, ec, FILE_SEQUENTIAL_ONLY, &basic);
        if (ec)
            return nullptr;
        if (from == CopySource::ReadBack) {
            ec = readBackError(source.get(), path() / name);
            if (ec)
                return nullptr;
        }
        // CopyFileW carries these attributes; so does this copy.
        carried.carried = basic.FileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                  FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
        return std::make_unique<WindowsFileHandle>(std::move(source));
    }

  private:
    HANDLE native() const { return chain_.back()->get(); }

    // Closes the kept handle of a created directory, which would stand in
    // the way of removing or moving it (no FILE_SHARE_DELETE).
    void releaseCreated() { created_ = ScopedHandle(); }

    std::function<bool(std::error_code&)> inPlace() const {
        return [this](std::error_code& ec) { return stillInPlace(ec); };
    }

    // Opens the entry `name` as a file: a final reparse point is never
    // followed (it fails with linkRefusedError()), a directory fails with
    // notRegularFileError(). FILE_READ_ATTRIBUTES is added to `access`; `basic`,
    // when given, receives the file's basic information.
    ScopedHandle openFileEntry(const fs::path& name, ACCESS_MASK access, ULONG share,
                               std::error_code& ec, ULONG options = 0,
                               FILE_BASIC_INFO* basic = nullptr) const {
        ScopedHandle file;
        const NTSTATUS status = openRelative(native(), name.native(), access | FILE_READ_ATTRIBUTES,
                                             share, FILE_OPEN, options, file);
        if (!succeeded(status)) {
            ec = ntError(status);
            return ScopedHandle();
        }
        FILE_BASIC_INFO info{};
        if (!GetFileInformationByHandleEx(file.get(), FileBasicInfo, &info, sizeof(info))) {
            ec = lastError();
            return ScopedHandle();
        }
        if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            ec = linkRefusedError();
            return ScopedHandle();
        }
        if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            ec = notRegularFileError();
            return ScopedHandle();
        }
        if (basic != nullptr)
            *basic = info;
        ec.clear();
        return file;
    }

    // Opens the entry `name` itself, whatever it is, for deleteOpened. A
    // missing entry fails, with `ec` cleared unless `missingIsAnError`.
    bool openForDelete(const fs::path& name, ScopedHandle& handle, DWORD& attributes,
                       std::error_code& ec, bool missingIsAnError = true) const {
        const NTSTATUS status = openRelative(native(), name.native(),
                                             DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                             kShareAll, FILE_OPEN, /*options=*/0, handle);
        if (!succeeded(status)) {
            ec = ntError(status);
            if (!missingIsAnError && isNotFoundError(ec))
                ec.clear();
            return false;
        }
        return reportsPlace(native(), handle.get(), name.native(), ec) &&
               attributesOfHandle(handle.get(), attributes, ec);
    }

    // The plain rename and delete classes, which Wine (8) has instead of the
    // extended ones, are carried out by Wine's server with the Unix names the
    // handles were opened under, not relative to the handles: a directory
    // renamed away and replaced by a symbolic link would redirect them. So
    // before such a call the held directory must still be what its name
    // leads to. On Windows the held handles (no FILE_SHARE_DELETE) keep the
    // name in place and the call is relative anyway: this always passes.
    bool stillInPlace(std::error_code& ec) const {
        if (!nameLeadsTo(extended_, native())) {
            ec = linkRefusedError();
            return false;
        }
        ec.clear();
        return true;
    }

    // Before a plain rename replaces `name`: a read-only file there has its
    // attribute cleared through its own handle (closed again, so that the
    // rename may replace the file); returns whether it was. A read-only file
    // with other names loses this name first instead (deleteOpened keeps the
    // attribute for the other names): that move is not atomic, which only a
    // hard link planted in the installation can cause.
    bool clearReadOnlyFor(const fs::path& name, std::error_code& ec) {
        ScopedHandle handle;
        DWORD attributes = 0;
        if (!openForDelete(name, handle, attributes, ec, /*missingIsAnError=*/false))
            return false;
        if ((attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return false;
        }
        if (linkCountOf(handle.get()) > 1) {
            ec = deleteOpened(handle.get(), attributes, inPlace());
            return false;
        }
        const NTSTATUS status = setAttributes(handle.get(), attributes & ~FILE_ATTRIBUTE_READONLY);
        if (!succeeded(status)) {
            ec = ntError(status);
            return false;
        }
        return true;
    }

    // Puts the read-only attribute back on `name` after a failed rename.
    void restoreReadOnly(const fs::path& name) {
        ScopedHandle handle;
        DWORD attributes = 0;
        std::error_code ignored;
        if (openForDelete(name, handle, attributes, ignored))
            setAttributes(handle.get(), attributes | FILE_ATTRIBUTE_READONLY);
    }

    // The attributes of the entry itself, read through a handle opened on
    // the entry relative to this directory. An entry that cannot be opened
    // for its attributes is looked up in the directory's listing.
    DWORD attributesOf(const fs::path& name, std::error_code& ec) const {
        ScopedHandle handle;
        const NTSTATUS status = openRelative(native(), name.native(), FILE_READ_ATTRIBUTES,
                                             kShareAll, FILE_OPEN, /*options=*/0, handle);
        DWORD attributes = 0;
        if (succeeded(status))
            return attributesOfHandle(handle.get(), attributes, ec) ? attributes : 0;
        ec = ntError(status);
        if (isNotFoundError(ec))
            return 0;
        bool found = false;
        std::error_code listed;
        forEachEntry(
            [&](const FILE_FULL_DIR_INFORMATION& info, const std::wstring& entryName) {
                if (CompareStringOrdinal(entryName.c_str(), static_cast<int>(entryName.size()),
                                         name.c_str(), static_cast<int>(name.native().size()),
                                         /*bIgnoreCase=*/TRUE) != CSTR_EQUAL) {
                    return true;
                }
                attributes = info.FileAttributes;
                found = true;
                return false;
            },
            listed);
        if (!found)
            return 0;
        ec.clear();
        return attributes;
    }

    // Calls `visit` with each entry of the directory ("." and ".." left
    // out) until it returns false, reading from the held handle from the
    // start. Returns false with `ec` set when the listing fails.
    template <typename Visit>
    bool forEachEntry(Visit visit, std::error_code& ec) const {
        std::vector<ULONGLONG> buffer(64 * 1024 / sizeof(ULONGLONG));
        const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONGLONG));
        bool restart = true;
        for (;;) {
            IO_STATUS_BLOCK io{};
            const NTSTATUS status = NtQueryDirectoryFile(
                native(), /*event=*/nullptr, /*apcRoutine=*/nullptr, /*apcContext=*/nullptr, &io,
                buffer.data(), size, FileFullDirectoryInformation, /*returnSingleEntry=*/FALSE,
                /*fileName=*/nullptr, restart ? TRUE : FALSE);
            restart = false;
            if (status == kStatusNoMoreFiles || status == kStatusNoSuchFile)
                break;
            if (!succeeded(status) || status == kStatusBufferOverflow) {
                ec = ntError(status);
                return false;
            }
            const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
            for (ULONG offset = 0;;) {
                const auto* info =
                    reinterpret_cast<const FILE_FULL_DIR_INFORMATION*>(bytes + offset);
                const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
                if (name != L"." && name != L".." && !visit(*info, name)) {
                    ec.clear();
                    return true;
                }
                if (info->NextEntryOffset == 0)
                    break;
                offset += info->NextEntryOffset;
            }
        }
        ec.clear();
        return true;
    }

    std::wstring entry(const fs::path& name) const { return joined(name.native()); }
    // "\\?\" paths are not normalized: exactly one separator between elements.
    std::wstring joined(const std::wstring& name) const {
        return extended_.back() == L'\\' ? extended_ + name : extended_ + L"\\" + name;
    }

    std::wstring extended_;  // without a trailing separator unless a bare root
    HandleChain chain_;
    // The directory createDirectory made last, until the next operation.
    ScopedHandle created_;
    std::wstring createdName_;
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

bool RootedDirectory::planWalk(const fs::path& path, RootWalk& walk, std::error_code& ec) {
    walk.path = fs::absolute(withoutExtendedPrefix(path), ec).lexically_normal();
    if (ec)
        return false;
    std::wstring root;
    std::vector<std::wstring> elements;
    if (!splitExtended(toExtendedLengthPath(walk.path).native(), root, elements)) {
        ec = win32Error(ERROR_BAD_PATHNAME);
        return false;
    }
    walk.opened = root;
    walk.root = withoutExtendedPrefix(walk.opened);
    walk.elements.clear();
    for (const std::wstring& element : elements) {
        if (element != L".")
            walk.elements.emplace_back(element);
    }
    ec.clear();
    return true;
}

// The root held like every element below it, and checked by the walk on this
// handle (READ_CONTROL).
std::unique_ptr<RootedDirectory> RootedDirectory::openRoot(const RootWalk& walk,
                                                           std::error_code& ec) {
    ScopedHandle root(CreateFileW(walk.opened.c_str(), kDirectoryAccess | FILE_TRAVERSE, kShareAll,
                                  /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, /*hTemplateFile=*/nullptr));
    if (!root.valid()) {
        ec = lastError();
        return nullptr;
    }
    ec.clear();
    return std::make_unique<WindowsRootedDirectory>(
        walk.root, walk.opened.native(),
        HandleChain{std::make_shared<ScopedHandle>(std::move(root))});
}

// Set through the copy's open handle, so that a read-only copy can still be
// flushed.
void RootedDirectory::carryAttributes(FileHandle& copy, const CarriedAttributes& carried,
                                      std::error_code& ec) {
    FILE_BASIC_INFO attributes{};
    attributes.FileAttributes = carried.carried != 0 ? carried.carried : FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(static_cast<WindowsFileHandle&>(copy).native(), FileBasicInfo,
                                    &attributes, sizeof(attributes))) {
        ec = lastError();
        return;
    }
    ec.clear();
}

std::error_code linkRefusedError() noexcept {
    return {ERROR_CANT_ACCESS_FILE, std::system_category()};
}

}  // namespace kestrovan::updater
