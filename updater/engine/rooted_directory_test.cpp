#include "updater/engine/rooted_directory.h"

#ifndef _WIN32
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "updater/testing/posix_acl.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_test_support.h"
#include "updater/testing/open_to_everyone.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;

// An error without the path a refusal of the trust rule names, to compare
// with a code made here.
std::error_code withoutPath(const std::error_code& ec) {
    return isUntrustedError(ec) ? untrustedError(trustProblemOf(ec)) : ec;
}

// An installation directory "root" and, outside it, a file and a directory
// that another local user would like the updater to write or delete.
class PlantedLinkTest : public ::testing::Test {
  public:
    PlantedLinkTest() {
        writeFile(victimFile(), "secret");
        fs::permissions(victimFile(), fs::perms::owner_read | fs::perms::owner_write);
        writeFile(victimDirectory() / "keep.txt", "keep");
        writeFile(root() / "source.txt", "release bytes");
        fs::create_directories(root() / "tree" / "inner");
        writeFile(root() / "tree" / "inner" / "a.txt", "a");
    }

    fs::path root() const { return scratch_.path() / "root"; }
    fs::path victimFile() const { return scratch_.path() / "outside" / "victim.txt"; }
    fs::path victimDirectory() const { return scratch_.path() / "outside" / "dir"; }

    // Plants a link or skips the test with the platform's reason.
    bool plant(const fs::path& target, const fs::path& link, bool directory) {
        const std::error_code ec = testing::createSymbolicLink(target, link, directory);
        if (ec) {
            reason_ = "the platform cannot create a symbolic link here: " + ec.message();
            return false;
        }
        return true;
    }

    void expectVictimsUntouched() const {
        EXPECT_EQ(readFile(victimFile()), "secret");
        if (!testing::windowsPaths()) {
            EXPECT_EQ(fs::status(victimFile()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(victimDirectory()))
            names.insert(entry.path().filename().string());
        EXPECT_EQ(names, std::set<std::string>{"keep.txt"});
        EXPECT_EQ(readFile(victimDirectory() / "keep.txt"), "keep");
    }

    ScratchDirectory scratch_;
    std::string reason_;
};

// Each case plants a link inside the installation where the updater works,
// then performs the operation that must neither follow it nor fail to notice
// it. The real file system is used: these are real links.
TEST_F(PlantedLinkTest, NoOperationWritesOrDeletesThroughALink) {
    struct Case {
        const char* name;
        std::function<bool(PlantedLinkTest&)> plant;
        std::function<void(PlantedLinkTest&, FileSystem&)> operate;
    };
    const std::vector<Case> cases = {
        {"exclusive create at a link to a file",
         [](PlantedLinkTest& t) { return t.plant(t.victimFile(), t.root() / "a.new", false); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             EXPECT_EQ(files.openFile(t.root() / "a.new", OpenMode::CreateExclusive, ec, 0644),
                       nullptr);
             EXPECT_TRUE(ec);
         }},
        {"exclusive create at a dangling link",
         [](PlantedLinkTest& t) {
             return t.plant(t.victimDirectory() / "planted.txt", t.root() / "a.new", false);
         },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             EXPECT_EQ(files.openFile(t.root() / "a.new", OpenMode::CreateExclusive, ec), nullptr);
             EXPECT_TRUE(ec);
         }},
        {"journal temporary created over a link replaces the link itself",
         [](PlantedLinkTest& t) {
             return t.plant(t.victimFile(), t.root() / "journal.new", false);
         },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             auto file = files.openFile(t.root() / "journal.new", OpenMode::CreateTruncate, ec);
             ASSERT_FALSE(ec) << ec.message();
             std::size_t written = 0;
             file->write("journal", 7, written, ec);
             file.reset();
             EXPECT_EQ(readFile(t.root() / "journal.new"), "journal");
             EXPECT_EQ(files.attributes(t.root() / "journal.new", ec).reparsePoint, false);
         }},
        {"copy onto a temporary name that is a link",
         [](PlantedLinkTest& t) { return t.plant(t.victimFile(), t.root() / "b.new", false); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             files.copyFile(t.root() / "source.txt", t.root() / "b.new", ec);
             EXPECT_TRUE(ec);
         }},
        {"copy from a link",
         [](PlantedLinkTest& t) { return t.plant(t.victimFile(), t.root() / "from.txt", false); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             files.copyFile(t.root() / "from.txt", t.root() / "copy.txt", ec);
             EXPECT_EQ(ec, linkRefusedError());
             EXPECT_FALSE(fs::exists(t.root() / "copy.txt"));
         }},
        {"open for writing through a link",
         [](PlantedLinkTest& t) { return t.plant(t.victimFile(), t.root() / "c.txt", false); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             EXPECT_EQ(files.openFile(t.root() / "c.txt", OpenMode::ReadWriteExisting, ec),
                       nullptr);
             EXPECT_EQ(ec, linkRefusedError());
         }},
        {"create beneath a directory link",
         [](PlantedLinkTest& t) { return t.plant(t.victimDirectory(), t.root() / "sub", true); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             EXPECT_EQ(files.openFile(t.root() / "sub" / "x.new", OpenMode::CreateExclusive, ec),
                       nullptr);
             EXPECT_EQ(ec, linkRefusedError());
         }},
        {"directory creation through a directory link",
         [](PlantedLinkTest& t) { return t.plant(t.victimDirectory(), t.root() / "sub", true); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             files.createDirectories(t.root() / "sub" / "made" / "deeper", ec);
             EXPECT_EQ(ec, linkRefusedError());
         }},
        {"move into a directory link",
         [](PlantedLinkTest& t) { return t.plant(t.victimDirectory(), t.root() / "sub", true); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             files.moveReplacing(t.root() / "source.txt", t.root() / "sub" / "keep.txt", ec);
             EXPECT_EQ(ec, linkRefusedError());
             EXPECT_TRUE(fs::exists(t.root() / "source.txt"));
         }},
        {"recursive removal of a tree holding a directory link",
         [](PlantedLinkTest& t) {
             return t.plant(t.victimDirectory(), t.root() / "tree" / "inner" / "out", true);
         },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             EXPECT_EQ(files.removeAll(t.root() / "tree", ec), 4u);
             EXPECT_FALSE(ec) << ec.message();
             EXPECT_FALSE(fs::exists(fs::symlink_status(t.root() / "tree")));
         }},
        {"removal of a link removes the link",
         [](PlantedLinkTest& t) { return t.plant(t.victimFile(), t.root() / "d.txt", false); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             files.removeFile(t.root() / "d.txt", ec);
             EXPECT_FALSE(ec) << ec.message();
             EXPECT_FALSE(fs::exists(fs::symlink_status(t.root() / "d.txt")));
         }},
        {"recursive removal of a directory link itself",
         [](PlantedLinkTest& t) { return t.plant(t.victimDirectory(), t.root() / "sub", true); },
         [](PlantedLinkTest& t, FileSystem& files) {
             std::error_code ec;
             EXPECT_EQ(files.removeAll(t.root() / "sub", ec), 1u);
             EXPECT_FALSE(ec) << ec.message();
         }},
    };
    // Once walked from the root per operation, once from the installation
    // directory held open: the elements beneath a held directory are still
    // opened one by one without following links.
    for (const bool held : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (held ? " (root held)" : ""));
            std::optional<HeldDirectories> holding;
            if (held)
                holding.emplace(realFileSystem(), std::vector<fs::path>{root()});
            std::error_code ignored;
            fs::remove(root() / "a.new", ignored);
            fs::remove(root() / "b.new", ignored);
            fs::remove(root() / "c.txt", ignored);
            fs::remove(root() / "d.txt", ignored);
            fs::remove(root() / "from.txt", ignored);
            fs::remove(root() / "journal.new", ignored);
            fs::remove(root() / "sub", ignored);
            fs::create_directories(root() / "tree" / "inner");
            writeFile(root() / "tree" / "inner" / "a.txt", "a");
            writeFile(root() / "source.txt", "release bytes");
            if (!c.plant(*this))
                GTEST_SKIP() << reason_;
            c.operate(*this, realFileSystem());
            expectVictimsUntouched();
        }
}

// The walk from the root stops at the first element that is not a real
// directory and names it; the directory it opens is named as given (made
// absolute on Windows, lexically normal).
struct WalkCase {
    const char* name;
    fs::path path;
    fs::path refused;  // empty: opened
    std::error_code expected;
};

void expectWalks(const std::vector<WalkCase>& cases) {
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::path refused;
        std::unique_ptr<RootedDirectory> opened = RootedDirectory::open(c.path, ec, &refused);
        if (c.refused.empty()) {
            ASSERT_TRUE(opened) << ec.message();
            EXPECT_EQ(opened->path(), c.path.lexically_normal());
            EXPECT_TRUE(refused.empty());
            continue;
        }
        EXPECT_FALSE(opened);
        EXPECT_TRUE(ec);
        if (c.expected) {
            EXPECT_EQ(ec, c.expected) << ec.message();
        }
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(WalkFromTheRootTest, RefusalNamesTheElementTheWalkStoppedAt) {
    ScratchDirectory scratch;
    const fs::path base = scratch.path().lexically_normal();
    fs::create_directories(base / "a" / "b");
    writeFile(base / "file", "not a directory");
    expectWalks({
        {"real directories", base / "a" / "." / "b" / "", {}, {}},
        {"a file above the last element", base / "file" / "b", base / "file", {}},
        {"a missing element", base / "missing" / "b", base / "missing", {}},
    });
}

// The link is put in place of a real directory at the host's level, the one
// way to meet a link under Wine, which follows it: there the walk must see
// that the handle it got reports itself elsewhere.
TEST(WalkFromTheRootTest, LinkAnywhereOnThePathIsRefused) {
    ScratchDirectory scratch;
    const fs::path base = scratch.path().lexically_normal();
    fs::create_directories(base / "outside" / "b");
    fs::create_directories(base / "link" / "b");
    std::string reason;
    if (!testing::swapForHostLink(base / "link", base / "outside", reason))
        GTEST_SKIP() << "the platform cannot create a directory link: " << reason;
    struct Restore {
        fs::path swapped;
        ~Restore() { testing::restoreSwapped(swapped); }
    } restore{base / "link"};
    expectWalks({
        {"a link as the last element", base / "link", base / "link", linkRefusedError()},
        {"a link above the last element", base / "link" / "b", base / "link", linkRefusedError()},
    });
}

// A held directory that is removed and created again is opened again: nothing
// is written into the removed one (POSIX: a stale descriptor would create the
// file in an unlinked directory; Windows: the held handles would block the
// removal).
TEST(HeldDirectoryTest, RemovedAndRecreatedDirectoryIsOpenedAgain) {
    ScratchDirectory scratch;
    const fs::path work = scratch.path() / "work";
    FileSystem& files = realFileSystem();
    HeldDirectories holding(files, {work});
    std::error_code ec;
    EXPECT_TRUE(files.createDirectories(work / "a" / "b", ec));
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_FALSE(files.createDirectories(work / "a" / "b", ec));
    ASSERT_FALSE(ec) << ec.message();
    files.openFile(work / "a" / "first.txt", OpenMode::CreateExclusive, ec);
    ASSERT_FALSE(ec) << ec.message();

    EXPECT_EQ(files.removeAll(work, ec), 4u);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(files.createDirectories(work, ec));
    ASSERT_FALSE(ec) << ec.message();
    auto file = files.openFile(work / "second.txt", OpenMode::CreateExclusive, ec);
    ASSERT_FALSE(ec) << ec.message();
    file.reset();
    EXPECT_TRUE(fs::is_regular_file(work / "second.txt"));
    std::vector<DirectoryEntry> entries = files.listDirectory(work, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path.filename(), "second.txt");
}

// A hard link to a file outside, planted at a name the updater creates: the
// updater must create a new file instead of writing into the linked one.
TEST_F(PlantedLinkTest, HardLinkAtACreatedNameIsNotWrittenThrough) {
    const std::error_code linked = testing::createHardLink(victimFile(), root() / "journal.new");
    if (linked)
        GTEST_SKIP() << "the platform cannot create a hard link here: " << linked.message();
    std::error_code ec;
    auto file = realFileSystem().openFile(root() / "journal.new", OpenMode::CreateTruncate, ec);
    ASSERT_FALSE(ec) << ec.message();
    std::size_t written = 0;
    file->write("journal", 7, written, ec);
    file.reset();
    EXPECT_EQ(readFile(root() / "journal.new"), "journal");
    fs::remove(root() / "journal.new");
    ASSERT_FALSE(testing::createHardLink(victimFile(), root() / "copy.new"));
    realFileSystem().copyFile(root() / "source.txt", root() / "copy.new", ec);
    EXPECT_TRUE(ec) << "a copy onto an existing name must fail";
    expectVictimsUntouched();
}

// Windows under Wine cannot create junctions, so the walk's rule is shown
// through a rooted directory that reports one: the walk removes the reparse
// point as an entry and never opens or lists it.
class ScriptedDirectory final : public RootedDirectory {
  public:
    struct Log {
        std::vector<std::string> calls;
    };
    // name -> attributes; a directory's children are the names prefixed "name/".
    ScriptedDirectory(std::string prefix, std::map<std::string, PathAttributes>& entries, Log& log)
        : RootedDirectory(prefix), prefix_(std::move(prefix)), entries_(entries), log_(log) {}

    std::unique_ptr<RootedDirectory> openDirectory(const fs::path& name, std::error_code& ec,
                                                   TrustScope) override {
        log_.calls.push_back("open " + full(name));
        ec.clear();
        return std::make_unique<ScriptedDirectory>(full(name), entries_, log_);
    }
    bool removeEntry(const fs::path& name, std::error_code& ec, bool /*durable*/ = true) override {
        log_.calls.push_back("remove " + full(name));
        ec.clear();
        return entries_.erase(full(name)) == 1;
    }
    PathAttributes entryAttributes(const fs::path& name, std::error_code& ec) override {
        auto it = entries_.find(full(name));
        if (it == entries_.end()) {
            ec = std::make_error_code(std::errc::no_such_file_or_directory);
            return {};
        }
        ec.clear();
        return it->second;
    }
    std::vector<DirectoryEntry> list(std::error_code& ec) override {
        log_.calls.push_back("list " + prefix_);
        std::vector<DirectoryEntry> children;
        for (const auto& [key, attributes] : entries_) {
            if (fs::path(key).parent_path() == fs::path(prefix_))
                children.push_back({fs::path(key), fs::file_type::unknown});
        }
        ec.clear();
        return children;
    }
    std::unique_ptr<FileHandle> openFile(const fs::path&, OpenMode, std::error_code& ec,
                                         std::uint32_t) override {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return nullptr;
    }
    void moveReplacing(const fs::path&, RootedDirectory&, const fs::path&,
                       std::error_code& ec) override {
        ec = std::make_error_code(std::errc::operation_not_supported);
    }
    void removeFile(const fs::path& name, std::error_code& ec) override { removeEntry(name, ec); }
    bool createDirectory(const fs::path&, std::error_code& ec, std::uint32_t) override {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return false;
    }
    void checkTrust(TrustScope, std::error_code& ec) override { ec.clear(); }
    void checkFileTrust(const fs::path&, std::error_code& ec) override { ec.clear(); }
    void appendToFile(const fs::path&, const std::string&, std::error_code& ec) override {
        ec = std::make_error_code(std::errc::operation_not_supported);
    }
    void sync(std::error_code& ec) override { ec.clear(); }

  protected:
    std::unique_ptr<FileHandle> openCopySource(const fs::path&, CopySource, CarriedAttributes&,
                                               std::error_code& ec) override {
        ec = std::make_error_code(std::errc::operation_not_supported);
        return nullptr;
    }

  private:
    std::string full(const fs::path& name) const {
        return (fs::path(prefix_) / name).generic_string();
    }
    std::string prefix_;
    std::map<std::string, PathAttributes>& entries_;
    Log& log_;
};

TEST(RemovalWalkTest, ReparsePointsAreRemovedNeverEntered) {
    std::map<std::string, PathAttributes> entries = {
        {"w/tx", {true, false}},
        {"w/tx/backup", {true, false}},
        {"w/tx/backup/a.txt", {false, false}},
        {"w/tx/junction", {true, true}},    // a junction to a directory outside
        {"w/tx/file-link", {false, true}},  // a file symbolic link
    };
    // What lies behind the junction as far as a walk that follows it would see.
    entries["w/tx/junction/system.dll"] = {false, false};
    ScriptedDirectory::Log log;
    ScriptedDirectory workspace("w", entries, log);
    std::error_code ec;
    EXPECT_EQ(removeTree(workspace, "tx", ec), 5u);
    EXPECT_FALSE(ec);
    for (const std::string& call : log.calls) {
        EXPECT_EQ(call.find("junction/"), std::string::npos) << call;
        EXPECT_NE(call, "open w/tx/junction");
        EXPECT_NE(call, "list w/tx/junction");
    }
    EXPECT_EQ(entries.count("w/tx/junction/system.dll"), 1u);
    EXPECT_EQ(entries.size(), 1u);
}

// The rule on the walk itself: a directory every account may write is
// refused as the directory worked in and as one walked through; another
// account's directory likewise (POSIX, where the test can hand it over).
TEST(TrustRuleTest, WalksRefuseDirectoriesOthersCanChange) {
    testing::ScratchDirectory scratch;
    const fs::path shared = scratch.path() / "shared";
    fs::create_directories(shared / "below");
    std::error_code ec;
    ASSERT_TRUE(RootedDirectory::open(shared / "below", ec)) << ec.message();
    ASSERT_TRUE(testing::openToEveryone(shared));
    fs::path refused;
    for (const fs::path& path : {shared, shared / "below"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(RootedDirectory::open(path, ec, &refused));
        EXPECT_EQ(withoutPath(ec), untrustedError(TrustProblem::WritableByAnotherAccount))
            << ec.message();
        EXPECT_EQ(refused, shared.lexically_normal());
        // The error itself names what was refused, for the message.
        EXPECT_EQ(refusedPath(ec), displayPath(shared.lexically_normal()));
    }
    std::unique_ptr<RootedDirectory> top = RootedDirectory::open(scratch.path(), ec);
    ASSERT_TRUE(top) << ec.message();
    EXPECT_FALSE(top->openDirectory("shared", ec));
    EXPECT_EQ(withoutPath(ec), untrustedError(TrustProblem::WritableByAnotherAccount));
    // Nothing is created beneath it either.
    realFileSystem().createDirectories(shared / "made", ec);
    EXPECT_TRUE(isUntrustedError(ec)) << ec.message();
    EXPECT_FALSE(fs::exists(shared / "made"));
#ifdef _WIN32
    // Wine gives every file the owner of its Unix file, which a Windows
    // program cannot change; the POSIX build shows the owner case.
#else
    if (::geteuid() == 0) {
        const fs::path theirs = scratch.path() / "theirs";
        fs::create_directories(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(RootedDirectory::open(theirs, ec));
        EXPECT_EQ(withoutPath(ec), untrustedError(TrustProblem::OwnedByAnotherAccount));
    }
#endif
}

#ifndef _WIN32
// The rule reads the ACLs as well as the mode: with an access ACL the mode's
// group bits are only the mask, so a named entry may grant write that the
// mode does not show, and a mask may show write that no entry grants. A
// directory's default ACL is what every entry created in it receives. The
// group used is "nogroup" (65534), never the owner's private group.
TEST(TrustRuleTest, AclCases) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can give the directories a group of another account";
    constexpr std::uint32_t kOther = 65534;
    using testing::AclGrant;
    struct Case {
        const char* name;
        bool defaultAcl;
        std::uint16_t groupPermissions;
        std::vector<AclGrant> grants;
        std::uint16_t mask;
        TrustProblem acted;  // opened as the directory worked in
        TrustProblem above;  // walked through
    };
    const TrustProblem none = TrustProblem::None;
    const TrustProblem acl = TrustProblem::WritableThroughAcl;
    const Case cases[] = {
        {"named user with write", false, 05, {{false, kOther, 07}}, 07, acl, acl},
        {"named group with write", false, 05, {{true, kOther, 07}}, 07, acl, acl},
        {"owning group's own entry with write", false, 07, {}, 07, acl, acl},
        {"mask with write, no entry granting it", false, 05, {}, 07, none, none},
        {"named user with write the mask withholds",
         false,
         05,
         {{false, kOther, 07}},
         05,
         none,
         none},
        {"named user and group reading only",
         false,
         05,
         {{false, kOther, 05}, {true, kOther, 05}},
         05,
         none,
         none},
        {"named user of the updater's own account", false, 05, {{false, 0, 07}}, 07, none, none},
        {"default ACL with write",
         true,
         05,
         {{false, kOther, 07}},
         07,
         TrustProblem::DefaultAclGrantsWrite,
         none},
        {"default ACL reading only", true, 05, {{false, kOther, 05}}, 05, none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDirectory scratch;
        const fs::path directory = scratch.path() / "dir";
        fs::create_directories(directory / "below");
        ASSERT_EQ(::chown(directory.c_str(), 0, kOther), 0);
        ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
        const int error =
            testing::setAcl(directory, c.defaultAcl, c.groupPermissions, c.grants, c.mask);
        if (error == ENOTSUP || error == EOPNOTSUPP)
            GTEST_SKIP() << "the file system of the scratch directory has no ACLs";
        ASSERT_EQ(error, 0) << std::strerror(error);
        auto expected = [](TrustProblem problem) {
            return problem == TrustProblem::None ? std::error_code() : untrustedError(problem);
        };
        std::error_code ec;
        RootedDirectory::open(directory, ec);
        EXPECT_EQ(withoutPath(ec), expected(c.acted)) << ec.message();
        RootedDirectory::open(directory / "below", ec);
        EXPECT_EQ(withoutPath(ec), expected(c.above)) << ec.message();
        // A tree walk meets it as a directory worked in.
        realFileSystem().listTree(scratch.path(), ec);
        EXPECT_EQ(withoutPath(ec), expected(c.acted)) << ec.message();
    }
}

// A file of the updater's state is read back, or copied, only while it is
// still the updater's alone: its own account's or root's, no write for
// others (mode or ACL), one name. Anything else fails the open on the
// descriptor that would have been read.
TEST(ReadBackTest, OnlyTheUpdatersOwnFilesAreReadBack) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can hand a file to another account";
    {
        testing::ScratchDirectory probe;
        if (testing::setAcl(probe.path(), false, 05, {}, 05) != 0)
            GTEST_SKIP() << "the file system of the scratch directory has no ACLs";
    }
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::error_code expected;
    };
    const std::error_code otherName = std::make_error_code(std::errc::invalid_argument);
    const Case cases[] = {
        {"the updater's own", [](const fs::path&) {}, {}},
        {"another account's",
         [](const fs::path& file) { ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0); },
         untrustedError(TrustProblem::OwnedByAnotherAccount)},
        {"writable by others",
         [](const fs::path& file) { ASSERT_EQ(::chmod(file.c_str(), 0666), 0); },
         untrustedError(TrustProblem::WritableByAnotherAccount)},
        {"writable through its ACL",
         [](const fs::path& file) {
             ASSERT_EQ(testing::setAcl(file, false, 04, {{false, 65534, 06}}, 06), 0);
         },
         untrustedError(TrustProblem::WritableThroughAcl)},
        {"with a second name",
         [](const fs::path& file) {
             ASSERT_EQ(::link(file.c_str(), (file.parent_path() / "other").c_str()), 0);
         },
         otherName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScratchDirectory scratch;
        const fs::path file = scratch.path() / "journal.0";
        writeFile(file, "state");
        ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
        c.change(file);
        const std::error_code expected = c.expected;
        std::error_code ec;
        std::unique_ptr<FileHandle> read = realFileSystem().openFile(file, OpenMode::ReadBack, ec);
        EXPECT_EQ(withoutPath(ec), expected) << ec.message();
        EXPECT_EQ(read == nullptr, static_cast<bool>(expected));
        realFileSystem().copyFile(file, scratch.path() / "copy", ec, kSizeWhenOpened,
                                  CopySource::ReadBack);
        EXPECT_EQ(withoutPath(ec), expected) << ec.message();
        EXPECT_EQ(fs::exists(scratch.path() / "copy"), !expected);
        // An original of the installation is copied whatever its mode.
        realFileSystem().copyFile(file, scratch.path() / "original-copy", ec);
        EXPECT_FALSE(ec) << ec.message();
    }
}

// What the updater creates never lets another account write it, whatever
// the bits it is asked for or copies: reading and execution are kept.
TEST(CreatedModesTest, NoWriteForTheGroupOrOthers) {
    testing::ScratchDirectory scratch;
    const fs::path from = scratch.path() / "stage-file";
    writeFile(from, "release bytes");
    ASSERT_EQ(::chmod(from.c_str(), 0777), 0);
    std::error_code ec;
    realFileSystem().copyFile(from, scratch.path() / "copy", ec);
    ASSERT_FALSE(ec) << ec.message();
    auto modeOf = [](const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    };
    EXPECT_EQ(modeOf(scratch.path() / "copy"), 0755u);
    realFileSystem().openFile(scratch.path() / "made", OpenMode::CreateExclusive, ec, 0666);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(modeOf(scratch.path() / "made"), 0644u);
    realFileSystem().createDirectories(scratch.path() / "dir", ec, 0777);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(modeOf(scratch.path() / "dir"), 0755u);
}

// A copy takes exactly its source's permission bits less write for the group
// and others and the set-id and sticky bits, whatever the umask; a source
// without any bit gives a copy without any.
TEST(CreatedModesTest, CopiesTakeTheSourcesBitsLessWriteForOthers) {
    const std::pair<mode_t, mode_t> cases[] = {
        {0, 0},       {0400, 0400},  {0600, 0600},  {0755, 0755},
        {0777, 0755}, {04755, 0755}, {01666, 0644},
    };
    const mode_t umask = ::umask(0077);
    for (const auto& [source, copied] : cases) {
        SCOPED_TRACE(source);
        testing::ScratchDirectory scratch;
        const fs::path from = scratch.path() / "original";
        writeFile(from, "release bytes");
        ASSERT_EQ(::chmod(from.c_str(), source), 0);
        std::error_code ec;
        realFileSystem().copyFile(from, scratch.path() / "copy", ec);
        ASSERT_FALSE(ec) << ec.message();
        struct stat info {};
        ASSERT_EQ(::lstat((scratch.path() / "copy").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, copied);
        EXPECT_EQ(info.st_size, 13);
    }
    ::umask(umask);
}
#endif

#ifndef _WIN32
// A directory the updater may search and write but not read can only be
// opened O_PATH, which fsync refuses: a change to it fails instead of passing
// as durable. Shown as an account other than root (root reads everything):
// nobody, in a child process.
TEST(DirectorySyncTest, DirectoryThatCannotBeSyncedFailsTheChange) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can switch to the account nobody";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no account nobody";
    testing::ScratchDirectory scratch;
    fs::permissions(scratch.path(), fs::perms(0755));
    const fs::path unreadable = scratch.path() / "unreadable";
    fs::create_directory(unreadable);
    ASSERT_EQ(::chown(unreadable.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    fs::permissions(unreadable, fs::perms(0300));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0)
            ::_exit(3);
        std::error_code ec;
        std::unique_ptr<RootedDirectory> directory = RootedDirectory::open(unreadable, ec);
        if (ec)
            ::_exit(4);
        directory->createDirectory("made", ec);
        ::_exit(ec ? 0 : 1);  // 1: the change passed as durable
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not synced, yet reported durable";
}
#endif
}  // namespace
}  // namespace kestrovan::updater
