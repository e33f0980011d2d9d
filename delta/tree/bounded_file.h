// Bounded reading and hashing of release files, and the per-entry check that
// guards them. Every failure throws std::runtime_error with a fixed message
// followed by the full on-disk path as narrow text; nothing partial is
// returned. Files are opened for the duration of one call only, sharing read
// and write access with other processes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "delta/tree/file_system.h"
#include "delta/tree/held_walk.h"
#include "delta/tree/sha256.h"

namespace kestrovan::delta {

// Refuses anything but an ordinary directory (`expect_directory`) or an
// ordinary file with exactly one hard link. Links of every kind are refused,
// whatever they point to, at `path` and above it: the entry is reached as
// every input is (reached_parent), checked in its held directory, and a
// file's link count is read from a handle opened relative to it. Messages,
// in the order of the checks (reached_parent's first):
// "Could not inspect path: ", "Reparse point or symbolic link rejected: ",
// "Non-ordinary release entry rejected: ", "Hard-linked release file rejected: ".
void check_release_entry(const std::filesystem::path& path, bool expect_directory);

// The same checks made on the entry `name` (one element) of the held
// directory `parent`, never on a name resolved from the top: its type and
// reparse attribute as the parent reports them, links not followed. `path`
// names it in messages. A file's hard-link count is for the caller to check
// on the handle it then opens relative to `parent`.
void check_release_entry(const tree_fs::TreeDir& parent, const std::filesystem::path& name,
                         const std::filesystem::path& path, bool expect_directory);

// The directory of the input at `path`, reached from the volume's root and
// held (tree_fs::HeldParent). Throws, when the walk stopped above the input:
// "Reparse point or symbolic link rejected: " + that element's absolute path
// when it is a link, else "Could not inspect path: " + `path`.
const tree_fs::TreeDir& reached_parent(const tree_fs::HeldParent& parent,
                                       const std::filesystem::path& path);

// reached_parent for the release file at `path`, whose entry is then checked
// in the held directory as check_release_entry checks a file (a name after a
// trailing separator is no file: "Non-ordinary release entry rejected: ").
const tree_fs::TreeDir& checked_file_parent(const tree_fs::HeldParent& parent,
                                            const std::filesystem::path& path);

// SHA-256 of the whole file, read in 64 KiB chunks. Refuses a file longer than
// `max_bytes` ("File exceeds configured size limit: ") after reading at most
// `max_bytes` plus one chunk. Stores the number of bytes hashed in
// `*byte_count` when given. Other messages: those of check_release_entry (first),
// "Could not open file for hashing: ", "Could not read file for hashing: ",
// and the SHA-256 messages.
Sha256Digest hash_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                               std::uint64_t* byte_count = nullptr);

// The whole content of the file. Refuses a file whose size exceeds `max_bytes`
// ("File cannot be read within configured limits: "), one that shrinks while
// read ("Could not read file: ") and one that grows while read ("File changed
// while it was being read: "). A change that keeps the length is not detected
// here; callers compare digests.
std::vector<std::uint8_t> read_file_bounded(const std::filesystem::path& path,
                                            std::uint64_t max_bytes);

namespace tree_fs {
class InputFile;
class TreeDir;
}  // namespace tree_fs

// hash_file_bounded on a file already open; `path` names it in messages and
// is asked for only when one is made.
Sha256Digest hash_open_file(tree_fs::InputFile& file,
                            const std::function<std::filesystem::path()>& path,
                            std::uint64_t max_bytes, std::uint64_t* byte_count);

// Reads files of one tree through its root directory held open by the
// caller: each release path is walked from that root, component by
// component, never through a link, and the file is checked on what was
// opened (an ordinary file with one link, of the expected length) before it
// is read. Directories stay open from one file to the next as HeldWalk
// keeps them: at most 21 of the tree are open at once.
struct ReleaseFile;

// "Could not inspect path: " + the on-disk path, raised by TreeFileReader
// when nothing it may read is at a release path: callers that hold a list
// of paths against a tree tell a missing file from a refused one by it.
class UnreachableReleaseEntry : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class TreeFileReader {
  public:
    // `root` must outlive the reader; `root_path` is only for messages.
    TreeFileReader(const tree_fs::TreeDir& root, std::filesystem::path root_path);
    TreeFileReader(const TreeFileReader&) = delete;
    TreeFileReader& operator=(const TreeFileReader&) = delete;
    ~TreeFileReader();

    // The content of the file at `release_path`, as read_file_bounded reads
    // it and with its messages (followed by the on-disk path).
    std::vector<std::uint8_t> read(const std::string& release_path, std::uint64_t max_bytes);
    // The content of the scanned file `file`, read only when what is opened
    // at its path is still the file the scan hashed: its length and identity
    // are checked on the descriptor that is then read. Throws "File was
    // replaced or changed after the tree scan: " + the on-disk path when not.
    std::vector<std::uint8_t> read(const ReleaseFile& file, std::uint64_t max_bytes);

    // The file at `release_path`, reached and checked as read() does it,
    // open for reading; `info` receives what the opened file reported.
    // Throws UnreachableReleaseEntry when a directory on the way or the
    // entry itself cannot be reached or queried (it is missing, or a
    // directory on the way is not an ordinary one).
    tree_fs::InputFile open_file(const std::string& release_path, std::uint64_t max_bytes,
                                 tree_fs::OpenedFileInfo& info);

  private:
    std::vector<std::uint8_t> read(const std::string& release_path, std::uint64_t max_bytes,
                                   const ReleaseFile* scanned);
    tree_fs::InputFile open_file(const std::string& release_path, std::uint64_t max_bytes,
                                 const ReleaseFile* scanned, tree_fs::OpenedFileInfo& info);
    const tree_fs::TreeDir& root_;
    std::filesystem::path root_path_;
    HeldWalk<tree_fs::TreeDir> held_;
};

namespace testing {
// Called by read_file_bounded after it has read the file's expected length
// and before it looks for more, with the file still open. Lets a test change
// the file at the one moment a real concurrent writer would be caught.
// Pass an empty function to remove it. Not for production use.
void set_read_file_hook(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace kestrovan::delta
