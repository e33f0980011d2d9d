// The updater acts only on directories that no account other than its own and
// the system's administrators can write or replace (the rule is stated in
// engine/rooted_directory.h). Before anything is locked or touched, the
// directories of a validated request are walked, each element checked on the
// handle the walk holds.
#pragma once

#include <string>

#include "updater/request.h"

namespace kestrovan::updater {

// For a request that passed validateUpdateRequest (canonical paths): walks the
// installation state directory (its parents as directories walked through),
// the updates directory, the workspace and its transaction directory, every
// directory from the state directory down to the release source, the target
// (or, while it does not exist, its nearest existing ancestor) and the
// directory of an absolute restart program outside the target. Returns empty
// when all meet the rule, else "<path>: <reason>", e.g.
// "/srv/app: writable by another account". Elements that do not exist end
// their walk without a message: what the run creates there is checked again
// as it is created.
std::wstring untrustedRequestDirectory(const UpdateRequest& request);

// The program the run restarts: a relative `restart` joined to the target; an
// absolute one with its directory resolved to its real place (links
// followed, as validation resolves the request's other paths) and its own
// name kept. Expects a validated request.
std::wstring restartProgramPath(const UpdateRequest& request);

// Checks the program the run will start: its directory by a walk as above and
// the file itself on a handle opened without following a link (a regular file
// that no other account can write). Returns empty when it may be started,
// else "<path>: <reason>".
std::wstring untrustedProgram(const std::wstring& program);

}  // namespace kestrovan::updater
