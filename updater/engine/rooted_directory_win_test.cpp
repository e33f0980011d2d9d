// A held directory swapped for a link beneath the updater. Under Wine the
// swap is made at the Unix level (the held directory renamed away, a symbolic
// link to a directory outside put in its place), which is what a junction or
// mount point set on a held directory does on Windows: every by-name call
// beneath the directory's path now lands behind the link, while a call
// relative to the held handle stays in the directory it holds.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "updater/engine/engine_test_support.h"
#include "updater/engine/rooted_directory.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;

// By name, following whatever the path leads through.
bool existsByName(const fs::path& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Below `base`: the installation's directory "held", opened as a rooted
// directory, and a directory "outside" holding the same names with other
// contents. swap() puts a link to "outside" in the held directory's place
// (the real one renamed to "held.real"); the destructor puts it back.
class SwappedDirectory {
  public:
    explicit SwappedDirectory(fs::path base) : base_(std::move(base)) {
        for (const char* name : {"a.txt", "del.txt", "sub/inner.txt"}) {
            writeFile(held() / name, std::string("inside ") + name);
            writeFile(outside() / name, std::string("outside ") + name);
        }
        writeFile(held() / "inside-only.txt", "inside");
        writeFile(outside() / "outside-only.txt", "outside");
    }
    ~SwappedDirectory() {
        directory.reset();
        if (swapped_) {
            const std::string at = testing::hostPathOf(held());
            testing::runHostShell("rm '" + at + "' && mv '" + at + ".real' '" + at + "'",
                                  base_ / "restored");
        }
    }
    SwappedDirectory(const SwappedDirectory&) = delete;
    SwappedDirectory& operator=(const SwappedDirectory&) = delete;

    // Opens the held directory, then swaps it at the Unix level.
    void swap() {
        std::error_code ec;
        directory = RootedDirectory::open(held(), ec);
        ASSERT_TRUE(directory) << ec.message();
        // Renaming the held directory by name is refused while it is held:
        // only the Unix side can swap it.
        ASSERT_FALSE(MoveFileExW(held().c_str(), (base_ / "moved").c_str(), 0));
        const std::string from = testing::hostPathOf(held());
        ASSERT_FALSE(from.empty());
        ASSERT_TRUE(testing::runHostShell("mv '" + from + "' '" + from + ".real' && ln -s '" +
                                              testing::hostPathOf(outside()) + "' '" + from + "'",
                                          base_ / "swapped"));
        swapped_ = true;
        // By name, the held directory's path now leads outside.
        ASSERT_TRUE(existsByName(held() / "outside-only.txt"));
        ASSERT_FALSE(existsByName(held() / "inside-only.txt"));
    }

    fs::path held() const { return base_ / "held"; }
    fs::path real() const { return base_ / "held.real"; }
    fs::path outside() const { return base_ / "outside"; }

    // Everything outside is as it was before the operation.
    void expectOutsideUntouched() const {
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(outside()))
            names.insert(entry.path().lexically_relative(outside()).generic_string());
        EXPECT_EQ(names, (std::set<std::string>{"a.txt", "del.txt", "outside-only.txt", "sub",
                                                "sub/inner.txt"}));
        for (const char* name : {"a.txt", "del.txt", "sub/inner.txt"}) {
            if (existsByName(outside() / name))
                EXPECT_EQ(readFile(outside() / name), std::string("outside ") + name);
        }
    }

    std::unique_ptr<RootedDirectory> directory;

  private:
    fs::path base_;
    bool swapped_ = false;
};

// One case per kind of operation, each made through the held directory after
// the swap: it works in the real directory or fails, and never reaches
// behind the link.
TEST(SwappedDirectoryTest, OperationsStayInTheHeldDirectory) {
    if (!testing::runningUnderWine())
        GTEST_SKIP() << "the swap is made at the Unix level beneath Wine; on Windows the same "
                        "attack is a mount point set on the held directory";
    struct Case {
        const char* name;
        std::function<void(SwappedDirectory&, RootedDirectory&)> operate;
    };
    const std::vector<Case> cases = {
        {"open",
         [](SwappedDirectory&, RootedDirectory& held) {
             std::error_code ec;
             auto file = held.openFile("a.txt", OpenMode::ReadShared, ec);
             ASSERT_FALSE(ec) << ec.message();
             char bytes[64] = {};
             std::size_t got = 0;
             file->read(bytes, sizeof(bytes), got, ec);
             EXPECT_EQ(std::string(bytes, got), "inside a.txt");
         }},
        {"list",
         [](SwappedDirectory&, RootedDirectory& held) {
             std::error_code ec;
             std::set<std::string> names;
             for (const DirectoryEntry& entry : held.list(ec))
                 names.insert(entry.path.filename().string());
             ASSERT_FALSE(ec) << ec.message();
             EXPECT_EQ(names,
                       (std::set<std::string>{"a.txt", "del.txt", "inside-only.txt", "sub"}));
         }},
        {"create file",
         [](SwappedDirectory& t, RootedDirectory& held) {
             std::error_code ec;
             auto file = held.openFile("new.txt", OpenMode::CreateExclusive, ec);
             ASSERT_FALSE(ec) << ec.message();
             file.reset();
             EXPECT_TRUE(existsByName(t.real() / "new.txt"));
         }},
        {"create directory",
         [](SwappedDirectory& t, RootedDirectory& held) {
             std::error_code ec;
             EXPECT_TRUE(held.createDirectory("made", ec));
             EXPECT_FALSE(ec) << ec.message();
             EXPECT_TRUE(existsByName(t.real() / "made"));
         }},
        {"move",
         [](SwappedDirectory& t, RootedDirectory& held) {
             std::error_code ec;
             held.moveReplacing("a.txt", held, "b.txt", ec);
             if (!ec)
                 EXPECT_TRUE(existsByName(t.real() / "b.txt"));
         }},
        {"delete",
         [](SwappedDirectory& t, RootedDirectory& held) {
             std::error_code ec;
             held.removeFile("del.txt", ec);
             if (!ec)
                 EXPECT_FALSE(existsByName(t.real() / "del.txt"));
         }},
        {"removal walk",
         [](SwappedDirectory&, RootedDirectory& held) {
             std::error_code ec;
             removeTree(held, "sub", ec);
         }},
    };
    ScratchDirectory scratch;
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SwappedDirectory scene(scratch.path() / std::to_string(index++));
        scene.swap();
        if (::testing::Test::HasFatalFailure())
            return;
        c.operate(scene, *scene.directory);
        scene.expectOutsideUntouched();
    }
}

// A read-only file outside the installation, hard-linked into it: replacing
// or deleting the name inside leaves the file read-only under its other name.
TEST(ReadOnlyHardLinkTest, OtherNamesKeepTheAttribute) {
    ScratchDirectory scratch;
    const fs::path victim = scratch.path() / "outside" / "victim.txt";
    const fs::path inside = scratch.path() / "inside";
    writeFile(victim, "secret");
    writeFile(inside / "source.txt", "release bytes");
    ASSERT_TRUE(SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_READONLY));
    std::error_code ec;
    std::unique_ptr<RootedDirectory> directory = RootedDirectory::open(inside, ec);
    ASSERT_TRUE(directory) << ec.message();
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "deleted");
        const std::error_code linked = testing::createHardLink(victim, inside / "victim.txt");
        if (linked)
            GTEST_SKIP() << "the platform cannot create a hard link here: " << linked.message();
        if (replace) {
            directory->moveReplacing("source.txt", *directory, "victim.txt", ec);
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_EQ(readFile(inside / "victim.txt"), "release bytes");
        } else {
            directory->removeFile("victim.txt", ec);
            ASSERT_FALSE(ec) << ec.message();
            EXPECT_FALSE(existsByName(inside / "victim.txt"));
        }
        const DWORD attributes = GetFileAttributesW(victim.c_str());
        ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
        EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
        EXPECT_EQ(readFile(victim), "secret");
    }
    SetFileAttributesW(victim.c_str(), FILE_ATTRIBUTE_NORMAL);
}

}  // namespace
}  // namespace kestrovan::updater
