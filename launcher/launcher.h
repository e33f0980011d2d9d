#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error_codes.h"
#include "launch_request.h"
#include "pipe.h"

namespace kestrovan::launcher {

// The two ways of starting a program. The program uses SystemLaunchApi; tests replace either
// start to run the modes and the pipe protocol where a desktop shell or an account is missing.
class LaunchApi {
  public:
    virtual ~LaunchApi() = default;
    virtual ShellResult shell_execute_from_desktop(const std::wstring& file,
                                                   const std::wstring& parameters) = 0;
    virtual ErrorCode launch_with_logon(LaunchRequest& request) = 0;
    // Starts the broker copy of the launcher; a desktop-shell start unless overridden.
    virtual ShellResult start_broker(const std::wstring& file, const std::wstring& parameters) {
        return shell_execute_from_desktop(file, parameters);
    }
    // Whether a broker started by this process could start anything under an account; when
    // not, the client answers as that broker would without handing the request to anyone.
    virtual bool broker_can_log_on() { return true; }
};

class SystemLaunchApi : public LaunchApi {
  public:
    ShellResult shell_execute_from_desktop(const std::wstring& file,
                                           const std::wstring& parameters) override;
    ErrorCode launch_with_logon(LaunchRequest& request) override;
    ShellResult start_broker(const std::wstring& file, const std::wstring& parameters) override;
    bool broker_can_log_on() override;
};

struct ClientOptions {
    std::uint32_t connect_timeout_ms = kPipeTimeoutMs;
    // The program started as broker; empty means this executable.
    std::wstring broker_program;
};

// Selects the mode from the arguments (program name dropped) and runs it; the result is the
// process exit code. No arguments: ERROR_INVALID_PARAMETER. "--help" or "--version" as the only
// argument prints the usage or the version on standard output (0, or the write error).
ErrorCode run_launcher(const std::vector<std::wstring>& arguments, LaunchApi& api);

// Starts `program` with `arguments` through the desktop shell: 0, or the shell's HRESULT when
// it is negative. Does not wait for the program. The arguments are joined for what the shell
// runs the program as (shell_program_kind, join_arguments_for): a batch file's follow
// cmd.exe's rules; one that cannot be passed safely is refused with
// HRESULT_FROM_WIN32(ERROR_BAD_ARGUMENTS) and nothing is started. An empty program is
// HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME).
ErrorCode run_direct_launch(const std::wstring& program, const std::vector<std::wstring>& arguments,
                            LaunchApi& api);

// Reads the whole request from `input` into `request` (chunks of 4096 bytes). 0, the read
// error, ERROR_FILE_TOO_LARGE above kMaxRequestBytes, ERROR_INVALID_DATA for empty input.
// `request` is wiped and emptied on failure.
ErrorCode read_launch_input(ByteReader& input, std::vector<std::byte>& request);

// Creates the private pipe, starts the broker through the desktop shell, hands `request` to it
// and returns its reply (or the failure). `request` is wiped on every path. When the broker
// could not log on (LaunchApi::broker_can_log_on), nothing is created or started and the
// answer is the broker's: ERROR_INVALID_DATA for a malformed request, otherwise
// ERROR_PRIVILEGE_NOT_HELD.
ErrorCode serve_launch_request(std::vector<std::byte>& request, LaunchApi& api,
                               const ClientOptions& options = {});

// Client mode: read_launch_input from standard input, then serve_launch_request. The process
// holds the password from here on: protect_process_memory first.
ErrorCode run_launch_client(LaunchApi& api, const ClientOptions& options = {});

// Broker mode: connects to `pipe_name`, reads one request (protect_process_memory before its
// text arrives), starts it with launch_with_logon
// (ERROR_INVALID_DATA for a malformed one), replies with the result and returns it. The
// request text is wiped once parsed, before the launch, so that only the parsed password
// reaches launch_with_logon (which wipes it before it starts anything).
ErrorCode run_launch_broker(const std::wstring& pipe_name, LaunchApi& api,
                            std::uint32_t wait_timeout_ms = kPipeTimeoutMs);

}  // namespace kestrovan::launcher
