// Changing entries where the system lacks the extended rename and
// disposition classes (before Windows 10 1709 / 1809, a file system without
// them, Wine 8): the plain classes, which replace no read-only file and which
// Wine carries out by the names the handles were opened under, so that the
// caller first checks that a held directory's name still leads to it.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "updater/engine/nt_file_win.h"

namespace kestrovan::updater::nt {

// Sets the attributes of the file behind `handle` (FileBasicInformation; zero
// times leave the times alone).
NTSTATUS setAttributes(HANDLE handle, DWORD attributes);

// The number of names of the file behind `handle` (1 when it cannot be read).
ULONG linkCountOf(HANDLE handle);

// Deletes the entry opened (with DELETE and FILE_WRITE_ATTRIBUTES access) as
// `handle`, whose attributes are `attributes`. Where the system has it, a
// POSIX-semantics delete that ignores the read-only attribute: the name goes
// at once and the attribute is never touched. Elsewhere the read-only
// attribute is cleared through this same handle (never by name), the delete
// is set, and the attribute is put back through the handle: at once when the
// delete fails, and before the handle closes when the file keeps other names
// (hard links), so that their file stays read-only. The name then goes when
// the handle closes. `mayUsePlainClass` is asked before the plain class is
// used (the rooted directory checks with nameLeadsTo that its name still
// leads to it).
std::error_code deleteOpened(HANDLE handle, DWORD attributes,
                             const std::function<bool(std::error_code&)>& mayUsePlainClass);

// The identity of the object behind a handle: volume and file index.
bool sameObject(HANDLE first, HANDLE second);

// Whether `path` (extended-length), opened by name without following a
// final reparse point, is the object `held` is open on. A held directory
// replaced by a link on the host's side fails it.
bool nameLeadsTo(const std::wstring& path, HANDLE held);

}  // namespace kestrovan::updater::nt
