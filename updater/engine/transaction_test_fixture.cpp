/*
 * Builds the directory trees that transaction tests start from and computes the tree a committed
 * update must leave behind. A tree is a sorted map from relative path to content, so disk states
 * can be written, read back and compared as plain values. The fixture's constructor stages the
 * release, derives the inventory and the expected result from the same spec, and finishes by
 * laying out the target through reset(). Tests can call reset() again between runs; it rebuilds
 * the target and workspace but leaves the staged source alone.
 */
#include "updater/engine/transaction_test_fixture.h"

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "updater/engine/engine_test_support.h"
#include "updater/engine/durable_file.h"
#include "updater/engine/sha256.h"

namespace kestrovan::updater::testing {
namespace fs = std::filesystem;

namespace {

fs::path scratchBase() {
#ifndef _WIN32
    std::error_code ec;
    // The error_code overload turns a failed lookup into false instead of an exception, so the
    // temporary directory is used instead.
    if (fs::is_directory("/dev/shm", ec))
        return "/dev/shm";
#endif
    return fs::temp_directory_path();
}

// Records each directory prefix of `relative` in `tree` and returns the path unchanged, so the
// call can serve as a map key. For "plugins/extra/readme.txt" it adds "plugins/" and
// "plugins/extra/".
std::string parentDirectories(const std::string& relative, Tree& tree) {
    std::string::size_type slash = relative.find('/');
    while (slash != std::string::npos) {
        tree[relative.substr(0, slash + 1)] = kDirectory;
        slash = relative.find('/', slash + 1);
    }
    return relative;
}

}  // namespace

Tree readTree(const fs::path& root) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string relative = it->path().lexically_relative(root).generic_string();
        if (it->is_directory()) {
            tree[relative + "/"] = kDirectory;
        } else {
            tree[relative] = readBytes(it->path());
        }
    }
    return tree;
}

void writeTree(const fs::path& root, const Tree& tree) {
    fs::create_directories(root);
    for (const auto& [relative, bytes] : tree) {
        // Native separators: an extended-length root takes no forward slash.
        const fs::path path = (root / relative).make_preferred();
        // Both the marker and the trailing slash are required, so a file whose content happens to
        // be "<dir>" is still written as a file.
        if (bytes == kDirectory && !relative.empty() && relative.back() == '/') {
            fs::create_directories(path);
        } else {
            writeBytes(path, bytes);
        }
    }
}

std::string treeDifference(const Tree& expected, const Tree& actual) {
    std::ostringstream out;
    for (const auto& [path, bytes] : expected) {
        auto found = actual.find(path);
        if (found == actual.end()) {
            out << "missing: " << path << "\n";
        } else if (found->second != bytes) {
            out << "differs: " << path << " (\"" << found->second << "\")\n";
        }
    }
    // The first pass has reported paths present in both trees, so only extra ones are left. A file
    // where a directory was expected shows up twice: "data/" missing and "data" unexpected.
    for (const auto& [path, bytes] : actual) {
        if (expected.find(path) == expected.end())
            out << "unexpected: " << path << "\n";
    }
    return out.str();
}

void writeBytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

FastScratch::FastScratch() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path base = scratchBase();
    for (;;) {
        path_ =
            base / ("kestrovan-steps-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        // create_directory returns false for a directory that already exists, so the loop tries
        // the next counter value; other failures throw and end it.
        if (fs::create_directory(path_))
            break;
    }
    // Resolves symbolic links in the base, so paths built from path() do not pass through them.
    path_ = fs::canonical(path_);
}

FastScratch::~FastScratch() {
    // Cleanup errors are dropped because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string sha256HexOf(const std::string& bytes) {
    Sha256 hash;
    hash.update(bytes.data(), bytes.size());
    return hexEncode(std::string_view(reinterpret_cast<const char*>(hash.finish().data()), 32));
}

ReleaseSpec standardRelease() {
    ReleaseSpec shape;
    shape.baseline = {
        {"Kestrovan.exe", "old executable"},
        {"data/", kDirectory},
        {"data/config.txt", "old configuration"},
        {"data/user.txt", "settings the user made"},
        {"old/", kDirectory},
        {"old/legacy.dll", "legacy library"},
        {"notes.txt", "notes next to the installation"},
    };
    // The explicit length 9 keeps the bytes after the embedded NUL; without it the string would
    // end after "mod".
    shape.release = {
        {"Kestrovan.exe", "new executable, version two"},
        {"data/config.txt", "new configuration, longer than the old one"},
        {"data/empty.dat", ""},
        {"plugins/extra/deep/module.bin", std::string("mod\0ule\xff\x01", 9)},
        {"plugins/extra/readme.txt", "plugin notes"},
    };
    shape.deletions = {"gone.txt", "old/legacy.dll"};
    return shape;
}

ReleaseFixture::ReleaseFixture(const fs::path& root, ReleaseSpec shape)
    : source(root / "source"), target(root / "target"), workspace(root / "workspace") {
    baseline = std::move(shape.baseline);
    writeTree(source, shape.release);
    for (const auto& [relative, bytes] : shape.release) {
        inventory.push_back({widePath(fs::path(relative)), bytes.size(), sha256HexOf(bytes)});
    }
    for (const std::string& deletion : shape.deletions) {
        deletions.push_back(widePath(fs::path(deletion)));
    }

    // Deletions come before the release files, so a path in both lists ends up present. Erasing an
    // absent path such as "gone.txt" does nothing, and removing "old/legacy.dll" leaves the "old/"
    // entry in place.
    installed = baseline;
    for (const std::string& deletion : shape.deletions)
        installed.erase(deletion);
    for (const auto& [relative, bytes] : shape.release) {
        installed[parentDirectories(relative, installed)] = bytes;
    }
    reset();
}

TransactionOptions ReleaseFixture::options(RecoveryPolicy policy, StepHook hook) const {
    return options(realFileSystem(), policy, std::move(hook));
}

TransactionOptions ReleaseFixture::options(FileSystem& files, RecoveryPolicy policy,
                                           StepHook hook) const {
    TransactionOptions options(files);
    options.sourceDirectory = source;
    options.targetDirectory = target;
    options.transactionDirectory = transactionDirectory();
    options.inventory = inventory;
    options.recoveryPolicy = policy;
    options.stepHook = std::move(hook);
    options.managedDeletions = deletions;
    return options;
}

void ReleaseFixture::reset() const {
    // remove_all accepts a missing path, which the constructor's first call relies on.
    fs::remove_all(target);
    fs::remove_all(workspace);
    writeTree(target, baseline);
    fs::create_directories(workspace);
}

}  // namespace kestrovan::updater::testing
