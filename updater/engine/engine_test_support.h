// Small helpers for the engine's tests: scratch directories and whole files.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kestrovan::updater::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object is destroyed.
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

// Creates the parent directories and writes `content` as the whole file.
void writeFile(const std::filesystem::path& path, const std::string& content);
// The whole file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// Creates a symbolic link at `link` pointing to `target` (a directory link when
// `directory`). Windows: CreateSymbolicLinkW, unprivileged where allowed;
// POSIX: symlink. Returns the error when the platform refuses.
std::error_code createSymbolicLink(const std::filesystem::path& target,
                                   const std::filesystem::path& link, bool directory);

// True when paths use backslashes natively (the Windows build).
bool windowsPaths();

}  // namespace kestrovan::updater::testing
