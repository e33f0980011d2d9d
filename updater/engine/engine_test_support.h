// The engine's own test helpers: links, unprivileged accounts. Scratch
// directories and whole files come from the updater's test support.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "updater/testing/test_support.h"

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

}  // namespace kestrovan::updater::testing
