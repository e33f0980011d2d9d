#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "error_codes.h"

// The launcher's transport: standard input of the client, and the private pipe between the
// client (server end) and the broker. Every failing operation returns a non-zero Win32 code.
namespace kestrovan::launcher {

// The pipe's connect time-out and WaitNamedPipeW time-out of the program.
inline constexpr std::uint32_t kPipeTimeoutMs = 30000;

// A fresh, unpredictable pipe name: "\\.\pipe\Kestrovan-Deelevate-" and a GUID in registry
// form on Windows. Empty when the GUID cannot be made or formatted.
std::wstring make_pipe_name();

// The full path of the running executable; empty on failure, with the reason in
// last_system_error().
std::wstring own_module_path();

// The calling thread's last system error as a Win32 code (GetLastError, or errno mapped on
// POSIX); kErrorGenFailure when none is recorded.
ErrorCode last_system_error();

// Writes `text` whole to the process's standard output. 0 or the error (ERROR_INVALID_HANDLE
// when there is no standard output).
ErrorCode write_standard_output(const std::string& text);

// A source of bytes read in chunks.
class ByteReader {
  public:
    virtual ~ByteReader() = default;
    // Reads at most `size` bytes. Returns 0 with `got` = 0 at the end of the input, 0 with
    // `got` > 0 after a read, or the error code (ERROR_BROKEN_PIPE when the writer went away).
    virtual ErrorCode read(std::byte* buffer, std::size_t size, std::size_t& got) = 0;
};

class StandardInput final : public ByteReader {
  public:
    // Takes the process's standard input; 0 or the error: ERROR_INVALID_HANDLE when the
    // process has none (POSIX: when reading it then fails so).
    ErrorCode open();
    ErrorCode read(std::byte* buffer, std::size_t size, std::size_t& got) override;

  private:
    std::intptr_t handle_ = -1;
};

// The client's end: the first and only instance of its name (creating it fails when the name
// exists), readable and writable only by the client's own account and the local system
// account, labelled Medium integrity.
class PipeServer {
  public:
    PipeServer();
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    // Closes everything still open (and removes what the POSIX twin created on disk).
    ~PipeServer();

    // Creates the pipe `name` and the connect event. 0 or the error.
    ErrorCode create(const std::wstring& name);
    // Starts waiting for the broker so that it can connect from the moment it runs.
    ErrorCode begin_connect();
    // Waits at most `timeout_ms` for the broker. 0 when connected, kErrorTimeout (after
    // cancelling the connect) when it did not come, otherwise the error. With `broker_program`
    // given, the connected process must run that program image (GetNamedPipeClientProcessId;
    // SO_PEERCRED on POSIX): a connection from any other process is refused
    // (kErrorAccessDenied on Windows; on POSIX it is dropped and the wait goes on).
    ErrorCode wait_for_client(std::uint32_t timeout_ms, const std::wstring& broker_program = {});
    // Blocking transfers on the connected pipe, without time-out. 0 or the error;
    // kErrorBrokenPipe when the broker closed its end early.
    ErrorCode write_all(const void* data, std::size_t size);
    ErrorCode read_exact(void* data, std::size_t size);
    // Flushes what was written and disconnects the broker.
    void finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The broker's end.
class PipeClient {
  public:
    PipeClient();
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;
    ~PipeClient();

    // Waits at most `timeout_ms` for the pipe to accept a connection and opens it. 0 or the
    // error of the wait or of the open (ERROR_FILE_NOT_FOUND when no such pipe exists).
    ErrorCode open(const std::wstring& name, std::uint32_t timeout_ms);
    ErrorCode write_all(const void* data, std::size_t size);
    // kErrorBrokenPipe when the pipe ends before `size` bytes arrived.
    ErrorCode read_exact(void* data, std::size_t size);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrovan::launcher
