/*
 * Opens, checks, reads and hashes release files. A full path goes through open_release_file, which
 * walks from the volume's root each time; a release path goes through TreeFileReader, which walks
 * from a held root and keeps directories open between files. Both look at the entry before opening
 * it and check type and link count again on the opened file, because the name may come to mean
 * something else in between. Whole reads end in read_open_file and hashing in hash_open_file,
 * which build the path only when a message or the test hook needs it.
 */
#include "delta/tree/bounded_file.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "delta/tree/file_system.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

constexpr std::size_t kChunkBytes = 65536;

// A local static is constructed on first use, so the hook does not depend on the initialization
// order of other files. It is shared by the whole process and has no lock.
std::function<void(const std::filesystem::path&)>& read_file_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

[[noreturn]] void fail(const char* message, const std::filesystem::path& path) {
    throw std::runtime_error(std::string(message) + tree_fs::display_text(path));
}

// Reads exactly `size` bytes unless the file ends or fails first.
bool read_exact(tree_fs::InputFile& file, std::uint8_t* buffer, std::size_t size) {
    // A read may deliver less than was asked, so the loop continues with the rest. End of file and
    // a read error both give false, and the caller reports them alike.
    while (size > 0) {
        std::optional<std::size_t> got = file.read(buffer, size);
        if (!got || *got == 0) {
            return false;
        }
        buffer += *got;
        size -= *got;
    }
    return true;
}

// The whole of an open file expected to hold `size` bytes; `path` names it
// in messages and is made only for one.
std::vector<std::uint8_t> read_open_file(tree_fs::InputFile& file,
                                         const std::function<std::filesystem::path()>& path,
                                         std::uint64_t size) {
    // The callers have already compared the size with their limit and with the range of size_t, so
    // the cast loses nothing and the allocation is bounded.
    std::vector<std::uint8_t> content(static_cast<std::size_t>(size));
    if (!content.empty() && !read_exact(file, content.data(), content.size())) {
        fail("Could not read file: ", path());
    }
    if (read_file_hook()) {
        read_file_hook()(path());
    }
    // One more byte is requested to notice growth. If 10 bytes were expected and the file now has
    // 12, this read returns 1 and the content is refused; had it shrunk to 8, read_exact would
    // have failed above. An empty file skips the first read but is still probed here.
    std::uint8_t extra = 0;
    std::optional<std::size_t> more = file.read(&extra, 1);
    if (!more) {
        fail("Could not read file: ", path());
    }
    if (*more != 0) {
        fail("File changed while it was being read: ", path());
    }
    return content;
}

}  // namespace

void check_release_entry(const tree_fs::TreeDir& parent, const std::filesystem::path& name,
                         const std::filesystem::path& path, bool expect_directory) {
    const std::optional<tree_fs::EntryType> type = parent.entry_type(name);
    if (!type) {
        fail("Could not inspect path: ", path);
    }
    // The attribute is tested apart from the type and before the test for an ordinary entry, so a
    // reparse point is refused as a link whatever type it reports.
    if (parent.is_reparse_point(name) || *type == tree_fs::EntryType::symlink) {
        fail("Reparse point or symbolic link rejected: ", path);
    }
    if (*type != (expect_directory ? tree_fs::EntryType::directory : tree_fs::EntryType::regular)) {
        fail("Non-ordinary release entry rejected: ", path);
    }
}

const tree_fs::TreeDir& reached_parent(const tree_fs::HeldParent& parent,
                                       const std::filesystem::path& path) {
    // Tested before the directory, so that a link on the way is reported under its own path and
    // not as an input that could not be inspected. The returned reference is to be used only while
    // `parent` lives.
    if (!parent.link.empty()) {
        fail("Reparse point or symbolic link rejected: ", parent.link);
    }
    if (!parent.dir) {
        fail("Could not inspect path: ", path);
    }
    return *parent.dir;
}

const tree_fs::TreeDir& checked_file_parent(const tree_fs::HeldParent& parent,
                                            const std::filesystem::path& path) {
    const tree_fs::TreeDir& dir = reached_parent(parent, path);
    // Must come before the entry check, which needs a name to look up in the directory.
    if (parent.name.empty()) {
        fail("Non-ordinary release entry rejected: ", path);
    }
    check_release_entry(dir, parent.name, path, /*expect_directory=*/false);
    return dir;
}

namespace {

// The release file at `path`, reached as every input is: its directory by
// the walk from the volume's root, the entry checked there and opened
// relative to it, then checked on the handle. `open_failure` is the message
// when the checked entry cannot be opened.
tree_fs::InputFile open_release_file(const std::filesystem::path& path,
                                     tree_fs::OpenedFileInfo& info, const char* open_failure) {
    const tree_fs::HeldParent parent(path);
    const tree_fs::TreeDir& dir = checked_file_parent(parent, path);
    std::optional<tree_fs::InputFile> file = dir.open_file(parent.name, info);
    if (!file) {
        fail(open_failure, path);
    }
    // The earlier check was made on the name, which may have been given to another entry since.
    // These two tests apply to what was actually opened, and the link count is available only from
    // there.
    if (info.type != tree_fs::EntryType::regular) {
        fail("Non-ordinary release entry rejected: ", path);
    }
    if (info.links != 1) {
        fail("Hard-linked release file rejected: ", path);
    }
    return std::move(*file);
}

}  // namespace

void check_release_entry(const std::filesystem::path& path, bool expect_directory) {
    if (!expect_directory) {
        // A file has to be opened even for a mere check, since its link count comes from the
        // handle. The handle is dropped again at once.
        tree_fs::OpenedFileInfo info;
        open_release_file(path, info, "Could not inspect path: ");
        return;
    }
    const tree_fs::HeldParent parent(path);
    const tree_fs::TreeDir& dir = reached_parent(parent, path);
    // After a trailing separator the walk has reached the directory itself.
    if (!parent.name.empty()) {
        check_release_entry(dir, parent.name, path, /*expect_directory=*/true);
    }
}

Sha256Digest hash_file_bounded(const std::filesystem::path& path, std::uint64_t max_bytes,
                               std::uint64_t* byte_count) {
    tree_fs::OpenedFileInfo info;
    tree_fs::InputFile file = open_release_file(path, info, "Could not open file for hashing: ");
    // The lambda refers to the caller's path, which is sound because hash_open_file uses it only
    // during the call.
    return hash_open_file(
        file, [&] { return path; }, max_bytes, byte_count);
}

Sha256Digest hash_open_file(tree_fs::InputFile& file,
                            const std::function<std::filesystem::path()>& path,
                            std::uint64_t max_bytes, std::uint64_t* byte_count) {
    Sha256Stream stream;
    // Written by every read before it is hashed, so not zeroed first: a tree
    // of small files would otherwise clear 64 KiB for each byte it hashes.
    const std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kChunkBytes]);
    std::uint64_t total = 0;
    for (;;) {
        std::optional<std::size_t> got = file.read(chunk.get(), kChunkBytes);
        if (!got) {
            fail("Could not read file for hashing: ", path());
        }
        if (*got == 0) {
            break;
        }
        // Refuse before the chunk is hashed, so no more than the bound plus
        // one chunk is ever read.
        if (*got > std::numeric_limits<std::uint64_t>::max() - total || total + *got > max_bytes) {
            fail("File exceeds configured size limit: ", path());
        }
        // Reached only when the new total is within the bound. With max_bytes at 100000 a first
        // chunk of 65536 is added, while a second full one would make 131072 and is refused before
        // it is hashed. A file of exactly max_bytes passes. The subtraction in the test above
        // keeps a sum that wraps around from looking small.
        total += *got;
        stream.update(chunk.get(), *got);
    }
    if (byte_count != nullptr) {
        *byte_count = total;
    }
    return stream.finish();
}

std::vector<std::uint8_t> read_file_bounded(const std::filesystem::path& path,
                                            std::uint64_t max_bytes) {
    tree_fs::OpenedFileInfo info;
    tree_fs::InputFile file = open_release_file(path, info, "Could not read file: ");
    // The size comes from the opened file and is tested before any buffer is allocated. The size_t
    // test matters where that type is narrower than 64 bits.
    if (info.size > max_bytes || info.size > std::numeric_limits<std::size_t>::max()) {
        fail("File cannot be read within configured limits: ", path);
    }
    return read_open_file(
        file, [&] { return path; }, info.size);
}

TreeFileReader::TreeFileReader(const tree_fs::TreeDir& root, std::filesystem::path root_path)
    : root_(root), root_path_(std::move(root_path)) {}
TreeFileReader::~TreeFileReader() = default;

std::vector<std::uint8_t> TreeFileReader::read(const std::string& release_path,
                                               std::uint64_t max_bytes) {
    return read(release_path, max_bytes, nullptr);
}

std::vector<std::uint8_t> TreeFileReader::read(const ReleaseFile& file, std::uint64_t max_bytes) {
    return read(file.path.str(), max_bytes, &file);
}

std::vector<std::uint8_t> TreeFileReader::read(const std::string& release_path,
                                               std::uint64_t max_bytes,
                                               const ReleaseFile* scanned) {
    tree_fs::OpenedFileInfo info;
    // open_file fills `info`, and the length it reports there decides how much is read, so the
    // order of these two steps is fixed.
    tree_fs::InputFile file = open_file(release_path, max_bytes, scanned, info);
    return read_open_file(
        file, [&] { return root_path_ / std::filesystem::path(release_path); }, info.size);
}

tree_fs::InputFile TreeFileReader::open_file(const std::string& release_path,
                                             std::uint64_t max_bytes,
                                             tree_fs::OpenedFileInfo& info) {
    return open_file(release_path, max_bytes, nullptr, info);
}

tree_fs::InputFile TreeFileReader::open_file(const std::string& release_path,
                                             std::uint64_t max_bytes, const ReleaseFile* scanned,
                                             tree_fs::OpenedFileInfo& info) {
    // The on-disk path, for messages only: parsed into a path object, a deep
    // path would cost its depth in allocations on every read.
    const auto path = [&] { return root_path_ / std::filesystem::path(release_path); };
    // "a/b/c.txt" splits into the prefix "a/b" and the name "c.txt". A file at the root has no
    // slash, so its prefix is empty and the whole path is the name.
    const std::size_t slash = release_path.rfind('/');
    const std::string prefix =
        slash == std::string::npos ? std::string() : release_path.substr(0, slash);
    const std::string name = release_path.substr(slash == std::string::npos ? 0 : slash + 1);
    // The callback opens one component relative to the directory before it. held_ carries
    // directories over from earlier calls, so files read in directory order share most of the
    // walk.
    const tree_fs::TreeDir* const found =
        held_.reach(root_, prefix, [](const tree_fs::TreeDir& from, std::string_view component) {
            return from.open_child(std::filesystem::path(component));
        });
    if (found == nullptr) {
        throw UnreachableReleaseEntry("Could not inspect path: " + tree_fs::display_text(path()));
    }
    const tree_fs::TreeDir& dir = *found;
    const std::filesystem::path leaf(name);
    const std::optional<tree_fs::EntryType> type = dir.entry_type(leaf);
    if (!type) {
        throw UnreachableReleaseEntry("Could not inspect path: " + tree_fs::display_text(path()));
    }
    // Raised as a plain runtime_error, unlike the two failures above, so a caller that catches
    // UnreachableReleaseEntry does not mistake a refused link for a missing file.
    if (dir.is_reparse_point(leaf) || *type == tree_fs::EntryType::symlink) {
        fail("Reparse point or symbolic link rejected: ", path());
    }
    std::optional<tree_fs::InputFile> opened = dir.open_file(leaf, info);
    if (!opened) {
        fail("Could not read file: ", path());
    }
    // A directory is not refused by the name check above, as check_release_entry would do; it
    // fails either at the open or here.
    if (info.type != tree_fs::EntryType::regular) {
        fail("Non-ordinary release entry rejected: ", path());
    }
    if (info.links != 1) {
        fail("Hard-linked release file rejected: ", path());
    }
    // Tested here and not in read(), so callers of the public open_file get the same bound.
    if (info.size > max_bytes || info.size > std::numeric_limits<std::size_t>::max()) {
        fail("File cannot be read within configured limits: ", path());
    }
    // Applies only when the caller passed a scanned file. Comparing the identity as well as the
    // size catches another file of equal length put in its place. A rewrite in place that keeps
    // the length can pass, so the content still has to be compared by digest.
    if (scanned != nullptr && (info.size != scanned->size || info.identity != scanned->identity)) {
        fail("File was replaced or changed after the tree scan: ", path());
    }
    return std::move(*opened);
}

namespace testing {
// The hook stays set until it is replaced. It also runs for reads through TreeFileReader, which
// share read_open_file, but not for hashing.
void set_read_file_hook(std::function<void(const std::filesystem::path&)> hook) {
    read_file_hook() = std::move(hook);
}
}  // namespace testing

}  // namespace kestrovan::delta
