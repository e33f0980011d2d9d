// Hand-over of a committed installation to the application: the pending marker
// becomes the completed marker, and the transaction directory goes away.
#pragma once

#include <string>

#include "updater/engine/transaction.h"

namespace kestrovan::updater {

// Through request.fileSystem: moves request.pendingMarker onto
// request.completedMarker (atomically and durably) when the transaction directory holds a Committed
// journal, then removes the transaction directory. A completed marker that is already a regular
// file means an earlier call got that far: only the directory is removed and AlreadyFinalized
// returned. Never throws a std::exception: every failure gives FinalizeFailed with its text in
// `message`. When the directory cannot be removed after the move the result is still Finalized and
// `message` receives "Update marker finalized; transaction cleanup is deferred: " and the system's
// reason. The markers' contents are never read or interpreted.
FinalizeResult finalizeMarkers(const FinalizeRequest& request, std::string* message = nullptr);

}  // namespace kestrovan::updater
