// The update request: the updater's command line, parsed and checked.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "updater/lists.h"

namespace kestrovan::updater {

struct UpdateRequest {
    std::wstring source;                     // --source: the staged release directory
    std::wstring target;                     // --target: the installation directory
    std::wstring restart;                    // --restart: program started after installing
    std::wstring stateFile;                  // --state-file: the pending marker
    std::wstring completedFile;              // --completed-file: the completed marker
    std::wstring installedManifestFile;      // --installed-manifest-file
    std::wstring workspace;                  // --workspace: the update workspace
    std::wstring updateId;                   // --update-id: 64 lowercase hex digits
    std::wstring installKey;                 // --install-key: 64 lowercase hex digits
    SourceInventory sourceInventory;         // --source-inventory
    ManagedDeletionList managedDeletions;    // --managed-deletions (optional)
    std::uint32_t waitPid = 0;               // --wait-pid: 0 means do not wait
    std::uint64_t waitProcessCreatedAt = 0;  // --wait-process-created-at: FILETIME ticks
    bool hasWaitProcessCreatedAt = false;
};

// The seven path options of a request, each with its option's name.
struct RequestPathOption {
    const wchar_t* name;
    const std::wstring* value;
};
std::array<RequestPathOption, 7> requestPathOptions(const UpdateRequest& request);

// Parses argv[1..argc-1] as option/value pairs into `request` (argv[0] is the
// program path). Returns true when the command line is complete and valid.
// After false the request's contents are meaningless and `problem` (when
// given) says in one line which option broke which rule, naming the first
// refusal met from left to right; nothing escapes as an exception.
bool parseUpdaterArguments(int argc, const wchar_t* const* argv, UpdateRequest& request,
                           std::wstring* problem = nullptr);

}  // namespace kestrovan::updater
