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
    Handle handle = open_entry(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               OPEN_EXISTING);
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

void RootedDir::write_new_file(const std::string& release_path,
                               const std::vector<std::uint8_t>& bytes) {
    const std::vector<std::string> parts = release_path_components(release_path);
    if (!hold_parents(*state_, parts, true)) {
        fail("Could not create target directory: " + release_path);
    }
    // CREATE_NEW fails for any existing name, a link or junction included.
    Handle file = open_entry(state_->location(release_path), GENERIC_READ | GENERIC_WRITE, 0,
                             CREATE_NEW);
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
    const std::uint8_t* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(file.get(), data, chunk, &written, /*lpOverlapped=*/nullptr) ||
            written == 0) {
            fail("Could not finish target file: " + release_path);
        }
        data += written;
        left -= written;
    }
    if (!file.close()) {
        fail("Could not finish target file: " + release_path);
    }
}

std::vector<std::uint8_t> RootedDir::read_file(const std::string& release_path,
                                               std::uint64_t max_bytes) {
    const std::vector<std::string> parts = release_path_components(release_path);
    const std::string message = "Could not read file: " + release_path;
    if (!hold_parents(*state_, parts, false)) {
        fail(message);
    }
    Handle file =
        open_entry(state_->location(release_path), GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    LARGE_INTEGER size{};
    if (!file.valid() || !is_plain(file, false) || !state_->is_at(file, release_path) ||
        !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
        static_cast<std::uint64_t>(size.QuadPart) > max_bytes) {
        fail(message);
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!ReadFile(file.get(), bytes.data() + done, chunk, &n, /*lpOverlapped=*/nullptr) ||
            n == 0) {
            fail(message);
        }
        done += n;
    }
    return bytes;
}

}  // namespace kestrovan::delta
