/*
 * Maps each kind of file operation to a short fixed English text, using nothing but the value
 * passed in.
 */
#include "updater/engine/file_system.h"

namespace kestrovan::updater {
// Returns string literals, so the pointer stays valid for the whole run and must not be freed.
// With no default label, compilers that warn about unhandled enumerators can flag a new
// FileOperation that lacks a case.
const char* fileOperationName(FileOperation operation) noexcept {
    switch (operation) {
        case FileOperation::Open:
            return "open";
        case FileOperation::Read:
            return "read";
        case FileOperation::Write:
            return "write";
        case FileOperation::Flush:
            return "flush";
        case FileOperation::Rewind:
            return "rewind";
        case FileOperation::Query:
            return "query";
        case FileOperation::Move:
            return "move";
        case FileOperation::RemoveFile:
            return "remove file";
        case FileOperation::Remove:
            return "remove";
        case FileOperation::RemoveAll:
            return "remove all";
        case FileOperation::CreateDirectories:
            return "create directories";
        case FileOperation::Status:
            return "status";
        case FileOperation::List:
            return "list";
        case FileOperation::Copy:
            return "copy";
        case FileOperation::SyncDirectory:
            return "sync directory";
    }
    // Reached only by a value outside the enumerators, such as 99 cast to FileOperation; without
    // it, control would run off the end, which is undefined behaviour.
    return "unknown";
}

}  // namespace kestrovan::updater
