// Helpers for the updater's tests: scratch directories and child processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrovan::updater::testing {

// A fresh empty directory under the system's temporary directory, in its
// canonical form, removed with everything in it on destruction.
class ScratchDirectory {
  public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// 64 random lowercase hexadecimal digits.
std::wstring randomHex64();

// Creates the parent directories and writes `content` as the whole file.
void writeFile(const std::filesystem::path& path, const std::string& content);
// The whole file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// How long a test waits for another process to do something it will do: long
// enough for a loaded machine under an emulator, and every wait ends as soon
// as the awaited thing happens.
inline constexpr std::uint32_t kProcessWaitMs = 60000;

// Waits until `path` exists and can be opened for reading (another process
// writes it under a temporary name and then renames it) and returns its
// content; nothing after `timeoutMs`.
std::optional<std::string> waitForFile(const std::filesystem::path& path,
                                       std::uint32_t timeoutMs = kProcessWaitMs);

// An update state laid out as the application leaves it, below `root`:
//   state/<key>/updates/<id>/pending.json         workspace and pending marker
//   state/<key>/s/<first 32 of id>/Kestrovan.exe  the staged release
//   target/                                       the installation
struct UpdateLayout {
    explicit UpdateLayout(const std::filesystem::path& root);
    // The option/value pairs of a valid request without waiting (--wait-pid 0).
    std::vector<std::wstring> arguments() const;

    std::wstring id, key;
    std::filesystem::path stateDirectory, workspace, source, target;
};

// Replaces the value of an option in option/value pairs (appends it if missing).
std::vector<std::wstring> withOption(std::vector<std::wstring> arguments, const std::wstring& name,
                                     const std::wstring& value);

// A path given to the build (a host path) as this program sees it: under Wine
// "/x/y" is "Z:\x\y".
std::filesystem::path hostPath(const std::string& path);

// The program and its arguments as the UTF-8 strings that a POSIX argv points
// into (POSIX builds only; the caller keeps them alive while argv is used).
std::vector<std::string> posixCommandStrings(const std::filesystem::path& program,
                                             const std::vector<std::wstring>& arguments);

// A started child process. Standard error is captured where the platform
// allows it (POSIX); on Windows it stays empty. Standard output goes to the
// file `standardOutput` (created or emptied) when one is given, on both.
class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::wstring>& arguments,
                 const std::filesystem::path& standardOutput = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const;
    // The exit code, or nothing if the process is still running after the timeout.
    std::optional<int> wait(std::uint32_t timeoutMs);
    // Ends the process at once, the way a crash would.
    void kill();
    // Captured standard error (after wait()).
    const std::string& standardError() const { return stderr_; }

  private:
    struct Native;
    Native* native_;
    std::string stderr_;
    std::optional<int> exitCode_;
};

// Runs a program to its end (at most ten minutes: a bound for a hang, not a
// measure of speed; a loaded machine can make one run take minutes).
struct RunResult {
    int exitCode = -1;
    std::string standardError;
    double seconds = 0;
};
RunResult runProgram(const std::filesystem::path& program,
                     const std::vector<std::wstring>& arguments,
                     const std::filesystem::path& standardOutput = {});

// The regular files below `root`, by '/'-separated relative path, with their
// contents. Lists through the system's own calls (Windows: FindFirstFileW),
// so that a tree deeper than MAX_PATH can be read when `root` is in the
// extended-length form, which the standard library's Windows listing cannot
// take. Throws std::runtime_error when a directory cannot be listed.
std::map<std::string, std::string> filesBelow(const std::filesystem::path& root);

// True when both paths name the same file or directory (compared by the
// system's file identity, so a short form and an extended-length form of one
// directory are the same).
bool sameFile(const std::filesystem::path& first, const std::filesystem::path& second);

// Removes `root` and everything below it, through the same calls as
// filesBelow (so beyond MAX_PATH too); nothing when it does not exist.
void removeTree(const std::filesystem::path& root);

// Sets the process's time zone to a POSIX TZ value ("" restores the system's).
// Returns false where that is impossible (Windows).
bool setProcessTimeZone(const std::string& zone);

// Creates a directory link (symbolic link; on Windows CreateSymbolicLinkW).
// Returns false with the reason where that is impossible.
bool createDirectoryLink(const std::filesystem::path& target, const std::filesystem::path& link,
                         std::string& reason);

// True when this Windows program runs under Wine.
bool runningUnderWine();

// True when the desktop shell can be handed `path` as a program or working
// directory: on Windows when it, or the short form its volume keeps of it, is
// shorter than MAX_PATH; always on POSIX, where no such limit applies.
bool shellCanBeGiven(const std::filesystem::path& path);

// The identifier of the process that started this one where the system
// derives process creation times from the wall clock as it is now (POSIX:
// getppid()); 0 where the kernel stamps them at creation (Windows).
std::uint32_t clockDerivedParentProcessId();

// Whether the platform captures a child's standard error.
bool capturesStandardError();

}  // namespace kestrovan::updater::testing
