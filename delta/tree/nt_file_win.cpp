/*
 * Opens, inspects, lists and deletes files mostly through the Windows native API, so that callers
 * can work on held handles instead of resolving whole paths again. Opens relative to a directory
 * handle pass through create, which asks for a reparse point itself and not its target; callers
 * then judge the result from its handle, with query for attributes and reports_path for its place.
 * The full listing and the lookup of one name share one reader, read_entries. No state is kept
 * between calls, and failures come back as a status, an empty value or false.
 */
#include "delta/tree/nt_file_win.h"

#include "delta/tree/file_system.h"

#include <cstddef>
#include <cstring>

// The native API pieces that mingw-w64's winternl.h leaves out, declared as
// the Windows driver kit documents them.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, PVOID ApcRoutine,
                                               PVOID ApcContext, PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace kestrovan::delta::nt {
namespace {

// FILE_INFORMATION_CLASS values beyond the few winternl.h names.
constexpr auto kFileFullDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(2);
constexpr auto kFileBasicInformation = static_cast<FILE_INFORMATION_CLASS>(4);
constexpr auto kFileStandardInformation = static_cast<FILE_INFORMATION_CLASS>(5);
constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
constexpr auto kFileNameInformation = static_cast<FILE_INFORMATION_CLASS>(9);
constexpr auto kFileDispositionInformation = static_cast<FILE_INFORMATION_CLASS>(13);
constexpr auto kFileAttributeTagInformation = static_cast<FILE_INFORMATION_CLASS>(35);
constexpr auto kFileDispositionInformationEx = static_cast<FILE_INFORMATION_CLASS>(64);

// NtCreateFile options and dispositions (ntifs.h).
constexpr ULONG kFileDirectoryFile = 0x00000001;
constexpr ULONG kFileSynchronousIoNonalert = 0x00000020;
constexpr ULONG kFileNonDirectoryFile = 0x00000040;
constexpr ULONG kFileOpenReparsePoint = 0x00200000;

// FILE_DISPOSITION_INFORMATION_EX flags (Windows 10 1709 and later).
constexpr ULONG kDispositionDelete = 0x00000001;
constexpr ULONG kDispositionPosixSemantics = 0x00000002;
constexpr ULONG kDispositionIgnoreReadonly = 0x00000010;

constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033);
constexpr NTSTATUS kStatusCannotDelete = static_cast<NTSTATUS>(0xC0000121);

struct FileBasicInformation {
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
};

struct FileStandardInformation {
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};

struct FileAttributeTagInformation {
    ULONG FileAttributes;
    ULONG ReparseTag;
};

struct FileDispositionInformation {
    BOOLEAN DeleteFile;
};

struct FileDispositionInformationEx {
    ULONG Flags;
};

// FILE_FULL_DIR_INFORMATION; for a reparse point EaSize carries its tag.
struct FileFullDirInformation {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    LARGE_INTEGER EndOfFile;
    LARGE_INTEGER AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;
    ULONG EaSize;
    WCHAR FileName[1];
};

// Accepts exactly one path component. A separator would make a relative open pass through a
// further directory, and an embedded null would survive in a counted string although C strings end
// there.
bool is_single_element(const std::wstring& name) {
    return !name.empty() && name != L"." && name != L".." &&
           name.find_first_of(L"\\/") == std::wstring::npos &&
           name.find(L'\0') == std::wstring::npos;
}

// The result borrows the buffer of text, which must outlive it unchanged. Length counts bytes, not
// characters, in 16 bits: abc gives 6.
UNICODE_STRING counted(const std::wstring& text) {
    UNICODE_STRING string{};
    string.Buffer = const_cast<PWSTR>(text.c_str());
    string.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
    string.MaximumLength = string.Length;
    return string;
}

// Does the open for open_relative and list_one. An empty name is not refused here: relative to a
// directory handle it opens that same directory again. The out handle is changed only on success.
NTSTATUS create(HANDLE parent, const std::wstring& name, const OpenRequest& request, Handle& out) {
    // The limit is 16,383 characters, or 32,766 bytes, which fits the 16-bit Length set by
    // counted.
    if (name.size() > 0x7FFF / sizeof(WCHAR)) {
        return kStatusObjectNameInvalid;
    }
    UNICODE_STRING object_name = counted(name);
    OBJECT_ATTRIBUTES attributes{};
    // The attributes only point at object_name, which in turn points at name, so all of them must
    // live until NtCreateFile returns.
    InitializeObjectAttributes(&attributes, &object_name, OBJ_CASE_INSENSITIVE, parent,
                               /*SecurityDescriptor=*/nullptr);
    ULONG options = kFileSynchronousIoNonalert | kFileOpenReparsePoint;
    if (request.directory) {
        // When directory is unset either kind is accepted; when set, the open itself fails on the
        // wrong kind.
        options |= *request.directory ? kFileDirectoryFile : kFileNonDirectoryFile;
    }
    IO_STATUS_BLOCK status{};
    HANDLE handle = nullptr;
    const NTSTATUS result =
        NtCreateFile(&handle, request.access | SYNCHRONIZE, &attributes, &status,
                     /*AllocationSize=*/nullptr, FILE_ATTRIBUTE_NORMAL, request.share,
                     request.disposition, options, /*EaBuffer=*/nullptr, /*EaLength=*/0);
    if (NT_SUCCESS(result)) {
        out = Handle(handle);
    }
    return result;
}

bool case_insensitive_equal(const WCHAR* a, std::size_t a_size, const WCHAR* b,
                            std::size_t b_size) {
    return a_size <= 0x7FFFFFFF && b_size <= 0x7FFFFFFF &&
           CompareStringOrdinal(a, static_cast<int>(a_size), b, static_cast<int>(b_size),
                                /*bIgnoreCase=*/TRUE) == CSTR_EQUAL;
}

}  // namespace

// Takes one element per call because FILE_OPEN_REPARSE_POINT governs only the last one: in a\b a
// link at a would be followed unnoticed. The empty name is refused too, as it would reopen the
// parent.
NTSTATUS open_relative(HANDLE parent, const std::wstring& name, const OpenRequest& request,
                       Handle& out) {
    if (!is_single_element(name)) {
        return kStatusObjectNameInvalid;
    }
    return create(parent, name, request, out);
}

// Gives the form that is exempt from the MAX_PATH limit: C:\a\b becomes \\?\C:\a\b, and
// \\srv\share\x becomes \\?\UNC\srv\share\x. Windows takes the text after this prefix literally,
// without resolving dots or forward slashes, so the path is made absolute first.
std::filesystem::path extended_length(const std::filesystem::path& path) {
    if (path.empty() || path.native().starts_with(LR"(\\?\)")) {
        return path;
    }
    std::error_code error;
    const std::optional<std::filesystem::path> absolute = tree_fs::absolute_path(path, error);
    if (!absolute) {
        return path;
    }
    const std::wstring& full = absolute->native();
    if (full.starts_with(LR"(\\.\)")) {
        return path;  // a device: no file-system name to lengthen
    }
    if (full.starts_with(LR"(\\)")) {
        return std::filesystem::path(LR"(\\?\UNC\)" + full.substr(2));
    }
    return std::filesystem::path(LR"(\\?\)" + full);
}

// Opens by name, with a link in the last element opened as itself; links in earlier elements are
// still followed, unlike in a walk with open_relative. Backup semantics lets CreateFileW open a
// directory. Callers must test the returned handle with valid().
Handle open_path(const std::filesystem::path& path, ACCESS_MASK access, ULONG share) {
    return Handle(CreateFileW(extended_length(path).c_str(), access, share,
                              /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              /*hTemplateFile=*/nullptr));
}

// Describes the object behind the handle, so replacing its name with another file cannot change
// the answer. If either query fails, or the size is negative, nothing is returned rather than
// half-filled data.
std::optional<HandleInfo> query(HANDLE handle) {
    IO_STATUS_BLOCK status{};
    FileAttributeTagInformation tag{};
    FileStandardInformation standard{};
    if (!NT_SUCCESS(NtQueryInformationFile(handle, &status, &tag, sizeof tag,
                                           kFileAttributeTagInformation)) ||
        !NT_SUCCESS(NtQueryInformationFile(handle, &status, &standard, sizeof standard,
                                           kFileStandardInformation)) ||
        standard.EndOfFile.QuadPart < 0) {
        return std::nullopt;
    }
    HandleInfo info;
    info.attributes = tag.FileAttributes;
    info.reparse_tag = is_reparse(tag.FileAttributes) ? tag.ReparseTag : 0;
    info.directory = standard.Directory != FALSE;
    info.links = standard.NumberOfLinks;
    info.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    return info;
}

// The index identifies a file only within its volume, so comparing two files needs the volume as
// well.
std::optional<std::uint64_t> file_index(HANDLE handle) {
    IO_STATUS_BLOCK status{};
    LARGE_INTEGER index{};
    if (!NT_SUCCESS(NtQueryInformationFile(handle, &status, &index, sizeof index,
                                           kFileInternalInformation))) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(index.QuadPart);
}

// The path of the open object within its volume, without a drive letter: C:\a\b reports \a\b. A
// failure gives an empty string, which reports_path treats as a mismatch.
std::wstring volume_path(HANDLE handle) {
    // FILE_NAME_INFORMATION: a ULONG length, then the name.
    std::vector<std::byte> buffer(sizeof(ULONG) + 1024 * sizeof(WCHAR));
    // The first try has room for 1,024 characters. For a longer name the second uses the length
    // the first reported; a name that has grown again in between gives an empty result.
    for (int attempt = 0; attempt < 2; ++attempt) {
        IO_STATUS_BLOCK status{};
        const NTSTATUS result =
            NtQueryInformationFile(handle, &status, buffer.data(),
                                   static_cast<ULONG>(buffer.size()), kFileNameInformation);
        ULONG length = 0;
        // The buffer starts zeroed, so a first call that fails without writing leaves length 0 and
        // ends the search below.
        std::memcpy(&length, buffer.data(), sizeof length);
        if (NT_SUCCESS(result)) {
            std::wstring name(length / sizeof(WCHAR), L'\0');
            std::memcpy(name.data(), buffer.data() + sizeof length, name.size() * sizeof(WCHAR));
            return name;
        }
        // STATUS_BUFFER_OVERFLOW still reports the full length.
        if (length == 0 || length > 0x10000) {
            return {};
        }
        buffer.resize(sizeof(ULONG) + length);
    }
    return {};
}

std::optional<std::wstring> object_dos_path(HANDLE handle) {
    // OBJECT_NAME_INFORMATION: a UNICODE_STRING and the name behind it, at
    // most 32767 characters.
    std::vector<std::uint64_t> storage((sizeof(UNICODE_STRING) + 65536) / sizeof(std::uint64_t));
    ULONG returned = 0;
    if (!NT_SUCCESS(NtQueryObject(handle, ObjectNameInformation, storage.data(),
                                  static_cast<ULONG>(storage.size() * sizeof(std::uint64_t)),
                                  &returned))) {
        return std::nullopt;
    }
    // Buffer points into storage, so the characters are copied out before storage goes away.
    const auto* name = reinterpret_cast<const UNICODE_STRING*>(storage.data());
    const std::wstring text(name->Buffer, name->Length / sizeof(WCHAR));
    if (text.starts_with(LR"(\??\UNC\)")) {
        return LR"(\\)" + text.substr(8);
    }
    const bool drive =
        text.size() >= 7 && text.starts_with(LR"(\??\)") && text[5] == L':' && text[6] == L'\\' &&
        ((text[4] >= L'A' && text[4] <= L'Z') || (text[4] >= L'a' && text[4] <= L'z'));
    if (!drive) {
        return std::nullopt;
    }
    return text.substr(4);
}

// Tells whether the opened child really lies at name below parent_path, which is not so when the
// system followed a link elsewhere. Below \a the name b must report \a\b; a root path already ends
// in a backslash, so none is added. Case is ignored because the volume may store another spelling
// than the one requested.
bool reports_path(HANDLE child, const std::wstring& parent_path, const std::wstring& name) {
    if (parent_path.empty()) {
        return false;
    }
    std::wstring expected = parent_path;
    if (expected.back() != L'\\') {
        expected += L'\\';
    }
    expected += name;
    const std::wstring actual = volume_path(child);
    return !actual.empty() &&
           case_insensitive_equal(actual.data(), actual.size(), expected.data(), expected.size());
}

namespace {

// Reads the entries of `dir` in batches of `buffer_bytes`; `mask` empty for
// all of them. The first call restarts the scan, so the listing begins at the
// first entry whatever was read through the handle before.
NTSTATUS read_entries(HANDLE dir, const std::wstring& mask, std::size_t buffer_bytes,
                      std::vector<ListedEntry>& entries) {
    std::vector<std::uint64_t> storage(buffer_bytes / sizeof(std::uint64_t));  // aligned records
    auto* const buffer = reinterpret_cast<std::byte*>(storage.data());
    const std::size_t buffer_size = storage.size() * sizeof(std::uint64_t);
    UNICODE_STRING pattern = counted(mask);
    bool first = true;
    for (;;) {
        IO_STATUS_BLOCK status{};
        const NTSTATUS result = NtQueryDirectoryFile(
            dir, /*Event=*/nullptr, /*ApcRoutine=*/nullptr, /*ApcContext=*/nullptr, &status, buffer,
            static_cast<ULONG>(buffer_size), kFileFullDirectoryInformation,
            /*ReturnSingleEntry=*/FALSE, mask.empty() ? nullptr : &pattern,
            /*RestartScan=*/first ? TRUE : FALSE);
        // NT_SUCCESS is false for both statuses, so they are tested before it. No such file on the
        // first call means nothing matched the mask: an empty listing, not an error.
        if (result == kStatusNoMoreFiles || (first && result == kStatusNoSuchFile)) {
            return 0;
        }
        if (!NT_SUCCESS(result)) {
            return result;
        }
        first = false;
        std::size_t offset = 0;
        for (;;) {
            const auto* entry = reinterpret_cast<const FileFullDirInformation*>(buffer + offset);
            const std::size_t name_offset = offsetof(FileFullDirInformation, FileName);
            // Checks that the name ends inside the buffer before it is copied. The fixed part
            // takes 68 bytes, so at offset 0 a name of 510 bytes ends at 578, within the 1,024
            // bytes list_one asks for.
            if (offset + name_offset + entry->FileNameLength > buffer_size) {
                return kStatusObjectNameInvalid;
            }
            ListedEntry listed;
            listed.name.assign(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
            listed.attributes = entry->FileAttributes;
            listed.reparse_tag = is_reparse(entry->FileAttributes) ? entry->EaSize : 0;
            if (listed.name != L"." && listed.name != L"..") {
                entries.push_back(std::move(listed));
            }
            // Offsets chain the records of one batch; 0 marks the last, and the outer loop then
            // asks for the next batch.
            if (entry->NextEntryOffset == 0) {
                break;
            }
            offset += entry->NextEntryOffset;
            if (offset >= buffer_size) {
                return kStatusObjectNameInvalid;
            }
        }
    }
}

}  // namespace

// After a failure the entries read before it may remain in the vector, so it is a full listing
// only when the result is true.
bool list(HANDLE dir, std::vector<ListedEntry>& entries) {
    entries.clear();
    return read_entries(dir, std::wstring(), 64 * 1024, entries) == 0;
}

// The name filter of NtQueryDirectoryFile sticks to the handle it was first
// given to (Wine keeps it even across a restarted scan), so each query has a
// handle of its own; its wildcards never occur in a name the file system
// holds, and a name with one is refused.
std::optional<ListedEntry> list_one(HANDLE dir, const std::wstring& name) {
    if (!is_single_element(name) || name.find_first_of(L"*?<>\"") != std::wstring::npos) {
        return std::nullopt;
    }
    Handle fresh;
    OpenRequest request;
    request.access = FILE_LIST_DIRECTORY | SYNCHRONIZE;
    request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    request.directory = true;
    // The empty name opens dir anew, which open_relative would refuse. The scan position and
    // filter of dir itself stay untouched.
    if (!NT_SUCCESS(create(dir, std::wstring(), request, fresh))) {
        return std::nullopt;
    }
    std::vector<ListedEntry> found;
    // One record: its fixed part and a name of at most 255 characters.
    if (read_entries(fresh.get(), name, 1024, found) != 0) {
        return std::nullopt;
    }
    // The file system may match the mask against an 8.3 short name too, so an entry counts only if
    // its listed name equals the one asked for: Program Files found through PROGRA~1 is passed
    // over.
    for (ListedEntry& entry : found) {
        if (case_insensitive_equal(entry.name.data(), entry.name.size(), name.data(),
                                   name.size())) {
            return std::move(entry);
        }
    }
    return std::nullopt;
}

// Deletes what the handle refers to, which needs DELETE access, in up to three tries: a POSIX
// delete that ignores the read-only attribute, the classic disposition, and the classic one again
// with that attribute cleared. True means the system accepted the deletion; in the classic form
// the name goes only when the last handle closes.
bool delete_open(HANDLE handle) {
    IO_STATUS_BLOCK status{};
    FileDispositionInformationEx ex{kDispositionDelete | kDispositionPosixSemantics |
                                    kDispositionIgnoreReadonly};
    if (NT_SUCCESS(
            NtSetInformationFile(handle, &status, &ex, sizeof ex, kFileDispositionInformationEx))) {
        return true;
    }
    // Systems before Windows 10 1709, file systems without POSIX deletes, and
    // Wine 8 (STATUS_NOT_IMPLEMENTED) take the classic disposition.
    FileDispositionInformation classic{TRUE};
    NTSTATUS result = NtSetInformationFile(handle, &status, &classic, sizeof classic,
                                           kFileDispositionInformation);
    if (NT_SUCCESS(result)) {
        return true;
    }
    // Only this status can come from the read-only attribute; clearing it would not cure other
    // errors.
    if (result != kStatusCannotDelete) {
        return false;
    }
    // Read-only: cleared through this handle, so another name of a hard-linked
    // file is not touched by name.
    FileBasicInformation basic{};
    // The same status can have another cause, and without the read-only attribute there is nothing
    // to clear.
    if (!NT_SUCCESS(
            NtQueryInformationFile(handle, &status, &basic, sizeof basic, kFileBasicInformation)) ||
        (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return false;
    }
    const ULONG original = basic.FileAttributes;
    FileBasicInformation change{};  // zero times: left as they are
    change.FileAttributes = original & ~static_cast<ULONG>(FILE_ATTRIBUTE_READONLY);
    // Zero attributes would mean no change, as zero times do, and leave the file read-only. A file
    // with only the read-only bit, 0x01, therefore gets FILE_ATTRIBUTE_NORMAL, while 0x21 simply
    // becomes 0x20.
    if (change.FileAttributes == 0) {
        change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if (!NT_SUCCESS(
            NtSetInformationFile(handle, &status, &change, sizeof change, kFileBasicInformation))) {
        return false;
    }
    result = NtSetInformationFile(handle, &status, &classic, sizeof classic,
                                  kFileDispositionInformation);
    // Put back in either case: the attribute belongs to the file, not to the
    // name, and the file lives on under any other name it has.
    change.FileAttributes = original;
    NtSetInformationFile(handle, &status, &change, sizeof change, kFileBasicInformation);
    // The answer is that of the second classic try; whether the attribute could be put back does
    // not alter it.
    return NT_SUCCESS(result);
}

}  // namespace kestrovan::delta::nt
