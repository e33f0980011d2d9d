// KestrovanUpdateLists: writes the serialized authenticated lists of a staged
// release for the updater's command line.
//
//   KestrovanUpdateLists inventory RELEASE_DIR OUTPUT_FILE
//   KestrovanUpdateLists deletions OUTPUT_FILE [RELATIVE_PATH...]
//
// The output is written in binary, exactly the bytes the updater expects.
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "updater/tools/update_lists.h"

namespace {

int usage() {
    std::fputs(
        "usage: KestrovanUpdateLists inventory RELEASE_DIR OUTPUT_FILE\n"
        "       KestrovanUpdateLists deletions OUTPUT_FILE [RELATIVE_PATH...]\n",
        stderr);
    return 2;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrovan::updater::tools;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        std::string text, output;
        if (args.size() == 3 && args[0] == "inventory") {
            text = serializedInventory(std::filesystem::u8path(args[1]));
            output = args[2];
        } else if (args.size() >= 2 && args[0] == "deletions") {
            text = serializedDeletions({args.begin() + 2, args.end()});
            output = args[1];
        } else {
            return usage();
        }
        if (!writeFile(output, text)) {
            std::fprintf(stderr, "KestrovanUpdateLists: could not write %s\n", output.c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "KestrovanUpdateLists: %s\n", e.what());
        return 1;
    }
}
