// The trust rule (rooted_directory.h) on a Windows handle: who may write,
// replace or take over the object, read from its security descriptor.
#pragma once

#include <windows.h>

#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {

// The rule for the object behind `handle` (opened with READ_CONTROL): its
// owner and every ACE that allows a right to write, delete or change the
// security must belong to the updater's user, Administrators, SYSTEM or
// TrustedInstaller (OWNER RIGHTS and CREATOR OWNER stand for those). Under
// TrustScope::Above only the rights to replace or remove count, so a right to
// add entries is accepted. A NULL DACL or an allowing ACE of a layout the
// rule does not read is WritableByAnotherAccount; a descriptor that cannot be
// read is SecurityUnreadable.
TrustProblem trustOfHandle(HANDLE handle, TrustScope scope);

}  // namespace kestrovan::updater
