#include "delta/tree/file_system.h"
#include "delta/tree/release_limits.h"

#include <utility>
#include <vector>

#include "delta/tree/nt_file_win.h"
#include "delta/tree/tree_dir_win.h"

namespace kestrovan::delta::tree_fs {
namespace {

// Opens the entry for attribute queries only; directories need
// FILE_FLAG_BACKUP_SEMANTICS, and `flags` adds FILE_FLAG_OPEN_REPARSE_POINT
// when the link itself is meant.
nt::Handle open_for_query(const std::filesystem::path& path, DWORD flags) {
    return nt::Handle(CreateFileW(nt::extended_length(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | flags,
                                  /*hTemplateFile=*/nullptr));
}

// The reparse tag of a reparse point, read from the point itself.
std::optional<DWORD> reparse_tag(const std::filesystem::path& path) {
    nt::Handle handle = open_for_query(path, FILE_FLAG_OPEN_REPARSE_POINT);
    if (!handle.valid()) {
        return std::nullopt;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info)) {
        return std::nullopt;
    }
    return info.ReparseTag;
}

EntryType type_from_attributes(DWORD attributes, std::optional<DWORD> tag) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        if (tag == IO_REPARSE_TAG_SYMLINK) {
            return EntryType::symlink;
        }
        if (tag == IO_REPARSE_TAG_MOUNT_POINT) {
            return EntryType::junction;
        }
        return EntryType::other;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryType::directory;
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return EntryType::other;
    }
    return EntryType::regular;
}

std::string wide_to_narrow(const std::wstring& text, UINT code_page, DWORD flags) {
    if (text.empty()) {
        return {};
    }
    int size = WideCharToMultiByte(code_page, flags, text.data(), static_cast<int>(text.size()),
                                   /*lpMultiByteStr=*/nullptr, 0, /*lpDefaultChar=*/nullptr,
                                   /*lpUsedDefaultChar=*/nullptr);
    if (size <= 0) {
        return {};
    }
    std::string narrow(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, flags, text.data(), static_cast<int>(text.size()), narrow.data(),
                        size, /*lpDefaultChar=*/nullptr,
                        /*lpUsedDefaultChar=*/nullptr);
    return narrow;
}

}  // namespace

// GetFileAttributesExW reports the link itself, not its target; the tag of a
// reparse point tells symbolic links from junctions.
std::optional<EntryType> entry_type_no_follow(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(nt::extended_length(path).c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    std::optional<DWORD> tag;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        tag = reparse_tag(path);
    }
    return type_from_attributes(data.dwFileAttributes, tag);
}

bool has_reparse_attribute(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(nt::extended_length(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool status_following_links(const std::filesystem::path& path) {
    return open_for_query(path, /*flags=*/0).valid();
}

struct InputFile::Handle {
    nt::Handle file;
};

InputFile::InputFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

std::optional<std::size_t> InputFile::read(void* buffer, std::size_t size) {
    // ReadFile takes a 32-bit count; larger requests are served in part.
    DWORD request = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!ReadFile(handle_->file.get(), buffer, request, &got, /*lpOverlapped=*/nullptr)) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(got);
}

// The directory is held by a handle from its first open: the drive's root by
// name, every other one relative to its parent's handle, one element at a
// time, never through a reparse point (tree_dir_win.h).
TreeDir::TreeDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
TreeDir::TreeDir(TreeDir&&) noexcept = default;
TreeDir& TreeDir::operator=(TreeDir&&) noexcept = default;
TreeDir::~TreeDir() = default;

namespace {

// `volume_root`: Wine reports the root of its Z: drive (the host's "/") as a
// reparse point; a volume's root is never one on Windows.
std::optional<TreeDir::State> held_directory(nt::Handle handle, bool volume_root = false) {
    const std::optional<nt::HandleInfo> info =
        handle.valid() ? nt::query(handle.get()) : std::nullopt;
    if (!info || (nt::is_reparse(info->attributes) && !volume_root) || !info->directory) {
        return std::nullopt;
    }
    TreeDir::State state;
    state.path = nt::volume_path(handle.get());
    if (state.path.empty()) {
        return std::nullopt;
    }
    state.handle = std::move(handle);
    return state;
}

}  // namespace

// Only a drive letter's root: "X:\" opened as "\\?\X:\", the one directory
// opened by name. Other roots (UNC shares, devices) are refused, as
// command-line paths refuse them.
std::optional<TreeDir> TreeDir::open_volume_root(const std::filesystem::path& path) {
    const std::wstring& text = path.native();
    const bool drive =
        text.size() >= 3 && text[1] == L':' && (text[2] == L'\\' || text[2] == L'/') &&
        ((text[0] >= L'A' && text[0] <= L'Z') || (text[0] >= L'a' && text[0] <= L'z'));
    if (!drive) {
        return std::nullopt;
    }
    const std::filesystem::path root(LR"(\\?\)" + text.substr(0, 2) + L"\\");
    std::optional<State> state = held_directory(
        nt::open_path(root, nt::kReadDirectoryAccess, kHeldDirectoryShare), /*volume_root=*/true);
    if (!state) {
        return std::nullopt;
    }
    return TreeDir(std::make_unique<State>(std::move(*state)));
}

namespace {

// The directory `name` below `parent`, opened or created as `disposition`
// asks. Wine opens the target of a host's symbolic link in spite of
// FILE_OPEN_REPARSE_POINT and reports a plain directory; the path the handle
// reports then lies elsewhere, and the handle is closed unused.
std::optional<TreeDir::State> child_directory(const TreeDir::State& parent,
                                              const std::wstring& name, ULONG disposition) {
    nt::OpenRequest request;
    request.access = nt::kReadDirectoryAccess;
    request.share = kHeldDirectoryShare;
    request.disposition = disposition;
    request.directory = true;
    nt::Handle child;
    if (!NT_SUCCESS(nt::open_relative(parent.handle.get(), name, request, child)) ||
        !nt::reports_path(child.get(), parent.path, name)) {
        return std::nullopt;
    }
    return held_directory(std::move(child));
}

// NtCreateFile dispositions (ntifs.h).
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpenIf = 3;

}  // namespace

std::optional<TreeDir> TreeDir::open_child(const std::filesystem::path& name) const {
    std::optional<State> state = child_directory(*state_, name.native(), kFileOpen);
    if (!state) {
        return std::nullopt;
    }
    return TreeDir(std::make_unique<State>(std::move(*state)));
}

// FILE_CREATE fails for any existing name, a link or junction included;
// FILE_OPEN_IF with FILE_OPEN_REPARSE_POINT opens a reparse point itself,
// which the handle's attributes then refuse.
std::optional<TreeDir> TreeDir::make_child(const std::filesystem::path& name,
                                           bool existing_ok) const {
    std::optional<State> state =
        child_directory(*state_, name.native(), existing_ok ? kFileOpenIf : kFileCreate);
    if (!state) {
        return std::nullopt;
    }
    return TreeDir(std::make_unique<State>(std::move(*state)));
}

// Listed through the held handle, from the first entry whatever was read
// before; the attributes and reparse tags come with the listing.
bool TreeDir::list(std::vector<DirectoryEntry>& entries) const {
    entries.clear();
    std::vector<nt::ListedEntry> listed;
    if (!nt::list(state_->handle.get(), listed)) {
        return false;
    }
    entries.reserve(listed.size());
    for (nt::ListedEntry& entry : listed) {
        const EntryType type =
            type_from_attributes(entry.attributes, nt::is_reparse(entry.attributes)
                                                       ? std::optional<DWORD>(entry.reparse_tag)
                                                       : std::nullopt);
        entries.push_back(DirectoryEntry{std::filesystem::path(std::move(entry.name)), type});
    }
    return true;
}

// The entry as the held directory lists it: the entry itself is never
// opened, so nothing behind a link is touched to learn that it is one.
std::optional<EntryType> TreeDir::entry_type(const std::filesystem::path& name) const {
    const std::optional<nt::ListedEntry> entry = nt::list_one(state_->handle.get(), name.native());
    if (!entry) {
        return std::nullopt;
    }
    return type_from_attributes(entry->attributes, nt::is_reparse(entry->attributes)
                                                       ? std::optional<DWORD>(entry->reparse_tag)
                                                       : std::nullopt);
}

bool TreeDir::is_reparse_point(const std::filesystem::path& name) const {
    const std::optional<nt::ListedEntry> entry = nt::list_one(state_->handle.get(), name.native());
    return entry && nt::is_reparse(entry->attributes);
}

// Opened relative to the held directory with FILE_OPEN_REPARSE_POINT; type,
// link count and size come from the handle, and a handle that is a reparse
// point or reports another place (a link Wine followed) is refused unread.
std::optional<InputFile> TreeDir::open_file(const std::filesystem::path& name,
                                            OpenedFileInfo& info) const {
    nt::OpenRequest request;
    request.access = FILE_READ_DATA | FILE_READ_ATTRIBUTES;
    request.share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    nt::Handle file;
    if (!NT_SUCCESS(nt::open_relative(state_->handle.get(), name.native(), request, file)) ||
        !nt::reports_path(file.get(), state_->path, name.native())) {
        return std::nullopt;
    }
    const std::optional<nt::HandleInfo> opened = nt::query(file.get());
    if (!opened || nt::is_reparse(opened->attributes)) {
        return std::nullopt;
    }
    info.type = opened->directory ? EntryType::directory : EntryType::regular;
    info.links = opened->links;
    info.size = opened->size;
    // The identity of the handle that is read: volume serial number, file
    // index and change time.
    BY_HANDLE_FILE_INFORMATION by_handle{};
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandle(file.get(), &by_handle) &&
        GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        info.identity.volume = by_handle.dwVolumeSerialNumber;
        info.identity.file =
            (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
        info.identity.change_time = basic.ChangeTime.QuadPart;
    }
    auto handle = std::make_unique<InputFile::Handle>();
    handle->file = std::move(file);
    return InputFile(std::move(handle));
}

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
    nt::Handle handle = open_for_query(path, /*flags=*/0);
    if (!handle.valid()) {
        return std::nullopt;
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            if (GetLastError() != ERROR_MORE_DATA) {
                return std::nullopt;
            }
            // Wine (8) builds the name in a buffer of MAX_PATH characters and
            // reports a longer one this way whatever the caller's buffer. It
            // derives the name from the handle's object name, which
            // NtQueryObject gives in full.
            std::optional<std::wstring> name = nt::object_dos_path(handle.get());
            if (!name) {
                return std::nullopt;
            }
            return std::filesystem::path(std::move(*name));
        }
        if (length < buffer.size()) {
            std::wstring text(buffer.data(), length);
            // The result carries the extended-length prefix; drop it.
            if (text.starts_with(LR"(\\?\UNC\)")) {
                text = LR"(\\)" + text.substr(8);
            } else if (text.starts_with(LR"(\\?\)")) {
                text = text.substr(4);
            }
            return std::filesystem::path(text);
        }
        buffer.resize(length + 1);
    }
}

std::optional<std::filesystem::path> absolute_path(const std::filesystem::path& path,
                                                   std::error_code& error) {
    error.clear();
    if (path.empty()) {
        error = std::error_code(ERROR_INVALID_PARAMETER, std::system_category());
        return std::nullopt;
    }
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()),
                                        buffer.data(), /*lpFilePart=*/nullptr);
        if (length == 0) {
            error = std::error_code(static_cast<int>(GetLastError()), std::system_category());
            return std::nullopt;
        }
        if (length < buffer.size()) {
            return std::filesystem::path(std::wstring(buffer.data(), length));
        }
        buffer.resize(length);
    }
}

std::string component_to_utf8(const std::filesystem::path& component) {
    const std::wstring& wide = component.native();
    if (wide.empty()) {
        return {};
    }
    std::string utf8 = wide_to_narrow(wide, CP_UTF8, WC_ERR_INVALID_CHARS);
    if (utf8.empty()) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "Could not convert path to UTF-8");
    }
    return utf8;
}

// Messages carry paths in the system code page, as narrow Windows text does.
std::string display_text(const std::filesystem::path& path) {
    return escape_control_bytes(wide_to_narrow(path.native(), CP_ACP, /*flags=*/0));
}

}  // namespace kestrovan::delta::tree_fs
