#pragma once

// Helpers for the launcher's tests and their helper programs.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrovan::launcher::testing {

// The reply the recording test broker sends for every well-formed request.
inline constexpr std::uint32_t kTestBrokerReply = 4242;
// The file the recording test broker writes into the request's working directory.
inline constexpr char kBrokerRecordName[] = "broker-received";

// UTF-8 for test files and messages (wide strings are UTF-16 on Windows, UTF-32 elsewhere).
std::string utf8(const std::wstring& text);

// The request text: every field as UTF-16LE followed by a zero unit.
std::vector<std::byte> encode_request(const std::vector<std::wstring>& fields);

// Writes `content` to `path` under a temporary name first, so that a reader polling for
// `path` never sees it half written.
void write_file_atomically(const std::filesystem::path& path, const std::string& content);

// Polls for `path` until it exists and opens for reading, or `timeout`
// passes; its contents or nothing.
std::optional<std::string> wait_for_file(const std::filesystem::path& path,
                                         std::chrono::milliseconds timeout);

// Splits "a\0b\0" into {"a", "b"}.
std::vector<std::string> split_records(const std::string& text);

// The directory of the running test program, and a program built next to the launcher.
std::filesystem::path test_program_directory();
std::filesystem::path launcher_program();
std::filesystem::path helper_program(const std::string& name);

// A fresh directory under the temporary directory, removed with everything in it.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    ~ScratchDirectory();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

struct ProgramResult {
    std::uint32_t exit_code = 0;
    std::string output;  // standard output and standard error together
};

// Runs `program` with `arguments`, `input` on its standard input, `environment` added to its
// environment, and waits for it. Output goes through a file in `scratch`.
ProgramResult run_program(const std::filesystem::path& program,
                          const std::vector<std::wstring>& arguments, const std::string& input,
                          const std::filesystem::path& scratch,
                          const std::vector<std::pair<std::string, std::string>>& environment = {});

// The same with no standard input at all (a closed descriptor 0; a null standard input
// handle on Windows).
ProgramResult run_program_without_input(const std::filesystem::path& program,
                                        const std::vector<std::wstring>& arguments,
                                        const std::filesystem::path& scratch);

// The platform part of both: `input` null starts the program without standard input.
ProgramResult run_program_with_input(
    const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
    const std::string* input, const std::filesystem::path& scratch,
    const std::vector<std::pair<std::string, std::string>>& environment);

// Keeps the calling thread in a single-threaded COM apartment while it lives, as the program
// does before it asks the desktop shell for anything (nothing to do on POSIX).
class ShellApartment {
  public:
    ShellApartment();
    ShellApartment(const ShellApartment&) = delete;
    ShellApartment& operator=(const ShellApartment&) = delete;
    ~ShellApartment();

  private:
    bool entered_ = false;
};

// The numeric user id of this process as text ("" where there is none).
std::string current_user_id();

// Whether direct mode has ordinary rights to start a program with: always on Windows (the
// desktop shell's); on POSIX a process that is not root, or root acting for a login user.
bool direct_mode_has_desktop_user();

// How a process exit code carries `code`: unchanged on Windows; on POSIX the low 8 bits
// (255 for a non-zero code whose low 8 bits are zero).
std::uint32_t exit_code_for(std::uint32_t code);

}  // namespace kestrovan::launcher::testing
