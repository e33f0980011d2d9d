// What a held directory is on Windows: its handle, and the place on its
// volume the handle reported when it was opened. Only the Windows platform
// files include this header.
#pragma once

#include <string>

#include "delta/tree/file_system.h"
#include "delta/tree/nt_file_win.h"

namespace kestrovan::delta::tree_fs {

// The handle shares read and write but not delete, so on Windows the held
// directory can be neither renamed nor removed while it is held. `path` is
// what the handle reported as its place on the volume when it was opened
// (FileNameInformation): an entry is accepted below it only where its name
// puts it.
struct TreeDir::State {
    nt::Handle handle;
    std::wstring path;
};

// Sharing of a held directory's handle.
constexpr ULONG kHeldDirectoryShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

}  // namespace kestrovan::delta::tree_fs
