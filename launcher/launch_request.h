#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrovan::launcher {

// One program start under a named local account, as the broker receives it.
struct LaunchRequest {
    std::wstring user_name;
    std::wstring password;  // overwritten with zeros once used
    std::wstring current_directory;
    std::wstring application;
    std::vector<std::wstring> arguments;
};

// The largest request text the client forwards and the broker accepts, in bytes.
inline constexpr std::size_t kMaxRequestBytes = 1048576;

// Parses the request text into `request`: UTF-16LE units, every field terminated by a zero
// unit, in the order user name, password, current directory, application, argument count
// (decimal), and then exactly that many arguments. Returns false for a malformed text; then
// no field has been copied out of `bytes` and `request` is unchanged. Every field is written
// straight into `request`, so the only copy of the password is request.password, for the
// caller to wipe (a request returned by value would leave a short password behind in the
// moved-from string). Where wchar_t is 32 bits wide, surrogate pairs are combined and a lone
// surrogate is kept as it is (refuse_launch_request judges it).
bool parse_launch_request(std::span<const std::byte> bytes, LaunchRequest& request);

// Why `request` cannot be started as given, or 0: ERROR_BAD_PATHNAME when the application or
// the working directory is not a full path (either would be resolved against a directory the
// caller did not name); ERROR_NO_UNICODE_TRANSLATION when a field holds text the started
// program could not receive unchanged (request_text_passes_unchanged); ERROR_BAD_ARGUMENTS for
// a batch file (by its name) with an argument cmd.exe would interpret (join_arguments_for).
std::uint32_t refuse_launch_request(const LaunchRequest& request);

}  // namespace kestrovan::launcher
