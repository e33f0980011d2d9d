// Checks that the paths of an update request follow the update state layout:
//
//   X/<installKey>/                          installation state directory
//   X/<installKey>/installed-manifest.json   installed manifest marker
//   X/<installKey>/updates/<updateId>/       workspace (pending.json, completed.json)
//   X/<installKey>/s/<first 32 of updateId>  stages directory holding the source
//
// and that the installation target lies elsewhere.
#pragma once

#include <string>

#include "updater/request.h"

namespace kestrovan::updater {

// Canonicalises source, target, workspace and the three markers in place (as
// far as the check gets) and checks the layout. Where names are Windows names
// every element of those six paths and of `restart` is first held to the
// name rule (windows_names.h), before anything is opened. Returns an empty
// string when the request is acceptable, otherwise the first failure's
// message. Never throws; touches nothing on disk.
std::wstring validateUpdateRequest(UpdateRequest& request);

// Absolute, not ending in a separator, and not a root.
bool isSafeDirectory(const std::wstring& path);

// Lexically normal forms equal (separators unified), compared as the file
// system compares names: after lower-casing where it ignores letter case
// (Windows), exactly where it does not (POSIX, where a backslash is an
// ordinary character, not a separator).
bool equalPathsIgnoringCase(const std::wstring& a, const std::wstring& b);

// True when `path` equals `base` or lies below it, element by element.
bool isWithinDirectory(const std::wstring& path, const std::wstring& base);

}  // namespace kestrovan::updater
