// Helpers for the release tree tests: a scratch directory and the links that
// only some platforms and file systems can make.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrovan::delta::testing {

// A fresh empty directory below the temporary directory, removed with all
// its content (links themselves, never their targets) when destroyed.
class ScratchDir {
  public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // `relative` in UTF-8 with '/' separators, joined in the platform's form.
    std::filesystem::path operator/(std::string_view relative) const;

  private:
    std::filesystem::path path_;
};

// Writes `content` to `path` (replacing it), creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
void append_file(const std::filesystem::path& path, std::string_view content);

// Each returns false, with the reason in `why`, when this platform or file
// system cannot make the link; the calling test then skips.
bool make_symlink(const std::filesystem::path& target, const std::filesystem::path& link,
                  bool to_directory, std::string& why);
bool make_junction(const std::filesystem::path& target, const std::filesystem::path& link,
                   std::string& why);
bool make_hard_link(const std::filesystem::path& existing, const std::filesystem::path& link,
                    std::string& why);

// The path in a form that the platform takes literally, without dropping a
// trailing dot or space from a name.
std::filesystem::path verbatim(const std::filesystem::path& path);

// Removes a link made above without touching what it points to.
void remove_link(const std::filesystem::path& link);

// True when the directory can hold two names that differ only in case.
bool names_are_case_sensitive(const std::filesystem::path& dir);

}  // namespace kestrovan::delta::testing
