// A release tree read from disk: its files with sizes and SHA-256, its
// directories, and one canonical digest of its content that does not depend
// on the disk it lies on. Also the two location checks run before output is
// written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "delta/tree/file_system.h"
#include "delta/tree/release_limits.h"
#include "delta/tree/release_path.h"
#include "delta/tree/sha256.h"

namespace kestrovan::delta {

// Kept compact, its name and a share of its directory's spelling: a file is
// reached on disk again only through the tree's held root and its release
// path, and is read again only while it is still the file that was hashed
// (`identity`).
struct ReleaseFile {
    ReleasePath path;        // release-relative UTF-8 path, '/'-separated
    std::uint64_t size = 0;  // bytes, as counted while hashing
    Sha256Digest sha256{};
    tree_fs::FileIdentity identity{};  // of the descriptor hashed; zero when not scanned
};

struct ReleaseTree {
    std::vector<ReleaseFile> files;     // ascending unsigned byte order of `path`
    std::set<std::string> directories;  // every directory below the root, same order
    std::uint64_t total_bytes = 0;      // sum of files[i].size
    Sha256Digest digest{};              // compute_tree_digest(files)
};

// The root directory of a release tree at `path`, reached from the volume's
// root element by element without following a link (tree_fs::HeldParent),
// its last element checked in the held parent as check_release_entry checks
// it and opened relative to it, never through a link: what is held is the
// directory the names led to when each was passed, whatever they lead to
// later. Throws the messages of reached_parent and check_release_entry, then
// "Could not enumerate release tree: " + `path` when it cannot be opened.
tree_fs::TreeDir open_release_root(const std::filesystem::path& path);

// Scans the directory `root` against `limits`. Refuses, with std::runtime_error
// and the fixed message of the first fault in enumeration order: a root that is
// not an ordinary directory, links of any kind (nothing below a linked directory
// is enumerated), hard-linked files, unsafe paths, names that differ only in
// case, directories holding no file, and trees beyond the limits.
ReleaseTree scan_release_tree(const std::filesystem::path& root, const ReleaseLimits& limits);

// The same scan of a root the caller holds open (opened by
// open_release_root; `root_path` only names it in messages): every directory and file is reached
// from it element by element, never through a link, and a file is hashed through the descriptor its
// checks were made on. At most a small fixed number of directories are open at once, whatever the
// tree's depth.
ReleaseTree scan_release_tree(const tree_fs::TreeDir& root, const std::filesystem::path& root_path,
                              const ReleaseLimits& limits);

// SHA-256 of the canonical serialization of `files`, hashed in the order given
// (the caller keeps them in ascending path order). Reads only path, size and
// sha256. Throws the SHA-256 messages only.
Sha256Digest compute_tree_digest(const std::vector<ReleaseFile>& files);

// The same digest fed one file at a time, for lists that are not held as
// ReleaseFile values; `file_count` files must follow, in path order.
class TreeDigestStream {
  public:
    explicit TreeDigestStream(std::uint64_t file_count);
    void add(const ReleasePath& path, std::uint64_t size, const Sha256Digest& sha256);
    Sha256Digest finish() { return stream_.finish(); }

  private:
    Sha256Stream stream_;
};

// True when `a` and `b` name the same location or one lies inside the other,
// after resolving links of the existing part of each path and ignoring ASCII
// letter case. Throws std::filesystem::filesystem_error ("absolute") only when
// not even an absolute form of a path can be made.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// Throws std::runtime_error("Path must not contain '.' or '..' elements: " +
// path) when one of them is in `path`. The location checks resolve such an
// element through the links before it, as the system does, where a lexical
// fold would take it back over them: both must see one path.
void check_plain_path(const std::filesystem::path& path);

// Checks the directory that will receive output and every ancestor of it that
// exists: each must be an ordinary directory, not a link. Missing parts are
// passed over. Throws std::runtime_error: "Could not resolve output parent path",
// "Could not inspect path: ", "Reparse point or symbolic link rejected: ",
// "Non-ordinary release entry rejected: " (the last three with the path).
void check_output_ancestors(const std::filesystem::path& dir);

// Runs the hook below, if one is set: apply and generate call it once the
// output's parent is held, just before the output is created in it.
void before_output_is_created();

namespace testing {
// Lets a test swap directories for links at the moment the output is about
// to be created. Pass an empty function to remove it. Not for production use.
void set_before_output_hook(std::function<void()> hook);
}  // namespace testing

}  // namespace kestrovan::delta
