#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <stdexcept>
#include <utility>

#include "delta/file_system.h"
#include "delta/rooted_dir.h"

namespace kestrovan::delta {
namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

class Handle {
  public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }
    ~Handle() {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    bool close() { return CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE)) != 0; }

  private:
    HANDLE handle_;
};

// The entry itself, a reparse point never followed; without delete sharing,
// so that it can be neither renamed nor deleted while the handle is open.
Handle open_entry(const std::filesystem::path& path, DWORD access, DWORD share, DWORD creation) {
    return Handle(CreateFileW(path.c_str(), access, share, /*lpSecurityAttributes=*/nullptr,
                              creation, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                              /*hTemplateFile=*/nullptr));
}

bool is_plain(const Handle& handle, bool directory) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    return ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == directory;
}

std::wstring final_path(const Handle& handle) {
    std::wstring buffer(512, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        const DWORD length = GetFinalPathNameByHandleW(handle.get(), buffer.data(),
                                                       static_cast<DWORD>(buffer.size()),
                                                       FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            return {};
        }
        if (length < buffer.size()) {
            buffer.resize(length);
            for (wchar_t& c : buffer) {
                c = static_cast<wchar_t>(std::towlower(c));
            }
            return buffer;
        }
        buffer.assign(length + 1, L'\0');
    }
    return {};
}

Handle open_directory(const std::filesystem::path& path) {
    Handle handle =
        open_entry(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (!handle.valid() || !is_plain(handle, true)) {
        return Handle();
    }
    return handle;
}

}  // namespace

struct RootedDir::State {
    std::filesystem::path root_path;
    Handle root;
    std::wstring root_final;  // lower case
    std::map<std::string, Handle> opened;

    // Whether the entry behind `handle` is `relative` below the root: checked
    // by handle after each open, since the names above are resolved again.
    bool is_at(const Handle& handle, const std::string& relative) const {
        std::wstring expected = root_final;
        for (const std::string& part : release_path_components(relative)) {
            expected += L'\\';
            expected += path_from_utf8(part).wstring();
        }
        for (wchar_t& c : expected) {
            c = static_cast<wchar_t>(std::towlower(c));
        }
        return final_path(handle) == expected;
    }

    std::filesystem::path location(const std::string& relative) const {
        std::filesystem::path path = root_path;
        for (const std::string& part : release_path_components(relative)) {
            path /= path_from_utf8(part);
        }
        return path;
    }
};

RootedDir::RootedDir(std::unique_ptr<State> state) : state_(std::move(state)) {}
RootedDir::RootedDir(RootedDir&&) noexcept = default;
RootedDir& RootedDir::operator=(RootedDir&&) noexcept = default;
RootedDir::~RootedDir() = default;

namespace {

std::unique_ptr<RootedDir::State> open_root(const std::filesystem::path& path) {
    Handle handle = open_directory(path);
    if (!handle.valid()) {
        return nullptr;
    }
    auto state = std::make_unique<RootedDir::State>();
    state->root_final = final_path(handle);
    if (state->root_final.empty()) {
        return nullptr;
    }
    state->root_path = path;
    state->root = std::move(handle);
    return state;
}

}  // namespace

RootedDir RootedDir::create_new(const std::filesystem::path& path) {
    if (!CreateDirectoryW(path.c_str(), /*lpSecurityAttributes=*/nullptr)) {
        fail("Could not create delta output directory");
    }
    std::unique_ptr<State> state = open_root(path);
    if (!state) {
        fail("Could not create delta output directory");
    }
    return RootedDir(std::move(state));
}

RootedDir RootedDir::open_existing(const std::filesystem::path& path) {
    std::unique_ptr<State> state = open_root(path);
    if (!state) {
        fail("Could not open directory: " + path_to_utf8(path));
    }
    return RootedDir(std::move(state));
}

namespace {

// Opens (creating when asked) every directory above the last component and
// keeps it open; false when one is missing, not a plain directory, or not
// where it should be.
bool hold_parents(RootedDir::State& state, const std::vector<std::string>& parts, bool create) {
    std::string prefix;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix += (i == 0 ? "" : "/") + parts[i];
        if (state.opened.count(prefix) != 0) {
            continue;
        }
        const std::filesystem::path path = state.location(prefix);
        if (create && !CreateDirectoryW(path.c_str(), /*lpSecurityAttributes=*/nullptr) &&
            GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
        Handle handle = open_directory(path);
        if (!handle.valid() || !state.is_at(handle, prefix)) {
            return false;
        }
        state.opened.emplace(prefix, std::move(handle));
    }
    return true;
}

}  // namespace

RootedFile RootedDir::create_file(const std::string& release_path) {
    const std::vector<std::string> parts = release_path_components(release_path);
    if (!hold_parents(*state_, parts, true)) {
        fail("Could not create target directory: " + release_path);
    }
    // CREATE_NEW fails for any existing name, a link or junction included.
    Handle file =
        open_entry(state_->location(release_path), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    if (!file.valid()) {
        const DWORD error = GetLastError();
        fail((error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                  ? "Target file already exists: "
                  : "Could not create target file: ") +
             release_path);
    }
    if (!state_->is_at(file, release_path)) {
        fail("Could not create target file: " + release_path);
    }
    return RootedFile(std::make_unique<RootedFile::Handle>(std::move(file)));
}

RootedFile RootedDir::open_file(const std::string& release_path, std::uint64_t max_bytes,
                                std::uint64_t* size) {
    const std::vector<std::string> parts = release_path_components(release_path);
    const std::string message = "Could not read file: " + release_path;
    if (!hold_parents(*state_, parts, false)) {
        fail(message);
    }
    Handle file =
        open_entry(state_->location(release_path), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    LARGE_INTEGER length{};
    if (!file.valid() || !is_plain(file, false) || !state_->is_at(file, release_path) ||
        !GetFileSizeEx(file.get(), &length) || length.QuadPart < 0 ||
        static_cast<std::uint64_t>(length.QuadPart) > max_bytes) {
        fail(message);
    }
    *size = static_cast<std::uint64_t>(length.QuadPart);
    return RootedFile(std::make_unique<RootedFile::Handle>(std::move(file)));
}

struct RootedFile::Handle {
    explicit Handle(delta::Handle file) : handle(std::move(file)) {}
    delta::Handle handle;
};

RootedFile::RootedFile(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
RootedFile::RootedFile(RootedFile&&) noexcept = default;
RootedFile& RootedFile::operator=(RootedFile&&) noexcept = default;
RootedFile::~RootedFile() = default;

std::optional<std::size_t> RootedFile::read(void* buffer, std::size_t size) {
    DWORD n = 0;
    if (!ReadFile(handle_->handle.get(), buffer,
                  static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)), &n,
                  /*lpOverlapped=*/nullptr)) {
        return std::nullopt;
    }
    return n;
}

bool RootedFile::write(const void* data, std::size_t size) {
    const auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle_->handle.get(), at, chunk, &written, /*lpOverlapped=*/nullptr) ||
            written == 0) {
            return false;
        }
        at += written;
        size -= written;
    }
    return true;
}

bool RootedFile::discard() {
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle_->handle.get(), start, /*lpNewFilePointer=*/nullptr,
                            FILE_BEGIN) &&
           SetEndOfFile(handle_->handle.get());
}

bool RootedFile::close() {
    return handle_->handle.close();
}

}  // namespace kestrovan::delta
