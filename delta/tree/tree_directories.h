// The directory rule of a release tree, apart from the scan so that it can be
// held against directory sets that no real enumeration produces.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "delta/tree/release_tree.h"

namespace kestrovan::delta {

// Every directory that the file paths imply: each prefix ending before a '/'.
std::set<std::string> implied_directories(const std::vector<ReleaseFile>& files);

// Throws std::runtime_error unless `found` equals the directories implied by
// `files`. The message lists " extra=" + directory for every found directory
// that holds no file at any depth, then " missing=" + directory for every
// implied one not found, each in path order.
void check_directory_representation(const std::set<std::string>& found,
                                    const std::vector<ReleaseFile>& files);

}  // namespace kestrovan::delta
