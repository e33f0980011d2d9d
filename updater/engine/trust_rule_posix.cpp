// The trust rule on Linux: owner, mode and POSIX ACLs of a held descriptor.
//
// The ACLs are read as the kernel stores them, the extended attributes
// "system.posix_acl_access" and "system.posix_acl_default" (a little-endian
// header, version 2, then entries of tag, permissions and id: see
// linux/posix_acl_xattr.h), so no ACL library is needed. With an access ACL
// the group bits of the mode are only the mask: the group's own write is the
// owning group's entry, and a named user or group entry writes as far as the
// mask lets it.
#include "updater/engine/trust_rule_posix.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kestrovan::updater {
namespace {

// linux/posix_acl_xattr.h and linux/posix_acl.h.
constexpr const char* kAccessAclName = "system.posix_acl_access";
constexpr const char* kDefaultAclName = "system.posix_acl_default";
constexpr std::uint32_t kAclXattrVersion = 0x0002;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr std::size_t kAclHeaderSize = 4;
constexpr std::size_t kAclEntrySize = 8;

struct AclEntry {
    std::uint16_t tag = 0;
    std::uint16_t permissions = 0;
    std::uint32_t id = 0;
};

enum class AclState { Absent, Present, Unreadable };

std::uint32_t littleEndian(const unsigned char* bytes, std::size_t count) {
    std::uint32_t value = 0;
    for (std::size_t i = count; i > 0; --i)
        value = (value << 8) | bytes[i - 1];
    return value;
}

// fgetxattr, or for an O_PATH descriptor (which fgetxattr refuses with EBADF)
// getxattr through its /proc/self/fd link, which leads to the very file the
// descriptor holds, never to a name that could have changed.
ssize_t attributeOf(int fd, const char* name, void* buffer, std::size_t size) {
    ssize_t got = ::fgetxattr(fd, name, buffer, size);
    if (got < 0 && errno == EBADF) {
        const std::string held = "/proc/self/fd/" + std::to_string(fd);
        got = ::getxattr(held.c_str(), name, buffer, size);
    }
    return got;
}

// The ACL stored under `name`: Absent when there is none or the file system
// has no ACLs; Unreadable when it cannot be read or parsed.
AclState readAcl(int fd, const char* name, std::vector<AclEntry>& entries) {
    entries.clear();
    // A small ACL fits the stack buffer; a larger one (up to the 64 KiB an
    // extended attribute can hold) is read again into one that fits.
    std::array<unsigned char, 512> small{};
    std::vector<unsigned char> large;
    unsigned char* bytes = small.data();
    ssize_t got = attributeOf(fd, name, small.data(), small.size());
    if (got < 0 && errno == ERANGE) {
        large.resize(65536);
        bytes = large.data();
        got = attributeOf(fd, name, large.data(), large.size());
    }
    if (got < 0) {
        if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP)
            return AclState::Absent;
        return AclState::Unreadable;
    }
    const auto size = static_cast<std::size_t>(got);
    if (size < kAclHeaderSize || (size - kAclHeaderSize) % kAclEntrySize != 0 ||
        littleEndian(bytes, 4) != kAclXattrVersion) {
        return AclState::Unreadable;
    }
    for (std::size_t at = kAclHeaderSize; at < size; at += kAclEntrySize) {
        AclEntry entry;
        entry.tag = static_cast<std::uint16_t>(littleEndian(bytes + at, 2));
        entry.permissions = static_cast<std::uint16_t>(littleEndian(bytes + at + 2, 2));
        entry.id = littleEndian(bytes + at + 4, 4);
        entries.push_back(entry);
    }
    return AclState::Present;
}

// Who may write under the ACL `entries` of an object owned by `st`'s owner
// and group (for a default ACL: of every entry created in the directory).
TrustProblem trustOfAcl(const std::vector<AclEntry>& entries, const struct stat& st,
                        TrustProblem writable) {
    std::uint16_t mask = 07;
    for (const AclEntry& entry : entries) {
        if (entry.tag == kAclMask)
            mask = entry.permissions;
    }
    for (const AclEntry& entry : entries) {
        const bool writes = (entry.permissions & kAclWrite) != 0;
        switch (entry.tag) {
            case kAclUserObj:
            case kAclMask:
                break;
            case kAclUser:
                if (writes && (mask & kAclWrite) != 0 && entry.id != 0 && entry.id != ::geteuid())
                    return writable;
                break;
            case kAclGroupObj:
                if (writes && !isPrivateGroupOf(st.st_uid, st.st_gid))
                    return writable;
                break;
            case kAclGroup:
                if (writes && (mask & kAclWrite) != 0 && !isPrivateGroupOf(st.st_uid, entry.id))
                    return writable;
                break;
            case kAclOther:
                if (writes)
                    return writable;
                break;
            default:
                return TrustProblem::SecurityUnreadable;  // a tag this check does not read
        }
    }
    return TrustProblem::None;
}

}  // namespace

bool isPrivateGroupOf(uid_t owner, gid_t group) {
    std::vector<char> buffer(65536);
    struct passwd account {};
    struct passwd* foundAccount = nullptr;
    if (::getpwuid_r(owner, &account, buffer.data(), buffer.size(), &foundAccount) != 0 ||
        foundAccount == nullptr || account.pw_gid != group) {
        return false;
    }
    const std::string ownerName = account.pw_name;
    std::vector<char> groupBuffer(65536);
    struct group entry {};
    struct group* foundGroup = nullptr;
    if (::getgrgid_r(group, &entry, groupBuffer.data(), groupBuffer.size(), &foundGroup) != 0 ||
        foundGroup == nullptr || ownerName != entry.gr_name) {
        return false;
    }
    for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (ownerName != *member)
            return false;
    }
    // Another account whose primary group it is would be a member too, and
    // so would every member of a second group entry with the same number
    // (groupadd -o): the kernel knows numbers, not names. The engine is
    // single-threaded, so the databases' cursors are ours.
    bool shared = false;
    ::setpwent();
    while (const struct passwd* other = ::getpwent()) {
        if (other->pw_gid == group && other->pw_uid != owner) {
            shared = true;
            break;
        }
    }
    ::endpwent();
    if (shared)
        return false;
    ::setgrent();
    while (const struct group* other = ::getgrent()) {
        if (other->gr_gid == group && ownerName != other->gr_name) {
            shared = true;
            break;
        }
    }
    ::endgrent();
    return !shared;
}

TrustProblem trustOfDescriptor(int fd, TrustScope scope) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return TrustProblem::SecurityUnreadable;
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return TrustProblem::OwnedByAnotherAccount;
    // Above the directories it works in, the updater only walks through: in a
    // root-owned sticky directory others may add entries but cannot remove or
    // rename one they do not own.
    if (scope == TrustScope::Above && st.st_uid == 0 && S_ISDIR(st.st_mode) &&
        (st.st_mode & S_ISVTX) != 0) {
        return TrustProblem::None;
    }
    if ((st.st_mode & S_IWOTH) != 0)
        return TrustProblem::WritableByAnotherAccount;
    std::vector<AclEntry> acl;
    switch (readAcl(fd, kAccessAclName, acl)) {
        case AclState::Unreadable:
            return TrustProblem::SecurityUnreadable;
        case AclState::Present: {
            const TrustProblem problem = trustOfAcl(acl, st, TrustProblem::WritableThroughAcl);
            if (problem != TrustProblem::None)
                return problem;
            break;
        }
        case AclState::Absent:
            if ((st.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(st.st_uid, st.st_gid))
                return TrustProblem::WritableByAnotherAccount;
            break;
    }
    // What a directory worked in passes on to every entry created in it.
    if (scope == TrustScope::Acted && S_ISDIR(st.st_mode)) {
        switch (readAcl(fd, kDefaultAclName, acl)) {
            case AclState::Unreadable:
                return TrustProblem::SecurityUnreadable;
            case AclState::Present:
                return trustOfAcl(acl, st, TrustProblem::DefaultAclGrantsWrite);
            case AclState::Absent:
                break;
        }
    }
    return TrustProblem::None;
}

}  // namespace kestrovan::updater
