/*
 * Splits the process's wide command line and converts each argument after the program name to
 * strict UTF-8.
 */
#include <windows.h>
#include <shellapi.h>

#include <stdexcept>

#include "updater/text.h"
#include "updater/tools/arguments.h"

namespace kestrovan::updater::tools {

std::vector<std::string> programArguments(int /*argc*/, char** /*argv*/) {
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr)
        throw std::runtime_error("the command line cannot be split");
    std::vector<std::string> utf8;
    try {
        for (int i = 1; i < count; ++i)
            utf8.push_back(wideToUtf8(arguments[i]));
    } catch (...) {
        // CommandLineToArgvW returns one block that the caller must release with LocalFree, so the
        // failing path frees it before throwing.
        LocalFree(arguments);
        throw std::runtime_error("an argument is not valid text");
    }
    LocalFree(arguments);
    return utf8;
}

}  // namespace kestrovan::updater::tools
