// Where the POSIX stand-in for the installation mutex keeps its lock files.
//
// A lock file must lie where no other local user can create, replace or hold
// it: otherwise a user who creates the directory first makes every later
// updater refuse to run. The candidates, in order, are checked for owner and
// mode and opened without following links; one that fails the checks (a
// directory another user squatted, a planted link) is skipped, never trusted,
// so that a squatter can at most push the lock to the next candidate.
#pragma once

#include <string>
#include <vector>

namespace kestrovan::updater {

// The base directories that may hold the private lock directory, for the
// effective user: root uses /run (root-owned, writable only by root); any
// other user uses the runtime directory /run/user/<uid>, then the home
// directory from the password database, then /tmp.
std::vector<std::string> lockDirectoryBases();

// Opens (creating it when missing) `fileName` in the private directory
// "kestrovan-<euid>" of the first base that passes the checks: the base is a
// real directory owned by root or the user, and writable by others only if
// sticky; the private directory is a real directory owned by the user with
// mode 0700 (created so); the lock file is a regular file owned by the user,
// opened O_NOFOLLOW. Returns the descriptor, or -1 when no base passes.
int openLockFile(const std::vector<std::string>& bases, const std::string& fileName);

}  // namespace kestrovan::updater
