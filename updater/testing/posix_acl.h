// POSIX ACLs for tests, set as setfacl sets them but without the acl package:
// the extended attribute the kernel reads ("system.posix_acl_access" or
// "system.posix_acl_default": a little-endian header, version 2, then entries
// of tag, permissions and id, ordered by tag and id).
#pragma once

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrovan::updater::testing {

struct AclGrant {
    bool group = false;  // a named group entry, else a named user entry
    std::uint32_t id = 0;
    std::uint16_t permissions = 07;  // read 4, write 2, execute 1
};

// An ACL of the owner (rwx), the owning group (`groupPermissions`), the named
// `grants`, the mask `mask` and others (r-x). Returns 0 or the errno of
// setxattr (ENOTSUP: the file system has no ACLs).
inline int setAcl(const std::filesystem::path& path, bool defaultAcl,
                  std::uint16_t groupPermissions, const std::vector<AclGrant>& grants,
                  std::uint16_t mask) {
    std::string bytes;
    auto put = [&bytes](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    auto entry = [&put](std::uint16_t tag, std::uint16_t permissions, std::uint32_t id) {
        put(tag, 2);
        put(permissions, 2);
        put(id, 4);
    };
    constexpr std::uint32_t kNoId = 0xffffffff;
    put(2, 4);
    entry(0x01, 07, kNoId);
    for (const AclGrant& grant : grants) {
        if (!grant.group)
            entry(0x02, grant.permissions, grant.id);
    }
    entry(0x04, groupPermissions, kNoId);
    for (const AclGrant& grant : grants) {
        if (grant.group)
            entry(0x08, grant.permissions, grant.id);
    }
    entry(0x10, mask, kNoId);
    entry(0x20, 05, kNoId);
    const char* name = defaultAcl ? "system.posix_acl_default" : "system.posix_acl_access";
    return ::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

// Removes both ACLs of `path`, leaving its mode.
inline void clearAcls(const std::filesystem::path& path) {
    (void)::removexattr(path.c_str(), "system.posix_acl_access");
    (void)::removexattr(path.c_str(), "system.posix_acl_default");
}

}  // namespace kestrovan::updater::testing
