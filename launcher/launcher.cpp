/*
 * Turns the launcher's arguments into one of four actions and returns the outcome as an exit code.
 * A plain program start joins the arguments into one parameter string and hands it to the desktop
 * shell. The client mode instead reads a request from standard input, listens on a new pipe,
 * starts a broker process and sends it a four-byte length followed by the request bytes. The
 * broker parses the request, performs the logon launch and sends back a four-byte result, which
 * the client returns as its own. Both sides wipe their request buffers, and system-dependent
 * starts go through LaunchApi.
 */
#include "launcher.h"

#include <new>

#include "command_line.h"
#include "secure_wipe.h"
#include "shell_launch.h"

namespace kestrovan::launcher {
namespace {

constexpr std::size_t kInputChunkBytes = 4096;
constexpr wchar_t kClientOption[] = L"--launch-as-user";
constexpr wchar_t kBrokerOption[] = L"--launch-as-user-broker";
constexpr wchar_t kHelpOption[] = L"--help";
constexpr wchar_t kVersionOption[] = L"--version";

constexpr char kUsage[] =
    "Usage: KestrovanLauncher PROGRAM [ARGUMENT...]\n"
    "       KestrovanLauncher --launch-as-user\n"
    "       KestrovanLauncher --help | --version\n"
    "\n"
    "Starts PROGRAM with the ordinary rights of the desktop user. With --launch-as-user, reads a\n"
    "launch request (account, password, working directory, program, arguments) from standard\n"
    "input and starts that program under that account through a broker copy of itself\n"
    "(--launch-as-user-broker PIPE, started by the launcher only). The result is the exit\n"
    "code: 0 when the program was started, otherwise a Windows error code or HRESULT.\n";

// Zeroes a request buffer on every way out of a scope.
struct WipeOnExit {
    std::vector<std::byte>& bytes;
    ~WipeOnExit() { secure_wipe(bytes); }
};

// Zeroes a parsed password on every way out of a scope.
struct PasswordGuard {
    std::wstring& password;
    ~PasswordGuard() { secure_wipe(password); }
};

// Least significant byte first whatever the host's byte order, so 258 (0x0102) becomes 02 01 00
// 00. decode_u32 has to mirror this, since the request length and the reply both cross the pipe in
// this form.
void encode_u32(std::uint32_t value, std::byte (&out)[4]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
    }
}

std::uint32_t decode_u32(const std::byte (&in)[4]) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= std::to_integer<std::uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

}  // namespace

ShellResult SystemLaunchApi::shell_execute_from_desktop(const std::wstring& file,
                                                        const std::wstring& parameters) {
    // The qualified name is required: inside the member, the unqualified one would find the member
    // itself and recurse without end. The same holds for the two forwarders below.
    return kestrovan::launcher::shell_execute_from_desktop(file, parameters);
}

ErrorCode SystemLaunchApi::launch_with_logon(LaunchRequest& request) {
    return kestrovan::launcher::launch_with_logon(request);
}

ShellResult SystemLaunchApi::start_broker(const std::wstring& file,
                                          const std::wstring& parameters) {
    return kestrovan::launcher::start_broker(file, parameters);
}

bool SystemLaunchApi::broker_can_log_on() {
    return logon_available();
}

ErrorCode run_launcher(const std::vector<std::wstring>& arguments, LaunchApi& api) {
    try {
        if (arguments.empty()) {
            return kErrorInvalidParameter;
        }
        // Only alone: with more arguments these are names of programs, as before.
        if (arguments.size() == 1 && arguments[0] == kHelpOption) {
            return write_standard_output(kUsage);
        }
        if (arguments.size() == 1 && arguments[0] == kVersionOption) {
            return write_standard_output(std::string("KestrovanLauncher ") + KESTROVAN_VERSION +
                                         "\n");
        }
        // Whole strings are compared, so the broker option, which begins with the same text, does
        // not match here. Further arguments after the client option are ignored.
        if (arguments[0] == kClientOption) {
            return run_launch_client(api);
        }
        // With any other number of arguments the broker option falls through and is treated as the
        // name of a program to start.
        if (arguments.size() == 2 && arguments[0] == kBrokerOption) {
            return run_launch_broker(arguments[1], api);
        }
        return run_direct_launch(arguments[0], {arguments.begin() + 1, arguments.end()}, api);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
}

ErrorCode run_direct_launch(const std::wstring& program, const std::vector<std::wstring>& arguments,
                            LaunchApi& api) {
    // Nothing to start: refused as a path, as a request's empty application is.
    if (program.empty()) {
        // Refusals here take HRESULT form, like the shell's own failures: 161 becomes 0x800700A1.
        return static_cast<ErrorCode>(shell_result_from_error(kErrorBadPathname));
    }
    std::wstring parameters;
    if (!join_arguments_for(shell_program_kind(program), arguments, parameters)) {
        return static_cast<ErrorCode>(shell_result_from_error(kErrorBadArguments));
    }
    const ShellResult result = api.shell_execute_from_desktop(program, parameters);
    // Only negative values are failures; a positive HRESULT also counts as started and is reported
    // as 0. The cast keeps the bits, so E_FAIL comes out as 0x80004005.
    return result < 0 ? static_cast<ErrorCode>(result) : kErrorSuccess;
}

ErrorCode read_launch_input(ByteReader& input, std::vector<std::byte>& request) {
    request.clear();
    // Reserved once so that growing never leaves a copy of the password in freed memory.
    request.reserve(kMaxRequestBytes);
    keep_out_of_dumps(request.data(), request.capacity());
    std::byte chunk[kInputChunkBytes];
    ErrorCode result = kErrorSuccess;
    while (true) {
        std::size_t got = 0;
        const ErrorCode error = input.read(chunk, sizeof chunk, got);
        // End of input shows up in two ways: a broken pipe once the writer has closed its end, or
        // a successful read of no bytes.
        if (error == kErrorBrokenPipe || (error == kErrorSuccess && got == 0)) {
            break;
        }
        if (error != kErrorSuccess) {
            result = error;
            break;
        }
        // Checked before the insert, so the buffer never outgrows the capacity reserved above and
        // never reallocates. Exactly kMaxRequestBytes is still accepted; one byte more is refused.
        if (request.size() + got > kMaxRequestBytes) {
            result = kErrorFileTooLarge;
            break;
        }
        request.insert(request.end(), chunk, chunk + got);
    }
    // The chunk holds the latest piece of the request, possibly the password, and would otherwise
    // stay on the stack.
    secure_wipe(chunk, sizeof chunk);
    if (result == kErrorSuccess && request.empty()) {
        result = kErrorInvalidData;
    }
    if (result != kErrorSuccess) {
        // Wiped before clear(), which only resets the size and leaves the bytes in the vector's
        // storage.
        secure_wipe(request);
        request.clear();
    }
    return result;
}

ErrorCode serve_launch_request(std::vector<std::byte>& request, LaunchApi& api,
                               const ClientOptions& options) {
    WipeOnExit wipe{request};
    if (!api.broker_can_log_on()) {
        // The broker would run with this process's rights and could only refuse; no process
        // is given the chance to pose as it and read the password.
        LaunchRequest parsed;
        PasswordGuard guard{parsed.password};
        // Parsed only to choose the code: a malformed request is reported as invalid data even
        // where no logon is possible.
        return parse_launch_request(request, parsed) ? kErrorPrivilegeNotHeld : kErrorInvalidData;
    }
    const std::wstring pipe_name = make_pipe_name();
    if (pipe_name.empty()) {
        return kErrorGenFailure;
    }
    PipeServer pipe;
    if (const ErrorCode error = pipe.create(pipe_name); error != kErrorSuccess) {
        return error;
    }
    // The pipe exists and is listening before the broker is started, so the broker has something
    // to open as soon as it runs.
    if (const ErrorCode error = pipe.begin_connect(); error != kErrorSuccess) {
        return error;
    }
    std::wstring broker = options.broker_program;
    if (broker.empty()) {
        broker = own_module_path();
        if (broker.empty()) {
            return last_system_error();
        }
    }
    const ShellResult started =
        api.start_broker(broker, join_arguments({kBrokerOption, pipe_name}));
    if (started < 0) {
        return static_cast<ErrorCode>(started);
    }
    // No byte of the request is written until this has succeeded for the expected program path.
    if (const ErrorCode error = pipe.wait_for_client(options.connect_timeout_ms, broker);
        error != kErrorSuccess) {
        return error;
    }
    std::byte length[4];
    encode_u32(static_cast<std::uint32_t>(request.size()), length);
    if (const ErrorCode error = pipe.write_all(length, sizeof length); error != kErrorSuccess) {
        return error;
    }
    if (const ErrorCode error = pipe.write_all(request.data(), request.size());
        error != kErrorSuccess) {
        return error;
    }
    // Wiped as soon as it is sent, so the text does not stay in memory while the client waits for
    // the broker's launch to finish.
    secure_wipe(request);
    std::byte reply[4];
    if (const ErrorCode error = pipe.read_exact(reply, sizeof reply); error != kErrorSuccess) {
        return error;
    }
    pipe.finish();
    return decode_u32(reply);
}

ErrorCode run_launch_client(LaunchApi& api, const ClientOptions& options) {
    protect_process_memory();
    StandardInput input;
    if (const ErrorCode error = input.open(); error != kErrorSuccess) {
        return error;
    }
    std::vector<std::byte> request;
    WipeOnExit wipe{request};
    if (const ErrorCode error = read_launch_input(input, request); error != kErrorSuccess) {
        return error;
    }
    return serve_launch_request(request, api, options);
}

ErrorCode run_launch_broker(const std::wstring& pipe_name, LaunchApi& api,
                            std::uint32_t wait_timeout_ms) {
    PipeClient pipe;
    if (const ErrorCode error = pipe.open(pipe_name, wait_timeout_ms); error != kErrorSuccess) {
        return error;
    }
    std::byte length_bytes[4];
    if (pipe.read_exact(length_bytes, sizeof length_bytes) != kErrorSuccess) {
        return kErrorInvalidData;
    }
    const std::uint32_t length = decode_u32(length_bytes);
    // Bounds the allocation below by the same limit the client applies when reading. This and the
    // other early returns send no reply.
    if (length == 0 || length > kMaxRequestBytes) {
        return kErrorInvalidData;
    }
    // The password comes next. Not before: until the client has sent the length it may still
    // be checking which program this process runs, which a process that is not dumpable
    // shows only to a reader with CAP_SYS_PTRACE.
    protect_process_memory();
    std::vector<std::byte> request(length);
    keep_out_of_dumps(request.data(), request.size());
    WipeOnExit wipe{request};
    if (const ErrorCode error = pipe.read_exact(request.data(), request.size());
        error != kErrorSuccess) {
        return error;
    }

    // Stands when parsing fails, so a malformed request of valid length still gets a reply.
    ErrorCode result = kErrorInvalidData;
    {
        // The inner block ends before the reply is written, so the guard has wiped the password by
        // then. The guard is declared after the request it refers to and is therefore destroyed
        // first, while the string still exists.
        LaunchRequest parsed;
        PasswordGuard guard{parsed.password};
        const bool well_formed = parse_launch_request(request, parsed);
        keep_out_of_dumps(parsed.password.data(), parsed.password.capacity() * sizeof(wchar_t));
        // Before the launch: the process that holds the account's session is forked off in
        // it, and must not inherit the request text.
        secure_wipe(request);
        if (well_formed) {
            result = api.launch_with_logon(parsed);
        }
    }

    std::byte reply[4];
    encode_u32(result, reply);
    // A failed write does not alter the result: the launch has already been attempted, and the
    // broker still returns its code.
    pipe.write_all(reply, sizeof reply);
    return result;
}

}  // namespace kestrovan::launcher
