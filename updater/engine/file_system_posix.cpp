// The real file system on POSIX (Linux): rooted directories for every open
// and every change (see rooted_directory_posix.cpp for the mappings from the
// Windows semantics), the standard library for the queries.
//
// Share modes do not exist. A release file opened ReadLocked cannot be kept
// safe from writers; LockedReleaseFile::copyTo hashes what it copies instead
// and refuses bytes whose digest is not the authenticated one. Link counts are
// st_nlink; Windows error codes are errno values.
#include <cerrno>

#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {
namespace {

// Every mutating operation and every open goes through rooted directories
// (rooted_directory_posix.cpp); the queries that follow links by contract stay
// with the standard library.
class PosixFileSystem final : public RootedFileSystem {};

}  // namespace

std::unique_ptr<FileSystem> makeRealFileSystem() {
    return std::make_unique<PosixFileSystem>();
}

bool isNotFoundError(const std::error_code& ec) noexcept {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

bool isDirectoryNotEmptyError(const std::error_code& ec) noexcept {
    return ec == std::errc::directory_not_empty || ec == std::errc::file_exists;
}

std::error_code diskFullError() noexcept {
    return {ENOSPC, std::generic_category()};
}
std::error_code accessDeniedError() noexcept {
    return {EACCES, std::generic_category()};
}
// The nearest errno to a sharing violation: the file is in use.
std::error_code sharingViolationError() noexcept {
    return {EBUSY, std::generic_category()};
}
std::error_code writeFaultError() noexcept {
    return {EIO, std::generic_category()};
}
std::error_code deviceNotReadyError() noexcept {
    return {EIO, std::generic_category()};
}
std::error_code sizeChangedError(bool longer) noexcept {
    return {longer ? EFBIG : ENODATA, std::generic_category()};
}

}  // namespace kestrovan::updater
