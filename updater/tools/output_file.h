// Where KestrovanUpdateLists puts a list: a file of the operator's naming or
// standard output, the bytes exactly as given (no line-end translation).
#pragma once

#include <string>

namespace kestrovan::updater::tools {

enum class OutputResult { Written, Exists, Failed };

// Writes `bytes` to the file `path` (UTF-8). Without `replace` the file is
// created exclusively: an existing name, a link included, gives Exists. With
// `replace` an existing regular file is emptied and rewritten. A link is never
// written through: it fails either way. Failed sets `reason` to the system's
// description.
OutputResult writeOutputFile(const std::string& path, const std::string& bytes, bool replace,
                             std::string& reason);

// Writes `bytes` to standard output. Returns false when they could not all
// be written.
bool writeStandardOutput(const std::string& bytes);

}  // namespace kestrovan::updater::tools
