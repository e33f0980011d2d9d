// The Windows file layers of the delta tool against a directory swapped for a
// symbolic link while they hold it. A Windows program cannot make such a link
// under Wine, so the tests have the host's shell swap it at the Unix level
// (Wine starts a host program given by its Z: path); each swap is made after
// the handle is held and before the call, and the test waits for it. A call
// that resolves the name afresh follows the link, as the by-name checks below
// show; the layers work from the handles they hold and never reach behind it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delta/apply.h"
#include "delta/generate.h"
#include "delta/package.h"
#include "delta/package_file.h"
#include "delta/rooted_dir.h"
#include "delta/test_support/scratch.h"
#include "delta/tree/bounded_file.h"
#include "delta/tree/file_system.h"
#include "delta/tree/nt_file_win.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

namespace fs = std::filesystem;
using testing::FileMap;
using testing::ScratchDir;

// Wine's own export: the host path of a Windows path (null outside Wine).
using UnixFileName = char*(CDECL*)(LPCWSTR);

UnixFileName unix_file_name() {
    return reinterpret_cast<UnixFileName>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
}

std::string unix_path(const fs::path& path) {
    char* name = unix_file_name()(fs::absolute(path).c_str());
    if (name == nullptr) {
        throw std::runtime_error("no host path for " + path.string());
    }
    std::string text(name);
    HeapFree(GetProcessHeap(), 0, name);
    if (text.find('\'') != std::string::npos || text.find('"') != std::string::npos) {
        throw std::runtime_error("host path needs quoting: " + text);
    }
    return "'" + text + "'";
}

constexpr const wchar_t* kHostShell = L"Z:\\bin\\sh";

// Runs `script` in the host's shell and waits until it has written its exit
// status to `marker`; true when that status is 0.
bool host_shell(const std::string& script, const fs::path& marker) {
    const std::string line =
        "Z:\\bin\\sh -c \"" + script + "; echo $? > " + unix_path(marker) + "\"";
    std::wstring command(line.begin(), line.end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(/*lpApplicationName=*/nullptr, command.data(),
                        /*lpProcessAttributes=*/nullptr, /*lpThreadAttributes=*/nullptr,
                        /*bInheritHandles=*/FALSE, /*dwCreationFlags=*/0, /*lpEnvironment=*/nullptr,
                        /*lpCurrentDirectory=*/nullptr, &startup, &process)) {
        return false;
    }
    for (HANDLE handle : {process.hProcess, process.hThread}) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(marker, ec);
        if (!ec && size >= 2) {
            return testing::read_file(marker).starts_with("0");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class HeldHandleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (unix_file_name() == nullptr) {
            GTEST_SKIP() << "the swap is made by the Wine host's shell; not running under Wine";
        }
        if (GetFileAttributesW(kHostShell) == INVALID_FILE_ATTRIBUTES) {
            GTEST_SKIP() << "the host's shell is not reachable through Wine's Z: drive";
        }
        testing::write_tree(scratch_ / "outside", {{"f", "OUTSIDE"}, {"secret", "S"}});
    }

    // `dir` moved to `moved` and a symbolic link to the outside directory put
    // in its place, at the Unix level.
    void swap_for_link(const fs::path& dir, const fs::path& moved) {
        swap_for_link(dir, moved, scratch_ / "outside");
        // A by-name call now follows the link.
        ASSERT_TRUE(fs::exists(dir / "secret"));
    }
    // The same with a link to `target`.
    void swap_for_link(const fs::path& dir, const fs::path& moved, const fs::path& target) {
        const fs::path marker = scratch_ / ("swap-" + std::to_string(++swaps_));
        ASSERT_TRUE(host_shell("mv -T " + unix_path(dir) + " " + unix_path(moved) + " && ln -s " +
                                   unix_path(target) + " " + unix_path(dir),
                               marker));
        links_ += " " + unix_path(dir);
    }

    // The links go at the Unix level too: the C++ library's removal of the
    // scratch directory would take a host's link for a directory.
    void TearDown() override {
        if (!links_.empty()) {
            EXPECT_TRUE(host_shell("rm -f" + links_, scratch_ / "links-removed"));
        }
    }

    void expect_outside_untouched() {
        EXPECT_EQ(testing::read_tree(scratch_ / "outside"),
                  (FileMap{{"f", "OUTSIDE"}, {"secret", "S"}}));
    }

    ScratchDir scratch_;
    int swaps_ = 0;
    std::string links_;  // host paths of the links made, quoted
};

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string read_all(tree_fs::InputFile& file) {
    std::string content;
    char buffer[64];
    while (const std::optional<std::size_t> got = file.read(buffer, sizeof buffer)) {
        if (*got == 0) {
            break;
        }
        content.append(buffer, *got);
    }
    return content;
}

// The scan's directory handles: a held directory is listed and read as it
// was held; a name that now leads through a link is not entered.
TEST_F(HeldHandleTest, ScanListsAndReadsOnlyTheHeldDirectory) {
    const fs::path tree = scratch_ / "tree";
    testing::write_tree(tree, {{"top", "t"}, {"sub/f", "inside"}});
    std::optional<tree_fs::TreeDir> root = tree_fs::open_directory_from_root(tree);
    ASSERT_TRUE(root);
    std::optional<tree_fs::TreeDir> sub = root->open_child("sub");
    ASSERT_TRUE(sub);
    swap_for_link(tree / "sub", scratch_ / "sub-moved");

    std::vector<tree_fs::DirectoryEntry> entries;
    ASSERT_TRUE(sub->list(entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, fs::path("f"));
    EXPECT_NE(sub->entry_type("f"), std::nullopt);
    EXPECT_EQ(sub->entry_type("secret"), std::nullopt);
    tree_fs::OpenedFileInfo info;
    // Wine reports the file's place through the link and so refuses it;
    // where it opens, it is the held directory's file.
    if (std::optional<tree_fs::InputFile> file = sub->open_file("f", info)) {
        EXPECT_EQ(read_all(*file), "inside");
    }
    EXPECT_FALSE(root->open_child("sub"));
    EXPECT_TRUE(root->is_reparse_point("sub"));
    EXPECT_THROW(scan_release_tree(*root, tree, ReleaseLimits{}), std::runtime_error);
    expect_outside_untouched();
}

// generate, apply and inspect with an ancestor of one input swapped for a
// host link to a directory holding an input of the same name (a decoy as
// valid as the real one): each input is reached from the drive's root
// through held handles, so the run is refused; nothing behind the link is
// read into a result. Before, the by-name opens followed the link.
TEST_F(HeldHandleTest, InputAncestorSwappedForALinkIsRefused) {
    for (const char* prefix : {"", "decoy-"}) {
        const std::string p(prefix);
        testing::write_tree(scratch_ / (p + "b") / "base", {{"f", "old f"}});
        testing::write_tree(scratch_ / (p + "t") / "target", {{"f", p + "new f"}});
        fs::create_directory(scratch_ / (p + "p"));
        std::string error;
        ASSERT_TRUE(generate_delta(scratch_ / (p + "b") / "base", scratch_ / (p + "t") / "target",
                                   scratch_ / (p + "p") / "p.kdelta", GenerateOptions{}, nullptr,
                                   error))
            << error;
    }
    const fs::path base = scratch_ / "b" / "base";
    const fs::path target = scratch_ / "t" / "target";
    const fs::path package = scratch_ / "p" / "p.kdelta";
    const fs::path output = scratch_ / "out";
    const struct {
        const char* ancestor;  // replaced by a link to decoy-<ancestor>
        std::function<bool(std::string&)> run;
    } cases[] = {
        {"b", [&](std::string& e) { return generate_delta(base, target, output, {}, nullptr, e); }},
        {"t", [&](std::string& e) { return generate_delta(base, target, output, {}, nullptr, e); }},
        {"b", [&](std::string& e) { return apply_delta(base, package, output, {}, nullptr, e); }},
        {"p", [&](std::string& e) { return apply_delta(base, package, output, {}, nullptr, e); }},
        {"p",
         [&](std::string& e) {
             DeltaSummary summary;
             return try_read_delta_summary(package, ReleaseLimits{}, summary, e);
         }},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(++run);
        const fs::path ancestor = scratch_ / c.ancestor;
        const fs::path moved = scratch_ / ("moved-" + std::to_string(run));
        swap_for_link(ancestor, moved, scratch_ / ("decoy-" + std::string(c.ancestor)));
        std::string error;
        EXPECT_FALSE(c.run(error)) << "the run read the input behind the link";
        EXPECT_EQ(error, "Reparse point or symbolic link rejected: " + ancestor.string());
        EXPECT_FALSE(fs::exists(output));
        fs::remove_all(output);
        const fs::path marker = scratch_ / ("restored-" + std::to_string(run));
        ASSERT_TRUE(host_shell("rm " + unix_path(ancestor) + " && mv -T " + unix_path(moved) + " " +
                                   unix_path(ancestor),
                               marker));
    }
    links_.clear();
}

// A bounded read through a directory the reader holds never returns bytes
// from behind the link that took its name.
TEST_F(HeldHandleTest, BoundedReadNeverReadsBehindTheLink) {
    const fs::path tree = scratch_ / "tree";
    testing::write_tree(tree, {{"sub/f", "inside"}, {"sub/g", "inside g"}});
    std::optional<tree_fs::TreeDir> root = tree_fs::open_directory_from_root(tree);
    ASSERT_TRUE(root);
    TreeFileReader reader(*root, tree);
    EXPECT_EQ(reader.read("sub/g", 100), bytes("inside g"));
    swap_for_link(tree / "sub", scratch_ / "sub-moved");
    try {
        const std::vector<std::uint8_t> bytes = reader.read("sub/f", 100);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "inside");
    } catch (const std::runtime_error&) {
        // Refusing is as good as reading the held directory's file.
    }
    expect_outside_untouched();
}

// The output directories: a file is created in the directory held, never
// through the link that took its name, whether the link replaced a
// subdirectory already entered or the output root itself.
TEST_F(HeldHandleTest, OutputIsCreatedOnlyInTheHeldDirectories) {
    RootedDir out = RootedDir::create_new(scratch_ / "out");
    out.write_new_file("d/first", bytes("1"));
    swap_for_link(scratch_ / "out" / "d", scratch_ / "d-moved");
    try {
        out.write_new_file("d/second", bytes("2"));
        EXPECT_EQ(testing::read_file(scratch_ / "d-moved" / "second"), "2");
    } catch (const std::runtime_error&) {
    }
    swap_for_link(scratch_ / "out", scratch_ / "out-moved");
    out.write_new_file("g", bytes("4"));
    EXPECT_EQ(testing::read_file(scratch_ / "out-moved" / "g"), "4");
    EXPECT_THROW(out.read_file("d/secret", 10), std::runtime_error);
    expect_outside_untouched();
}

// A package that failed is removed from the directory it was created in,
// never through the link that took that directory's name, before or after
// its handle was closed.
TEST_F(HeldHandleTest, FailedPackageIsRemovedOnlyFromItsHeldDirectory) {
    for (const bool closed_first : {false, true}) {
        SCOPED_TRACE(closed_first ? "closed first" : "open");
        const fs::path dir = scratch_ / (closed_first ? "closed" : "open");
        const fs::path moved = scratch_ / (closed_first ? "closed-moved" : "open-moved");
        fs::create_directory(dir);
        std::unique_ptr<NewPackageFile> file = NewPackageFile::create(dir / "f");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write_at(0, "pkg", 3));
        if (closed_first) {
            ASSERT_TRUE(file->close());
        }
        swap_for_link(dir, moved);
        file->remove();
        expect_outside_untouched();
        // Windows deletes the file wherever its directory went. Wine carries
        // out a delete on close by the name the file was opened with, and
        // only while that name still leads to the same file, so there the
        // package stays in the moved directory.
        EXPECT_TRUE(fs::exists(moved) && !fs::is_symlink(moved));
    }
}

// The handles open in this process, counted by probing every handle value
// (Wine's GetProcessHandleCount reports none).
std::size_t open_handles() {
    std::size_t count = 0;
    for (std::uintptr_t value = 4; value < 0x20000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
        }
    }
    return count;
}

// End to end: apply, paused before its second record, finds the output
// directory it entered swapped for a link; nothing is written behind it.
TEST_F(HeldHandleTest, ApplyWritesNothingBehindASwappedOutputDirectory) {
    testing::write_tree(scratch_ / "base", {{"d/a", "old a"}, {"d/b", "old b"}});
    testing::write_tree(scratch_ / "target", {{"d/a", "new a"}, {"d/b", "new b"}});
    std::string error;
    ASSERT_TRUE(generate_delta(scratch_ / "base", scratch_ / "target", scratch_ / "p.kdelta",
                               GenerateOptions{}, nullptr, error))
        << error;
    testing::set_apply_record_hook([&](const std::string& path) {
        if (path == "d/b") {
            swap_for_link(scratch_ / "out" / "d", scratch_ / "d-moved");
        }
    });
    const bool ok = apply_delta(scratch_ / "base", scratch_ / "p.kdelta", scratch_ / "out",
                                ApplyOptions{}, nullptr, error);
    testing::set_apply_record_hook(nullptr);
    EXPECT_FALSE(ok) << "the output tree holds a link";
    expect_outside_untouched();
    EXPECT_EQ(testing::read_tree(scratch_ / "d-moved"), (FileMap{{"a", "new a"}, {"b", "new b"}}));
}

// End to end: apply and generate, paused just before they create their
// output, find an ancestor of the output's parent swapped for a link to a
// directory holding a directory of the parent's name. Nothing is created
// behind the link: the parent was reached from the drive's root and held
// before the checks, the reads and the hashing began.
TEST_F(HeldHandleTest, OutputAncestorSwappedBeforeCreationRedirectsNothing) {
    testing::write_tree(scratch_ / "base", {{"f", "old f"}});
    testing::write_tree(scratch_ / "target", {{"f", "new f"}, {"g", "added"}});
    std::string error;
    ASSERT_TRUE(generate_delta(scratch_ / "base", scratch_ / "target", scratch_ / "p.kdelta",
                               GenerateOptions{}, nullptr, error))
        << error;
    fs::create_directories(scratch_ / "outside" / "b");
    for (const bool apply : {true, false}) {
        SCOPED_TRACE(apply ? "apply" : "generate");
        const fs::path ancestor = scratch_ / (apply ? "apply-a" : "generate-a");
        const fs::path moved = scratch_ / (apply ? "apply-moved" : "generate-moved");
        fs::create_directories(ancestor / "b");
        const fs::path output = ancestor / "b" / "out";
        testing::set_before_output_hook([&] { swap_for_link(ancestor, moved); });
        const bool ok = apply ? apply_delta(scratch_ / "base", scratch_ / "p.kdelta", output,
                                            ApplyOptions{}, nullptr, error)
                              : generate_delta(scratch_ / "base", scratch_ / "target", output,
                                               GenerateOptions{}, nullptr, error);
        testing::set_before_output_hook(nullptr);
        expect_outside_untouched();
        EXPECT_TRUE(fs::is_empty(scratch_ / "outside" / "b"));
        // Where the run went on, it made its output in the directory it held.
        if (ok && apply) {
            EXPECT_EQ(testing::read_tree(moved / "b" / "out"),
                      (FileMap{{"f", "new f"}, {"g", "added"}}));
        } else if (ok) {
            EXPECT_TRUE(fs::is_regular_file(moved / "b" / "out"));
        }
    }
}

// End to end: generate, paused while it reads the trees, finds the package's
// directory swapped for a link to one holding a file of the package's name,
// then fails; its clean-up leaves that file alone.
TEST_F(HeldHandleTest, GenerateCleanUpRemovesNothingBehindASwappedDirectory) {
    testing::write_tree(scratch_ / "base", {{"f", "old content"}});
    testing::write_tree(scratch_ / "target", {{"f", "new content"}});
    fs::create_directory(scratch_ / "pkg");
    testing::write_file(scratch_ / "outside" / "p.kdelta", "precious");
    bool swapped = false;
    testing::set_read_file_hook([&](const fs::path&) {
        if (!swapped) {
            swapped = true;
            swap_for_link(scratch_ / "pkg", scratch_ / "pkg-moved");
            // A target file changed after its scan fails the run.
            testing::write_file(scratch_ / "target" / "f", "changed content");
        }
    });
    std::string error;
    const bool ok =
        generate_delta(scratch_ / "base", scratch_ / "target", scratch_ / "pkg" / "p.kdelta",
                       GenerateOptions{}, nullptr, error);
    testing::set_read_file_hook(nullptr);
    ASSERT_TRUE(swapped);
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::read_tree(scratch_ / "outside"),
              (FileMap{{"f", "OUTSIDE"}, {"p.kdelta", "precious"}, {"secret", "S"}}));
}

// Overlap is seen through a link to a directory whose path is beyond
// MAX_PATH, where Wine's GetFinalPathNameByHandleW stops: the link's final
// path is read from the handle's object name.
TEST_F(HeldHandleTest, OverlapSeesThroughALinkToAPathBeyondMaxPath) {
    fs::path deep = scratch_ / "long";
    fs::create_directory(deep);
    while (deep.native().size() < 320) {
        deep /= std::string(60, 'd');
        fs::create_directory(testing::verbatim(deep));
    }
    const fs::path alias = scratch_ / "alias";
    ASSERT_TRUE(
        host_shell("ln -s " + unix_path(deep) + " " + unix_path(alias), scratch_ / "alias-made"));
    links_ += " " + unix_path(alias);
    EXPECT_TRUE(paths_overlap(deep, alias / "out"));
    EXPECT_TRUE(paths_overlap(alias, deep / "sub"));
    EXPECT_FALSE(paths_overlap(alias, scratch_ / "long-other"));
}

// Walking a deep tree holds a few handles, not one per level.
TEST(HeldHandleBoundTest, DeepTreesHoldFewHandles) {
    ScratchDir scratch;
    std::string path;
    for (int i = 0; i < 96; ++i) {
        path += "d/";
    }
    const std::size_t before = open_handles();
    RootedDir out = RootedDir::create_new(scratch / "out");
    out.write_new_file(path + "f", bytes("x"));
    out.write_new_file("e/f", bytes("y"));
    out.write_new_file(path + "g", bytes("z"));
    const std::size_t after = open_handles();
    // The root, the checkpoints every 32 levels, the last parent and its parent.
    EXPECT_LE(after, before + 8) << "handles held: " << after - before;
    EXPECT_EQ(out.read_file(path + "g", 1), bytes("z"));

    // The same for the tree reader of generate.
    const std::optional<tree_fs::TreeDir> root = tree_fs::open_directory_from_root(scratch / "out");
    ASSERT_TRUE(root);
    TreeFileReader reader(*root, scratch / "out");
    const std::size_t reading = open_handles();
    EXPECT_EQ(reader.read(path + "f", 1), bytes("x"));
    EXPECT_EQ(reader.read("e/f", 1), bytes("y"));
    EXPECT_EQ(reader.read(path + "g", 1), bytes("z"));
    EXPECT_LE(open_handles(), reading + 8);
}

// The delete through a handle where FileDispositionInformationEx is missing
// (Wine 8): the classic disposition, the read-only attribute cleared through
// the handle and set again, so another name of the same file keeps it.
TEST(NtDeleteTest, ReadOnlyFileIsDeletedAndItsOtherNameKeepsTheAttribute) {
    ScratchDir scratch;
    testing::write_file(scratch / "inside", "x");
    ASSERT_TRUE(SetFileAttributesW((scratch / "inside").c_str(), FILE_ATTRIBUTE_READONLY));
    const bool linked = CreateHardLinkW((scratch / "other").c_str(), (scratch / "inside").c_str(),
                                        /*lpSecurityAttributes=*/nullptr) != 0;
    nt::Handle dir = nt::open_path(scratch.path(), nt::kReadDirectoryAccess,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(dir.valid());
    nt::OpenRequest request;
    request.access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    request.share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    request.directory = false;
    nt::Handle file;
    ASSERT_TRUE(NT_SUCCESS(nt::open_relative(dir.get(), L"inside", request, file)));
    EXPECT_TRUE(nt::delete_open(file.get()));
    file = nt::Handle();
    EXPECT_FALSE(fs::exists(scratch / "inside"));
    if (linked) {
        const DWORD attributes = GetFileAttributesW((scratch / "other").c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
        SetFileAttributesW((scratch / "other").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

}  // namespace
}  // namespace kestrovan::delta
