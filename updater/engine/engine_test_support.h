// The engine's own test helpers: links, unprivileged accounts. Scratch
// directories and whole files come from the updater's test support.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "updater/engine/file_system.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater {

// The tests' one real file system, made once: what a test acts through when it
// injects no other (the updater makes its own for each run).
FileSystem& realFileSystem();

}  // namespace kestrovan::updater

namespace kestrovan::updater::testing {

// Creates a symbolic link at `link` pointing to `target` (a directory link when
// `directory`). Windows: CreateSymbolicLinkW, unprivileged where allowed;
// POSIX: symlink. Returns the error when the platform refuses.
std::error_code createSymbolicLink(const std::filesystem::path& target,
                                   const std::filesystem::path& link, bool directory);

// Creates a hard link at `link` to the existing file `target` (link /
// CreateHardLinkW). Returns the error when the platform refuses.
std::error_code createHardLink(const std::filesystem::path& target,
                               const std::filesystem::path& link);

// Runs `body` as an unprivileged local user, so that permission bits are
// enforced as they are for an installation's owner, and returns its result.
// POSIX: as root, in a child process that switches to the account
// "kestrovan-tester" (created with useradd when missing) after `prepare`
// has run as root with the account's uid and gid (to hand files over); as
// any other user, `body` runs in this process. Windows: `body` runs in this
// process (read-only attributes bind every account). Returns false with
// `reason` set when no unprivileged account can be had.
struct UnprivilegedAccount {
    unsigned uid = 0;
    unsigned gid = 0;
};
// Hands the tree at `root` (the root included, links not followed) to
// `account` (POSIX lchown; nothing on Windows).
void giveTree(const std::filesystem::path& root, const UnprivilegedAccount& account);
bool runUnprivileged(const std::function<void(const UnprivilegedAccount&)>& prepare,
                     const std::function<bool()>& body, bool& result, std::string& reason);

// True when paths use backslashes natively (the Windows build).
bool windowsPaths();

// The host's (Unix) name of `path`: under Wine by wine_get_unix_file_name;
// on POSIX the path itself. Empty where there is none (Windows itself).
std::string hostPathOf(const std::filesystem::path& path);

// Runs `script` with the host's /bin/sh and waits until it has touched
// `marker` (under Wine a Unix program is started and no handle can be waited
// on); on POSIX runs it with std::system. Returns whether it completed.
bool runHostShell(const std::string& script, const std::filesystem::path& marker);

// Swaps the directory `directory` for a symbolic link to `victim` at the
// host's level, as another account able to write beside it would: the real
// directory is renamed to "<directory>.real" and the link put at its name.
// Under Wine this is the only way to meet a link (Wine itself creates none,
// and a held directory cannot be renamed by name). Returns false with
// `reason` where it cannot be done (Windows itself).
bool swapForHostLink(const std::filesystem::path& directory, const std::filesystem::path& victim,
                     std::string& reason);
// Undoes swapForHostLink: the link removed, the real directory renamed back.
void restoreSwapped(const std::filesystem::path& directory);

}  // namespace kestrovan::updater::testing
