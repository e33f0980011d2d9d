/*
 * Tests locking, hashing, copying and whole-tree verification of release files on real files in
 * scratch directories, with injected faults for errors a disk does not give on demand. The tree
 * tests share a fixture that records a file's size and digest in the inventory right after writing
 * it, so tree and inventory agree until a case changes the disk. Such a case pairs a change with
 * the message it must lead to, and the fixture is rebuilt before the next one. Where Windows and
 * POSIX behave differently, the tests branch at run time.
 */
#include "updater/engine/release_source.h"

#include <gtest/gtest.h>

#include <functional>

#include "updater/engine/durable_file.h"
#include "updater/engine/engine_test_support.h"
#include "updater/engine/fault_injection.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScratchDirectory;
using testing::writeFile;

// Uses the code under test, so digests from here prove agreement only; Sha256KnownValues ties them
// to fixed values. The temporary record closes its handle when the statement ends, so the file can
// be rewritten or renamed afterwards.
std::string sha256Of(const fs::path& path) {
    return LockedReleaseFile::open(realFileSystem(), path).sha256Hex();
}

TEST(LockedReleaseFileTest, Sha256KnownValues) {
    ScratchDirectory scratch;
    // The three lengths take different ways through the read loop: nothing to read, a single short
    // read, and 1,000,000 bytes, which is 15 full blocks of 65,536 plus 16,960.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [content, digest] : cases) {
        writeFile(scratch.path() / "f", content);
        // Declared inside the loop so that the lock is gone before the next round writes to the
        // same name.
        LockedReleaseFile file = LockedReleaseFile::open(realFileSystem(), scratch.path() / "f");
        EXPECT_EQ(file.size, content.size());
        EXPECT_EQ(file.sha256Hex(), digest);
        // The position is back at the start: hashing again gives the same.
        EXPECT_EQ(file.sha256Hex(), digest);
    }
}

TEST(LockedReleaseFileTest, CopyWritesTheVerifiedBytes) {
    ScratchDirectory scratch;
    // Three full blocks of 65,536 bytes and a last one of 3,392, so the copy has to join several
    // reads and writes.
    const std::string content(200000, 'k');
    writeFile(scratch.path() / "release.bin", content);
    const fs::path temporary = scratch.path() / "target" / "deep" / "release.bin.tmp";
    // copyTo creates its temporary exclusively, so it can succeed here only if it removes this
    // file first.
    writeFile(temporary, "stale temporary");
    fs::permissions(scratch.path() / "release.bin", fs::perms(0750));

    LockedReleaseFile file =
        LockedReleaseFile::open(realFileSystem(), scratch.path() / "release.bin");
    ASSERT_TRUE(file.copyTo(realFileSystem(), temporary, sha256Of(scratch.path() / "release.bin")));
    EXPECT_EQ(readFile(temporary), content);
    if (!testing::windowsPaths()) {
        EXPECT_EQ(fs::status(temporary).permissions(), fs::perms(0750));
    }
}

// While the file is locked, nobody can change the bytes that will be copied:
// Windows refuses writers through the share mode; POSIX cannot, so the copy
// itself refuses bytes that differ from the verified ones.
TEST(LockedReleaseFileTest, LockedFileCannotBeChangedUnderTheCopy) {
    ScratchDirectory scratch;
    const fs::path release = scratch.path() / "release.bin";
    writeFile(release, "verified content");
    LockedReleaseFile file = LockedReleaseFile::open(realFileSystem(), release);
    // Hashing also rewinds. copyTo reads from the current position and expects the full recorded
    // size, so it depends on that when it follows on the same record.
    const std::string verified = file.sha256Hex();

    std::error_code ec;
    auto reader = realFileSystem().openFile(release, OpenMode::ReadShared, ec);
    EXPECT_FALSE(ec) << "reading must stay possible: " << ec.message();
    // Leaves `file` as the only open handle, so that a refusal of the writer can come only from
    // its share mode.
    reader.reset();
    auto writer = realFileSystem().openFile(release, OpenMode::ReadWriteExisting, ec);
    if (testing::windowsPaths()) {
        EXPECT_EQ(ec, sharingViolationError()) << ec.message();
        return;
    }
    ASSERT_FALSE(ec) << ec.message();
    writer.reset();
    writeFile(release, "VERIFIED CONTENT");  // same size, other bytes
    const fs::path temporary = scratch.path() / "copy.tmp";
    // Both contents are 16 bytes long, so the size checks in copyTo pass and only the digest
    // differs. That is reported as false, not as an exception.
    EXPECT_FALSE(file.copyTo(realFileSystem(), temporary, verified)) << "changed bytes were copied";
    EXPECT_FALSE(fs::exists(temporary));
}

TEST(LockedReleaseFileTest, FailedCopyLeavesNoTemporary) {
    ScratchDirectory scratch;
    writeFile(scratch.path() / "release.bin", std::string(150000, 'x'));
    const fs::path temporary = scratch.path() / "copy.tmp";
    // This must be the true digest: on a mismatch copyTo returns false before it reaches the
    // flush.
    const std::string digest = sha256Of(scratch.path() / "release.bin");
    for (const FileOperation kind : {FileOperation::Write, FileOperation::Flush}) {
        SCOPED_TRACE(fileOperationName(kind));
        LockedReleaseFile file =
            LockedReleaseFile::open(realFileSystem(), scratch.path() / "release.bin");
        FaultInjectingFileSystem faults;
        // The 150,000 bytes are written in three blocks, so failing the second write leaves 65,536
        // bytes in a partial temporary that has to be deleted. The flush happens once, after the
        // last block. The release file was opened through the real file system, so its reads are
        // not affected.
        faults.failOperation(kind == FileOperation::Write ? 2 : 1, diskFullError(), kind);
        try {
            (void)file.copyTo(faults, temporary, digest);
            ADD_FAILURE() << "copy succeeded";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), diskFullError());
            EXPECT_EQ(std::string(e.what()),
                      "Could not copy locked release source: " + diskFullError().message());
        }
        EXPECT_FALSE(fs::exists(temporary));
    }
}

// Declared ahead because the fixture takes these cases as a parameter while their callbacks take
// the fixture. A reference to a vector of the incomplete type is enough for the declaration of
// expectRefusals.
struct DifferenceCase;

// The members are public because the case lambdas stand outside the class and use them directly.
class ReleaseSourceTest : public ::testing::Test {
  public:
    // Runs again for every case in expectRefusals, which must empty the inventory first: add()
    // only appends, and a leftover entry would be a duplicate that no longer matches the tree.
    void SetUp() override {
        source_ = scratch_.path() / "release";
        add(L"Kestrovan.exe", "MZ application");
        // Longer than one block of 65,536 bytes, so hashing it takes more than one read.
        add(L"bin/core.dll", std::string(70000, 'c'));
        add(L"bin/empty.dat", "");
        // The accented name takes both sides of the comparison through the UTF-8 conversion.
        add(L"data/d\u00e9j\u00e0.txt", "accent");
        // Not in the inventory, and still no difference: the walk checks a directory's name and
        // type but lists only regular files.
        fs::create_directories(source_ / "empty-directory");
    }

    void add(const std::wstring& relative, const std::string& content) {
        writeFile(source_ / nativePath(relative), content);
        inventory_.push_back({relative, content.size(), sha256Of(source_ / nativePath(relative))});
    }

    // Native separators throughout, so that the displayed path can be compared with the one in an
    // error message.
    fs::path file(const std::wstring& relative) const {
        return (source_ / nativePath(relative)).make_preferred();
    }

    // An empty result means the tree verified, so a change that goes unnoticed fails the test as
    // an empty string against the expected message.
    std::string verificationError() {
        try {
            verifyReleaseSource(realFileSystem(), source_, inventory_);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    void expectRefusals(const std::vector<DifferenceCase>& cases);

    ScratchDirectory scratch_;
    fs::path source_;
    SourceInventory inventory_;
};

TEST_F(ReleaseSourceTest, MatchingTreeVerifies) {
    EXPECT_EQ(verificationError(), "");
}

// The message is a callback because it may contain a path below the scratch directory, which is
// known only once the fixture exists.
struct DifferenceCase {
    const char* name;
    std::function<bool(ReleaseSourceTest&)> change;  // false: not possible here
    std::function<std::string(ReleaseSourceTest&)> message;
};

// For messages without a path. The text is captured by copy, since the parameter is gone by the
// time the case runs.
std::function<std::string(ReleaseSourceTest&)> fixedMessage(std::string text) {
    return [text](ReleaseSourceTest&) { return text; };
}

const std::string kTreeMismatch =
    "Release source tree does not exactly match authenticated inventory";

void ReleaseSourceTest::expectRefusals(const std::vector<DifferenceCase>& cases) {
    std::string skipped;
    for (const DifferenceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the release for every case.
        fs::remove_all(scratch_.path());
        fs::create_directories(scratch_.path());
        inventory_.clear();
        SetUp();
        if (!c.change(*this)) {
            skipped += std::string(skipped.empty() ? "" : ", ") + c.name;
            continue;
        }
        EXPECT_EQ(verificationError(), c.message(*this));
    }
    // GTEST_SKIP returns from the function, so it has to come after the loop, when the cases that
    // are possible here have run. A failure among them still fails the test.
    if (!skipped.empty())
        GTEST_SKIP() << "links cannot be created here; not run: " << skipped;
}

// Names and sizes are compared before any file is opened. The first four cases change one of these
// and get the tree message; the last two leave both alone and are caught only when the files are
// opened and hashed one by one.
TEST_F(ReleaseSourceTest, DifferencesAreRefusedWithTheirMessage) {
    expectRefusals({
        {"extra file",
         [](ReleaseSourceTest& t) {
             writeFile(t.file(L"data/extra.txt"), "x");
             return true;
         },
         fixedMessage(kTreeMismatch)},
        {"missing file",
         [](ReleaseSourceTest& t) {
             fs::remove(t.file(L"bin/empty.dat"));
             return true;
         },
         fixedMessage(kTreeMismatch)},
        {"resized file",
         [](ReleaseSourceTest& t) {
             // From 70,000 bytes to 5: the listing carries the size, so this is refused without
             // hashing.
             writeFile(t.file(L"bin/core.dll"), "short");
             return true;
         },
         fixedMessage(kTreeMismatch)},
        {"letter case differs",
         [](ReleaseSourceTest& t) {
             // Through another name: a case-only rename may be a no-op on a
             // case-insensitive file system.
             fs::rename(t.file(L"bin/core.dll"), t.file(L"bin/moving"));
             fs::rename(t.file(L"bin/moving"), t.file(L"bin/Core.dll"));
             return true;
         },
         fixedMessage(kTreeMismatch)},
        {"hard-linked file",
         [](ReleaseSourceTest& t) {
             std::error_code ec;
             // The second name lies outside the source directory. The tree therefore still matches
             // the inventory, and only the link count of 2 gives the file away.
             fs::create_hard_link(t.file(L"bin/core.dll"), t.scratch_.path() / "second-name", ec);
             return !ec;
         },
         [](ReleaseSourceTest& t) {
             return "Release source file has multiple hard links: " +
                    displayPath(t.file(L"bin/core.dll"));
         }},
        {"changed content, same size",
         [](ReleaseSourceTest& t) {
             // Both texts are 14 bytes, so the digest alone tells them apart.
             writeFile(t.file(L"Kestrovan.exe"), "MZ APPLICATION");
             return true;
         },
         [](ReleaseSourceTest& t) {
             return "Release source does not match authenticated inventory: " +
                    displayPath(t.file(L"Kestrovan.exe"));
         }},
    });
}

// Links below the root are refused during the walk, before the extra name could count as a tree
// mismatch. The root is checked earlier still, before the walk starts.
TEST_F(ReleaseSourceTest, LinksAreRefusedWithTheirMessage) {
    expectRefusals({
        {"symbolic link below the source",
         [](ReleaseSourceTest& t) {
             std::error_code ec;
             ec = testing::createSymbolicLink(t.file(L"bin/core.dll"), t.file(L"bin/link.dll"),
                                              false);
             return !ec;
         },
         fixedMessage("Release source contains a reparse point")},
        {"directory link below the source",
         [](ReleaseSourceTest& t) {
             std::error_code ec;
             // The target contains the source itself, so a walk that followed this link would keep
             // coming back to where it started.
             ec = testing::createSymbolicLink(t.scratch_.path(), t.file(L"up"), true);
             return !ec;
         },
         fixedMessage("Release source contains a reparse point")},
        {"source root is a link",
         [](ReleaseSourceTest& t) {
             // The moved release stays complete, so seen through the link it would match the
             // inventory. Only the check of the root's own attributes can refuse it.
             const fs::path real = t.scratch_.path() / "real-release";
             fs::rename(t.source_, real);
             std::error_code ec;
             ec = testing::createSymbolicLink(real, t.source_, true);
             return !ec;
         },
         fixedMessage("Release source root is a reparse point")},
    });
}

// std::system_error derives from std::runtime_error, so the one EXPECT_THROW below accepts both
// the failed open on Windows and the attribute refusal on POSIX.
TEST_F(ReleaseSourceTest, OpenRefusesLinksAndDirectories) {
    std::error_code ec;
    ec = testing::createSymbolicLink(file(L"Kestrovan.exe"), file(L"link.exe"), false);
    // Where links cannot be created only this part is left out; the directory and the missing file
    // are still tested.
    if (!ec) {
        try {
            LockedReleaseFile::open(realFileSystem(), file(L"link.exe"));
            ADD_FAILURE() << "link opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Release source is not a regular non-reparse file: " +
                                                 displayPath(file(L"link.exe")));
        }
    }
    // A directory: Windows refuses to open it without backup semantics; POSIX
    // opens it and the attribute check refuses it.
    EXPECT_THROW(LockedReleaseFile::open(realFileSystem(), file(L"bin")), std::runtime_error);
    try {
        LockedReleaseFile::open(realFileSystem(), file(L"missing"));
        ADD_FAILURE() << "missing file opened";
    } catch (const std::system_error& e) {
        EXPECT_TRUE(isNotFoundError(e.code()));
        // rfind from position 0 tests for a prefix. What follows it is the system's own text,
        // which differs between platforms.
        EXPECT_EQ(std::string(e.what()).rfind("Could not lock release source: ", 0), 0u);
    }
}

}  // namespace
}  // namespace kestrovan::updater

namespace kestrovan::updater {
namespace {

// Failures of the underlying file operations come out with their fixed message
// and the system's description of the code.
TEST(LockedReleaseFileTest, FailedOperationsCarryTheirMessages) {
    ScratchDirectory scratch;
    const fs::path release = scratch.path() / "release.bin";
    writeFile(release, "content");
    const std::string denied = accessDeniedError().message();
    // `n` says which operation of that kind fails, counted from 1 over everything the action does
    // through the injecting file system.
    struct Case {
        FileOperation kind;
        std::uint64_t n;
        std::function<void(FileSystem&)> action;
        std::string message;
    };
    // The Query numbers follow the order in LockedReleaseFile::open: attributes, link count, size.
    // Reordering those calls shifts the messages expected here. Open 1 is the release file and
    // Open 2 the temporary of the copy. The contentDigest64 case expects the path in place of the
    // system's description.
    const std::vector<Case> cases = {
        {FileOperation::Open, 1,
         [&](FileSystem& files) { LockedReleaseFile::open(files, release); },
         "Could not lock release source: " + denied},
        {FileOperation::Query, 1,
         [&](FileSystem& files) { LockedReleaseFile::open(files, release); },
         "Could not inspect release source: " + denied},
        {FileOperation::Query, 2,
         [&](FileSystem& files) { LockedReleaseFile::open(files, release); },
         "Could not inspect release source links: " + denied},
        {FileOperation::Query, 3,
         [&](FileSystem& files) { LockedReleaseFile::open(files, release); },
         "Could not read release source size: " + denied},
        {FileOperation::Read, 1,
         [&](FileSystem& files) { LockedReleaseFile::open(files, release).sha256Hex(); },
         "Could not hash release source: " + denied},
        {FileOperation::Rewind, 1,
         [&](FileSystem& files) { LockedReleaseFile::open(files, release).sha256Hex(); },
         "Could not rewind release source: " + denied},
        {FileOperation::Open, 2,
         [&](FileSystem& files) {
             (void)LockedReleaseFile::open(files, release)
                 .copyTo(files, scratch.path() / "copy.tmp", std::string(64, '0'));
         },
         "Could not create target temporary file: " + denied},
        {FileOperation::Read, 1, [&](FileSystem& files) { contentDigest64(files, release); },
         "Could not hash file: " + displayPath(release)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A new injector for each case, so that the count starts again and no earlier fault
        // remains armed.
        FaultInjectingFileSystem faults;
        faults.failOperation(c.n, accessDeniedError(), c.kind);
        try {
            c.action(faults);
            ADD_FAILURE() << "no error";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

}  // namespace
}  // namespace kestrovan::updater
