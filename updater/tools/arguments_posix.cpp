/*
 * Copies the arguments after the program name byte for byte, without checking their encoding.
 */
#include "updater/tools/arguments.h"

namespace kestrovan::updater::tools {

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace kestrovan::updater::tools
