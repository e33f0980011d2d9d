// The directory rule of a release tree, apart from the scan so that it can be
// held against directory sets that no real enumeration produces.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delta/tree/release_tree.h"

namespace kestrovan::delta {

// The length of the longest run of whole directories, each with its '/', that
// two directory parts begin with. In path order the files below one
// directory stand together, so the directories of a path beyond what it
// shares with its predecessor's are met there for the first time.
std::size_t shared_directory_length(std::string_view previous, std::string_view directory);

// Every directory that the file paths imply: each prefix ending before a '/'.
std::set<std::string> implied_directories(const std::vector<ReleaseFile>& files);

// Throws std::runtime_error unless `found` equals the directories implied by
// `files`. The message lists " extra=" + directory for every found directory
// that holds no file at any depth, then " missing=" + directory for every
// implied one not found, each in path order.
void check_directory_representation(const std::set<std::string>& found,
                                    const std::vector<ReleaseFile>& files);

}  // namespace kestrovan::delta
