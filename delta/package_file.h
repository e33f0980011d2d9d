// The bytes of one delta package, read through a single source: either one
// handle opened once on the file, or bytes held in memory. Everything the
// package reader hashes, parses and decodes comes from the same source, so a
// file renamed, replaced or (on Windows) rewritten meanwhile cannot slip other
// bytes in between the check and the use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "delta/tree/file_system.h"

namespace kestrovan::delta {

class PackageSource {
  public:
    virtual ~PackageSource() = default;
    // The length fixed when the source was opened.
    virtual std::uint64_t size() const = 0;
    // Reads up to `size` bytes at `offset`; fewer only at the end of the data.
    // Throws std::runtime_error("Could not read delta package") on a read error.
    virtual std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) = 0;
};

// Bytes already in memory (tests, fuzzing). Holds a copy.
class MemoryPackageSource final : public PackageSource {
  public:
    explicit MemoryPackageSource(std::string bytes) : bytes_(std::move(bytes)) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read_at(std::uint64_t offset, void* buffer, std::size_t size) override;

  private:
    std::string bytes_;
};

// Opens the package file once for reading: its directory reached from the
// volume's root element by element and held (tree_fs::HeldParent), the entry
// checked there as check_release_entry checks it, then opened relative to
// that directory, never through a link, and accepted only as an ordinary
// file with one name. On Windows the handle shares read access only, so no
// other process can write, rename or delete the file while it is open; POSIX
// has no mandatory share modes, and the reader's digest of exactly the bytes
// it parses stands in for them. Throws std::runtime_error with the messages
// of reached_parent and check_release_entry, "Could not open delta package",
// "Hard-linked release file rejected: " + `path`, or "Could not inspect
// delta package" when the opened entry is not one ordinary file.
std::unique_ptr<PackageSource> open_package_file(const std::filesystem::path& path);

// The platform's half of it: the entry `name` (one element) of the held
// directory `parent` opened relative to it without following a link and
// without blocking (a FIFO), checked on the handle to be an ordinary file on
// disk; its hard-link count goes to `links`. Throws "Could not open delta
// package" or "Could not inspect delta package".
std::unique_ptr<PackageSource> open_package_file(const tree_fs::TreeDir& parent,
                                                 const std::filesystem::path& name,
                                                 std::uint64_t& links);

// True where open_package_file keeps every other writer, renamer and deleter
// out while the source lives (Windows); false where the platform has no such
// share modes (POSIX).
bool package_file_excludes_writers();

// A new package file, created exclusively and then written and read back
// through that one handle only: no name is opened again, so nothing planted
// at the name after the creation receives a byte. Reads see what was written.
class NewPackageFile : public PackageSource {
  public:
    // Empty when anything already exists at `name` (one component) in the
    // held directory `parent` (a link included, which is never followed) or
    // the file cannot be created. The file is created relative to `parent`,
    // which the object holds from then on.
    static std::unique_ptr<NewPackageFile> create(tree_fs::TreeDir parent,
                                                  const std::filesystem::path& name);
    // The same in the parent of `path`, reached from the volume's root by
    // tree_fs::open_directory_from_root.
    static std::unique_ptr<NewPackageFile> create(const std::filesystem::path& path);
    // Writes all of `size` bytes at `offset`; false on failure.
    virtual bool write_at(std::uint64_t offset, const void* data, std::size_t size) = 0;
    // Closes the handle and reports whether the last writes succeeded; no
    // further use afterwards.
    virtual bool close() = 0;
    // Removes the file this object created, and nothing else: on POSIX the
    // entry is unlinked relative to the parent directory held open since the
    // creation, and only while that name still leads to the created file;
    // on Windows it is deleted through its own handle (or, once that is
    // closed, through one opened relative to the held parent and checked to
    // be the same file). Closes the file.
    virtual void remove() = 0;
};

}  // namespace kestrovan::delta
