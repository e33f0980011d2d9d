/*
 * Keeps one shared file system for the tests and swaps a held directory for a link by way of the
 * host's shell. hostPathOf supplies the names and runHostShell does the work. The swap and its
 * undoing agree on the ".real" suffix, so restoreSwapped is meant to follow a swap that succeeded.
 */
#include "updater/engine/engine_test_support.h"

namespace kestrovan::updater {

FileSystem& realFileSystem() {
    static const std::unique_ptr<FileSystem> instance = makeRealFileSystem();
    return *instance;
}

}  // namespace kestrovan::updater

namespace kestrovan::updater::testing {
namespace fs = std::filesystem;

bool windowsPaths() {
    return fs::path::preferred_separator == L'\\';
}

namespace {

// A shell word: `text` in single quotes.
std::string quoted(const std::string& text) {
    // A quote inside the text closes the word, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    std::string word = "'";
    for (const char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The marker lies beside the directory, not in it, because the directory itself is renamed:
// /t/held gives /t/held.swap-done.
fs::path swapMarker(const fs::path& directory) {
    return directory.parent_path() / (directory.filename().string() + ".swap-done");
}

}  // namespace

bool swapForHostLink(const fs::path& directory, const fs::path& victim, std::string& reason) {
    const std::string at = hostPathOf(directory);
    const std::string to = hostPathOf(victim);
    if (at.empty() || to.empty()) {
        reason =
            "only the host (POSIX, or the Unix side beneath Wine) can put a symbolic link "
            "in place of a held directory";
        return false;
    }
    if (!runHostShell("mv " + quoted(at) + " " + quoted(at + ".real") + " && ln -s " + quoted(to) +
                          " " + quoted(at),
                      swapMarker(directory))) {
        reason = "the host shell could not swap " + at;
        return false;
    }
    return true;
}

void restoreSwapped(const fs::path& directory) {
    const std::string at = hostPathOf(directory);
    if (!at.empty())
        runHostShell("rm " + quoted(at) + " && mv " + quoted(at + ".real") + " " + quoted(at),
                     swapMarker(directory));
}

}  // namespace kestrovan::updater::testing
