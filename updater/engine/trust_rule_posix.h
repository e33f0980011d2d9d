// The trust rule (rooted_directory.h) on a POSIX descriptor: every fact the
// system keeps about who may write what the descriptor refers to, read from
// the descriptor itself (an O_PATH descriptor included): its owner, its mode
// and its POSIX ACLs (the access ACL and, on a directory, the default ACL
// that every entry created in it receives).
#pragma once

#include <sys/types.h>

#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {

// The rule for what `fd` refers to: the owner is the effective user or root;
// no write for others; the group's write (the mode's group bits without an
// ACL, the owning group's own ACL entry with one) only when that group is the
// owner's private group; no named user entry other than root's or the
// effective user's and no named group entry other than the owner's private
// group with write as limited by the mask; on a directory acted on, the same
// of its default ACL. TrustScope::Above also accepts a root-owned sticky
// directory. An ACL that cannot be read or parsed is SecurityUnreadable; a
// file system without ACL support has the mode alone.
TrustProblem trustOfDescriptor(int fd, TrustScope scope);

// True when `group` is the private group of the account `owner`: its primary
// group, named like it, with no listed member but the account, no other
// account having it as primary group, and no second group entry carrying the
// same number.
bool isPrivateGroupOf(uid_t owner, gid_t group);

// The descriptor of a directory that RootedDirectory::open or openDirectory
// gave, for a POSIX call with no portable form (the installation lock opens
// and flocks its file relative to it). Valid while `directory` lives.
int descriptorOf(const RootedDirectory& directory);

}  // namespace kestrovan::updater
