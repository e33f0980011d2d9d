#include "pipe.h"

#include <windows.h>
#include <objbase.h>

#include <vector>

namespace kestrovan::launcher {
namespace {

constexpr wchar_t kPipePrefix[] = L"\\\\.\\pipe\\Kestrovan-Deelevate-";
constexpr DWORD kPipeBufferBytes = 1048576;

// Closes a kernel handle on every way out of a scope.
class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset(HANDLE h = nullptr) {
        if (valid()) {
            CloseHandle(h_);
        }
        h_ = h;
    }

  private:
    HANDLE h_ = nullptr;
};

ErrorCode last_failure() {
    return failure_code(GetLastError());
}

// A security descriptor whose access list grants read and write to the user of this
// process's token and to the local system account, and nothing to anyone else. An elevated
// process and the user's unelevated desktop shell share the token user, so the broker that
// the shell starts can open the pipe while other accounts cannot. Its mandatory label is
// Medium, no write up and no read up: the unelevated broker (Medium) may use the pipe
// whatever label an elevated creator would give by default, and a Low process of the same
// user may not.
class PipeSecurity {
  public:
    ErrorCode build() {
        Handle token;
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
            return last_failure();
        }
        token.reset(raw);
        DWORD size = 0;
        GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
        if (size == 0) {
            return last_failure();
        }
        user_.resize(size);
        if (!GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size)) {
            return last_failure();
        }
        PSID user_sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        DWORD system_size = SECURITY_MAX_SID_SIZE;
        system_.resize(system_size);
        if (!CreateWellKnownSid(WinLocalSystemSid, /*DomainSid=*/nullptr, system_.data(),
                                &system_size)) {
            return last_failure();
        }
        DWORD medium_size = SECURITY_MAX_SID_SIZE;
        medium_.resize(medium_size);
        if (!CreateWellKnownSid(WinMediumLabelSid, /*DomainSid=*/nullptr, medium_.data(),
                                &medium_size)) {
            return last_failure();
        }
        const DWORD label_size = sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) - sizeof(DWORD) +
                                 GetLengthSid(medium_.data());
        label_.resize(label_size);
        auto* label = reinterpret_cast<ACL*>(label_.data());
        if (!InitializeAcl(label, label_size, ACL_REVISION) ||
            !AddMandatoryAce(label, ACL_REVISION, /*AceFlags=*/0,
                             SYSTEM_MANDATORY_LABEL_NO_WRITE_UP | SYSTEM_MANDATORY_LABEL_NO_READ_UP,
                             medium_.data())) {
            return last_failure();
        }
        const DWORD acl_size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                               GetLengthSid(user_sid) + GetLengthSid(system_.data());
        acl_.resize(acl_size);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        if (!InitializeAcl(acl, acl_size, ACL_REVISION) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, user_sid) ||
            !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_READ | GENERIC_WRITE, system_.data()) ||
            !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorDacl(&descriptor_, /*bDaclPresent=*/TRUE, acl,
                                       /*bDaclDefaulted=*/FALSE) ||
            !SetSecurityDescriptorSacl(&descriptor_, /*bSaclPresent=*/TRUE, label,
                                       /*bSaclDefaulted=*/FALSE)) {
            return last_failure();
        }
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = &descriptor_;
        attributes_.bInheritHandle = FALSE;
        return kErrorSuccess;
    }
    SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

  private:
    std::vector<BYTE> user_;
    std::vector<BYTE> system_;
    std::vector<BYTE> medium_;
    std::vector<BYTE> label_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
};

// Synchronous transfers on a handle opened without FILE_FLAG_OVERLAPPED.
ErrorCode read_exact_sync(HANDLE handle, void* data, std::size_t size) {
    auto* bytes = static_cast<BYTE*>(data);
    while (size > 0) {
        DWORD got = 0;
        const DWORD chunk = static_cast<DWORD>(size < 0x40000000 ? size : 0x40000000);
        if (!ReadFile(handle, bytes, chunk, &got, /*lpOverlapped=*/nullptr)) {
            return last_failure();
        }
        if (got == 0) {
            return kErrorBrokenPipe;
        }
        bytes += got;
        size -= got;
    }
    return kErrorSuccess;
}

ErrorCode write_all_sync(HANDLE handle, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const BYTE*>(data);
    while (size > 0) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(size < 0x40000000 ? size : 0x40000000);
        if (!WriteFile(handle, bytes, chunk, &put, /*lpOverlapped=*/nullptr)) {
            return last_failure();
        }
        if (put == 0) {
            return kErrorGenFailure;
        }
        bytes += put;
        size -= put;
    }
    return kErrorSuccess;
}

}  // namespace

std::wstring make_pipe_name() {
    GUID guid{};
    if (FAILED(CoCreateGuid(&guid))) {
        return {};
    }
    wchar_t text[64] = {};
    if (StringFromGUID2(guid, text, 64) == 0) {
        return {};
    }
    return std::wstring(kPipePrefix) + text;
}

ErrorCode last_system_error() {
    return last_failure();
}

std::wstring own_module_path() {
    std::vector<wchar_t> buffer(32768);
    const DWORD length =
        GetModuleFileNameW(/*hModule=*/nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) {
        if (length != 0) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
        }
        return {};
    }
    return std::wstring(buffer.data(), length);
}

// A GUI-subsystem program has a standard output only where its starter redirected one.
ErrorCode write_standard_output(const std::string& text) {
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    if (output == nullptr || output == INVALID_HANDLE_VALUE) {
        return kErrorInvalidHandle;
    }
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        DWORD written = 0;
        if (!WriteFile(output, data, static_cast<DWORD>(left), &written,
                       /*lpOverlapped=*/nullptr)) {
            return failure_code(GetLastError());
        }
        if (written == 0) {
            return kErrorGenFailure;
        }
        data += written;
        left -= written;
    }
    return kErrorSuccess;
}

ErrorCode StandardInput::open() {
    HANDLE handle = GetStdHandle(STD_INPUT_HANDLE);
    if (handle == nullptr) {
        // A GUI program started without standard input has a null handle; GetStdHandle
        // succeeded and recorded no error, so the thread's last error would be a stale one.
        return kErrorInvalidHandle;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        return failure_code(GetLastError());
    }
    handle_ = reinterpret_cast<std::intptr_t>(handle);
    return kErrorSuccess;
}

ErrorCode StandardInput::read(std::byte* buffer, std::size_t size, std::size_t& got) {
    DWORD read = 0;
    got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, static_cast<DWORD>(size), &read,
                  /*lpOverlapped=*/nullptr)) {
        return last_failure();
    }
    got = read;
    return kErrorSuccess;
}

struct PipeServer::State {
    Handle pipe;
    Handle event;
    OVERLAPPED connect{};
    bool pending = false;

    ErrorCode wait_for_connection(std::uint32_t timeout_ms);
    bool client_runs(const std::wstring& program);

    // The pipe was opened with FILE_FLAG_OVERLAPPED, so every transfer on it needs an
    // OVERLAPPED; each one is waited for at once, which makes it blocking without time-out.
    ErrorCode transfer(bool write, void* data, std::size_t size) {
        auto* bytes = static_cast<BYTE*>(data);
        while (size > 0) {
            OVERLAPPED io{};
            io.hEvent = event.get();
            ResetEvent(event.get());
            const DWORD chunk = static_cast<DWORD>(size < 0x40000000 ? size : 0x40000000);
            DWORD done = 0;
            const BOOL ok = write ? WriteFile(pipe.get(), bytes, chunk, &done, &io)
                                  : ReadFile(pipe.get(), bytes, chunk, &done, &io);
            if (!ok) {
                if (GetLastError() != ERROR_IO_PENDING) {
                    return last_failure();
                }
            }
            if (!GetOverlappedResult(pipe.get(), &io, &done, /*bWait=*/TRUE)) {
                return last_failure();
            }
            if (done == 0) {
                return write ? kErrorGenFailure : kErrorBrokenPipe;
            }
            bytes += done;
            size -= done;
        }
        return kErrorSuccess;
    }
};

PipeServer::PipeServer() : state_(std::make_unique<State>()) {}

PipeServer::~PipeServer() {
    if (state_->pending && state_->pipe.valid()) {
        // The kernel still refers to the OVERLAPPED; let the cancelled connect finish first.
        DWORD ignored = 0;
        CancelIoEx(state_->pipe.get(), &state_->connect);
        GetOverlappedResult(state_->pipe.get(), &state_->connect, &ignored, /*bWait=*/TRUE);
    }
}

ErrorCode PipeServer::create(const std::wstring& name) {
    PipeSecurity security;
    if (const ErrorCode error = security.build(); error != kErrorSuccess) {
        return error;
    }
    // FILE_FLAG_FIRST_PIPE_INSTANCE: if a process that learnt the name created the pipe
    // first, this fails (ERROR_ACCESS_DENIED) instead of joining that process's pipe, whose
    // other instance could then pose as this client to the broker.
    HANDLE pipe = CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        /*nMaxInstances=*/1, kPipeBufferBytes, kPipeBufferBytes, kPipeTimeoutMs,
        security.attributes());
    if (pipe == INVALID_HANDLE_VALUE) {
        return last_failure();
    }
    state_->pipe.reset(pipe);
    HANDLE event = CreateEventW(/*lpEventAttributes=*/nullptr, /*bManualReset=*/TRUE,
                                /*bInitialState=*/FALSE, /*lpName=*/nullptr);
    if (event == nullptr) {
        const ErrorCode error = last_failure();
        state_->pipe.reset();
        return error;
    }
    state_->event.reset(event);
    return kErrorSuccess;
}

ErrorCode PipeServer::begin_connect() {
    state_->connect = OVERLAPPED{};
    state_->connect.hEvent = state_->event.get();
    if (ConnectNamedPipe(state_->pipe.get(), &state_->connect)) {
        return kErrorSuccess;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        state_->pending = true;
        return kErrorSuccess;
    }
    if (error == ERROR_PIPE_CONNECTED) {
        SetEvent(state_->event.get());
        return kErrorSuccess;
    }
    return failure_code(error);
}

ErrorCode PipeServer::wait_for_client(std::uint32_t timeout_ms,
                                      const std::wstring& broker_program) {
    if (const ErrorCode error = state_->wait_for_connection(timeout_ms); error != kErrorSuccess) {
        return error;
    }
    if (!broker_program.empty() && !state_->client_runs(broker_program)) {
        DisconnectNamedPipe(state_->pipe.get());
        return kErrorAccessDenied;
    }
    return kErrorSuccess;
}

ErrorCode PipeServer::State::wait_for_connection(std::uint32_t timeout_ms) {
    if (!pending) {
        return kErrorSuccess;
    }
    if (WaitForSingleObject(event.get(), timeout_ms) != WAIT_OBJECT_0) {
        DWORD ignored = 0;
        CancelIoEx(pipe.get(), &connect);
        GetOverlappedResult(pipe.get(), &connect, &ignored, /*bWait=*/TRUE);
        pending = false;
        return kErrorTimeout;
    }
    pending = false;
    DWORD ignored = 0;
    if (!GetOverlappedResult(pipe.get(), &connect, &ignored, /*bWait=*/FALSE)) {
        return last_failure();
    }
    return kErrorSuccess;
}

// The shell starts the broker and hands back no process, so the connected process is checked
// by what it runs: its image (GetNamedPipeClientProcessId, QueryFullProcessImageNameW) must be
// the broker program the client asked the shell to start.
bool PipeServer::State::client_runs(const std::wstring& program) {
    ULONG process_id = 0;
    if (!GetNamedPipeClientProcessId(pipe.get(), &process_id)) {
        return false;
    }
    Handle process(
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, /*bInheritHandle=*/FALSE, process_id));
    if (!process.valid()) {
        return false;
    }
    std::vector<wchar_t> image(32768);
    DWORD size = static_cast<DWORD>(image.size());
    if (!QueryFullProcessImageNameW(process.get(), /*dwFlags=*/0, image.data(), &size)) {
        return false;
    }
    std::vector<wchar_t> expected(32768);
    const DWORD expected_size =
        GetFullPathNameW(program.c_str(), static_cast<DWORD>(expected.size()), expected.data(),
                         /*lpFilePart=*/nullptr);
    if (expected_size == 0 || expected_size >= expected.size()) {
        return false;
    }
    return CompareStringOrdinal(image.data(), static_cast<int>(size), expected.data(),
                                static_cast<int>(expected_size),
                                /*bIgnoreCase=*/TRUE) == CSTR_EQUAL;
}

ErrorCode PipeServer::write_all(const void* data, std::size_t size) {
    return state_->transfer(/*write=*/true, const_cast<void*>(data), size);
}

ErrorCode PipeServer::read_exact(void* data, std::size_t size) {
    return state_->transfer(/*write=*/false, data, size);
}

void PipeServer::finish() {
    FlushFileBuffers(state_->pipe.get());
    DisconnectNamedPipe(state_->pipe.get());
}

struct PipeClient::State {
    Handle pipe;
};

PipeClient::PipeClient() : state_(std::make_unique<State>()) {}
PipeClient::~PipeClient() = default;

ErrorCode PipeClient::open(const std::wstring& name, std::uint32_t timeout_ms) {
    if (!WaitNamedPipeW(name.c_str(), timeout_ms)) {
        return last_failure();
    }
    // SECURITY_IDENTIFICATION: the pipe's server may learn who the broker is, but not act as
    // the broker (the default would let it impersonate the broker fully).
    HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, /*dwShareMode=*/0,
                              /*lpSecurityAttributes=*/nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                              /*hTemplateFile=*/nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return last_failure();
    }
    state_->pipe.reset(pipe);
    return kErrorSuccess;
}

ErrorCode PipeClient::write_all(const void* data, std::size_t size) {
    return write_all_sync(state_->pipe.get(), data, size);
}

ErrorCode PipeClient::read_exact(void* data, std::size_t size) {
    return read_exact_sync(state_->pipe.get(), data, size);
}

}  // namespace kestrovan::launcher
