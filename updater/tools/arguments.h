// The tool's command-line arguments in UTF-8, whatever the platform hands
// main(): POSIX passes the bytes as typed (UTF-8 in the locales the tool is
// used in); Windows passes main() the active code page, which cannot hold
// every path, so the arguments are taken from the wide command line instead.
#pragma once

#include <string>
#include <vector>

namespace kestrovan::updater::tools {

// argv[1..argc-1] as UTF-8 strings. Throws std::runtime_error when the
// command line cannot be split.
std::vector<std::string> programArguments(int argc, char** argv);

}  // namespace kestrovan::updater::tools
