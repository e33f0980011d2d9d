// KestrovanUpdateLists: writes the serialized authenticated lists of a staged
// release for the updater's command line. The output is exactly the bytes the
// updater expects.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "updater/tools/arguments.h"
#include "updater/tools/output_file.h"
#include "updater/tools/update_lists.h"

namespace {

using namespace kestrovan::updater::tools;

// Goes to standard output for --help and, after the reason, to standard error for an invalid
// command line.
constexpr const char* kUsage =
    "usage: KestrovanUpdateLists inventory [--force] RELEASE_DIR OUTPUT\n"
    "       KestrovanUpdateLists deletions [--force] OUTPUT [RELATIVE_PATH...]\n"
    "       KestrovanUpdateLists --help | --version\n"
    "\n"
    "Writes an authenticated list of a staged release in the form the updater's\n"
    "command line takes:\n"
    "  inventory  every file below RELEASE_DIR with its size and SHA-256, for\n"
    "             --source-inventory: \"I1\\n\", then \"hex(path):size:sha256\\n\" per file\n"
    "  deletions  the installation-relative paths (\"/\" between names) the update\n"
    "             removes, for --managed-deletions: \"D1\\n\", then \"hex(path)\\n\" per path\n"
    "\n"
    "OUTPUT must not exist; --force replaces it; - writes to standard output.\n"
    "A list holds at most 1000 entries and 24576 bytes, its last line feed included.\n"
    "Exit codes: 0 written, 1 failed (one line on standard error), 2 invalid command line.\n";

// Returns the exit code instead of exiting, so main can return the result directly.
int invalid(const std::string& reason) {
    std::fprintf(stderr, "KestrovanUpdateLists: %s\n%s", reason.c_str(), kUsage);
    return 2;
}

// Prints no usage text: the command line was understood, and the work itself failed.
int failed(const std::string& reason) {
    std::fprintf(stderr, "KestrovanUpdateLists: %s\n", reason.c_str());
    return 1;
}

// Turns the outcome of writing into the exit code. "-" is recognised before any file is opened, so
// `force` has no effect on standard output.
int writeList(const std::string& output, const std::string& text, bool force) {
    if (output == "-") {
        return writeStandardOutput(text) ? 0 : failed("could not write to standard output");
    }
    std::string reason;
    switch (writeOutputFile(output, text, force, reason)) {
        case OutputResult::Written:
            return 0;
        case OutputResult::Exists:
            return failed(output + " exists; --force replaces it");
        case OutputResult::Failed:
            break;
    }
    return failed("could not write " + output + ": " + reason);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    try {
        args = programArguments(argc, argv);
    } catch (const std::exception& e) {
        // Arguments that cannot be split or converted count as an invalid command line, hence exit
        // code 2 and not 1.
        return invalid(e.what());
    }
    // Recognised only as the sole argument; with anything after it, --help is reported as an
    // unknown command.
    if (args.size() == 1 && args[0] == "--help")
        return writeStandardOutput(kUsage) ? 0 : 1;
    if (args.size() == 1 && args[0] == "--version")
        return writeStandardOutput("KestrovanUpdateLists " KESTROVAN_VERSION "\n") ? 0 : 1;
    if (args.empty())
        return invalid("no command given");
    const std::string& command = args[0];
    if (command != "inventory" && command != "deletions")
        return invalid("unknown command '" + command + "'");
    size_t next = 1;
    // --force is accepted only directly after the command. With "inventory --force DIR OUT",
    // `next` becomes 2 and two of the four arguments remain, as the check below demands.
    const bool force = next < args.size() && args[next] == "--force";
    if (force)
        ++next;
    // A misspelt option must not become the name of a file.
    if (next < args.size() && args[next].rfind("--", 0) == 0)
        return invalid("unknown option '" + args[next] + "'");
    try {
        if (command == "inventory") {
            if (args.size() - next != 2)
                return invalid("inventory takes RELEASE_DIR and OUTPUT");
            // The list is complete before writeList opens the output, so a release that cannot be
            // listed leaves an existing output untouched, even with --force.
            return writeList(args[next + 1],
                             serializedInventory(std::filesystem::u8path(args[next])), force);
        }
        // Only OUTPUT is required. Without paths the list is empty and its text is just "D1\n".
        if (args.size() - next < 1)
            return invalid("deletions takes OUTPUT and the paths to delete");
        return writeList(args[next], serializedDeletions({args.begin() + next + 1, args.end()}),
                         force);
    } catch (const std::exception& e) {
        // Catches the errors of the lists, the file system and the text conversions alike, since
        // all of them derive from std::exception.
        return failed(e.what());
    }
}
