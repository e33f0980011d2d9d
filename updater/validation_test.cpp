/*
 * Checks the request validation and its path helpers against real directories. The fixture builds
 * one valid state layout with random IDs, and request() describes it; a test then changes one
 * aspect and compares the returned message, where an empty one means accepted. Expectations that
 * depend on letter case or on the backslash are chosen at run time through namesIgnoreCase() and
 * backslashSeparates(). The last two tests call the helpers directly, without the fixture.
 */
#include "updater/validation.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <functional>

#include "updater/canonical.h"
#include "updater/testing/test_support.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDirectory;
using testing::writeFile;

// Converts one wchar_t at a time, which is enough for the hexadecimal IDs it is used on; digits
// stay as they are.
std::wstring upperCase(std::wstring text) {
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// Asks the path code itself which style applies, so the expectations follow the same rule as the
// validation.
bool backslashSeparates() {
    return isSeparator(L'\\', nativePathStyle());
}

// An update state laid out as the application leaves it:
//   state/<key>/updates/<id>/pending.json     workspace and pending marker
//   state/<key>/s/<first 32 of id>/Kestrovan.exe   the staged release
//   target/                                  the installation
class RequestValidationTest : public ::testing::Test {
  protected:
    RequestValidationTest() {
        id_ = testing::randomHex64();
        key_ = testing::randomHex64();
        stateDirectory_ = scratch_.path() / "state" / key_;
        workspace_ = stateDirectory_ / "updates" / id_;
        // The directory name is the first half of the 64-digit ID. Validation derives the same
        // name from updateId, so the two have to stay in step.
        source_ = stateDirectory_ / "s" / id_.substr(0, 32);
        target_ = scratch_.path() / "target";
        // Only the pending marker is written. The completed marker and the installed manifest stay
        // absent, so an accepted request also shows that validation does not need them to exist.
        writeFile(workspace_ / "pending.json", "{}");
        writeFile(source_ / "Kestrovan.exe", "exe");
        fs::create_directories(target_);
    }

    // Builds a new request on each call. Validation rewrites the paths in place, so one that has
    // been validated is no longer the original input.
    UpdateRequest request() const {
        UpdateRequest r;
        r.source = source_.wstring();
        r.target = target_.wstring();
        r.restart = L"Kestrovan.exe";
        r.workspace = workspace_.wstring();
        r.stateFile = (workspace_ / "pending.json").wstring();
        r.completedFile = (workspace_ / "completed.json").wstring();
        r.installedManifestFile = (stateDirectory_ / "installed-manifest.json").wstring();
        r.updateId = id_;
        r.installKey = key_;
        return r;
    }

    ScratchDirectory scratch_;
    std::wstring id_, key_;
    fs::path stateDirectory_, workspace_, source_, target_;
};

TEST_F(RequestValidationTest, ValidLayoutIsAcceptedAndCanonicalised) {
    UpdateRequest r = request();
    // "sub" does not exist; the detour through it must vanish, leaving the plain source path.
    r.source = (source_ / "." / "sub" / "..").wstring();
    r.restart = L"./relative";
    EXPECT_EQ(validateUpdateRequest(r), L"");
    EXPECT_EQ(r.source, *weaklyCanonical(source_.wstring()));
    // The restart program is not among the canonicalised paths, so even its leading "./" must
    // survive.
    EXPECT_EQ(r.restart, L"./relative");
    EXPECT_TRUE(isAbsolutePath(r.completedFile, nativePathStyle()));
}

TEST_F(RequestValidationTest, Cases) {
    // `change` edits a valid request, and `message` is the exact text expected, empty for
    // acceptance.
    struct Case {
        const char* name;
        std::function<void(UpdateRequest&)> change;
        const wchar_t* message;
    };
    // A stages directory for a different random ID, complete with its executable, so that only its
    // name can be the reason for refusal.
    const fs::path other = stateDirectory_ / "s" / testing::randomHex64().substr(0, 32);
    fs::create_directories(other);
    writeFile(other / "Kestrovan.exe", "exe");
    // Lies below the stages directory, so the check of its place passes and the missing executable
    // is what gets reported.
    const fs::path emptySource = source_ / "empty";
    fs::create_directories(emptySource);
    // Here the expected name exists but belongs to a directory, which must not count as the
    // program file.
    fs::create_directories(source_ / "dir" / "Kestrovan.exe");
    const std::vector<Case> cases = {
        {"source is the stages directory itself", [](UpdateRequest&) {}, L""},
        {"source below the stages directory with its own Kestrovan.exe",
         [&](UpdateRequest& r) {
             // Runs when the case is reached, not when the table is built. The file stays on disk
             // for the cases after it.
             writeFile(source_ / "nested" / "Kestrovan.exe", "x");
             r.source = (source_ / "nested").wstring();
         },
         L""},
        // Letter case counts where the file system counts it.
        {"pending marker in other case",
         [&](UpdateRequest& r) { r.stateFile = (workspace_ / "pending.JSON").wstring(); },
         namesIgnoreCase() ? L"" : L"The pending marker is outside the requested workspace."},
        {"source in another tree spelled like the stages directory in other case",
         [&](UpdateRequest& r) {
             // Where case is ignored this names the existing stages directory; elsewhere the next
             // line creates a second, separate tree that must not be taken for it.
             const fs::path upper =
                 scratch_.path() / "STATE" / upperCase(key_) / "S" / upperCase(id_.substr(0, 32));
             writeFile(upper / "Kestrovan.exe", "x");
             r.source = upper.wstring();
         },
         namesIgnoreCase()
             ? L""
             : L"The release source is outside the installation's authenticated stages "
               L"directory."},
        // "\\" is a separator on Windows only; elsewhere it is refused, so that
        // no name can pass for elements of the layout.
        {"markers named with backslashes in an ancestor of the state directory",
         [&](UpdateRequest& r) {
             // On Windows this spells three real levels. On POSIX the whole tail together with the
             // file name would be a single name directly in the scratch directory.
             const std::wstring tail = L"state\\" + key_ + L"\\";
             r.installedManifestFile =
                 (scratch_.path() / (tail + L"installed-manifest.json")).wstring();
         },
         backslashSeparates()
             ? L""
             : L"The installed manifest marker path contains a backslash, which is not a path "
               L"separator on this system."},
        {"source named with a backslash",
         [&](UpdateRequest& r) { r.source = source_.wstring() + L"\\."; },
         backslashSeparates() ? L""
                              : L"The release source path contains a backslash, which is not a "
                                L"path separator on this system."},
        {"workspace beside the target",
         [&](UpdateRequest& r) { r.target = (scratch_.path() / "state" / "target").wstring(); },
         L""},
        {"source in a sibling stages directory",
         [&](UpdateRequest& r) { r.source = other.wstring(); },
         L"The release source is outside the installation's authenticated stages directory."},
        {"source outside the state directory",
         [&](UpdateRequest& r) {
             // Gives the outside directory an executable, so its place is the only thing wrong
             // with it.
             writeFile(scratch_.path() / "elsewhere" / "Kestrovan.exe", "x");
             r.source = (scratch_.path() / "elsewhere").wstring();
         },
         L"The release source is outside the installation's authenticated stages directory."},
        {"source equals target", [&](UpdateRequest& r) { r.target = r.source; },
         L"The release source and installation target are the same directory."},
        {"target is a root",
         [&](UpdateRequest& r) { r.target = fs::path(scratch_.path().root_path()).wstring(); },
         L"The installation target is not a safe directory."},
        {"workspace named after another update",
         [&](UpdateRequest& r) {
             // Shares the first 32 digits with the real ID, so the source still lies in the
             // matching stages directory. Only the comparison of the full ID can tell the two
             // apart.
             const std::wstring otherId = id_.substr(0, 32) + testing::randomHex64().substr(0, 32);
             r.workspace = (stateDirectory_ / "updates" / otherId).wstring();
             r.stateFile = (stateDirectory_ / "updates" / otherId / "pending.json").wstring();
         },
         L"The workspace update ID does not match the requested update ID."},
        {"workspace outside an updates directory",
         [&](UpdateRequest& r) {
             // Keeps the ID as last element and the state directory two levels up, so the checks
             // of source and ID pass and the name "other" is what fails.
             const fs::path moved = stateDirectory_ / "other" / id_;
             r.workspace = moved.wstring();
             r.stateFile = (moved / "pending.json").wstring();
             r.completedFile = (moved / "completed.json").wstring();
             r.source = (stateDirectory_ / "s" / id_.substr(0, 32)).wstring();
         },
         L"The workspace is outside the expected updates directory."},
        {"workspace under another installation key",
         [&](UpdateRequest& r) { r.installKey = testing::randomHex64(); },
         L"The workspace installation key does not match the requested installation key."},
        {"pending marker in a subdirectory",
         [&](UpdateRequest& r) { r.stateFile = (workspace_ / "sub" / "pending.json").wstring(); },
         L"The pending marker is outside the requested workspace."},
        {"completed marker with another name",
         [&](UpdateRequest& r) { r.completedFile = (workspace_ / "done.json").wstring(); },
         L"The completed marker is outside the requested workspace."},
        {"installed manifest in the workspace",
         [&](UpdateRequest& r) {
             // The file name is right and only the directory is wrong: the manifest belongs in the
             // state directory, two levels above the workspace.
             r.installedManifestFile = (workspace_ / "installed-manifest.json").wstring();
         },
         L"The installed manifest marker is outside the installation state directory."},
        {"target inside the workspace",
         [&](UpdateRequest& r) { r.target = (workspace_ / "install").wstring(); },
         L"The update workspace overlaps the installation target."},
        {"workspace inside the target",
         [&](UpdateRequest& r) { r.target = (scratch_.path() / "state").wstring(); },
         L"The update workspace overlaps the installation target."},
        {"missing Kestrovan.exe", [&](UpdateRequest& r) { r.source = emptySource.wstring(); },
         L"The release source does not contain a regular Kestrovan.exe file."},
        {"Kestrovan.exe is a directory",
         [&](UpdateRequest& r) { r.source = (source_ / "dir").wstring(); },
         L"The release source does not contain a regular Kestrovan.exe file."},
        {"source does not exist",
         [&](UpdateRequest& r) { r.source = (source_ / "not-there").wstring(); },
         L"The release source does not contain a regular Kestrovan.exe file."},
    };
    // Each case starts from a fresh valid request, so changes to the request do not carry over,
    // while files written by earlier cases do.
    for (const Case& c : cases) {
        UpdateRequest r = request();
        c.change(r);
        EXPECT_EQ(validateUpdateRequest(r), c.message) << c.name;
    }
}

TEST_F(RequestValidationTest, WorkspaceReachedThroughALinkIsCheckedAtItsRealPlace) {
    const fs::path link = scratch_.path() / "link";
    std::string reason;
    // Creating links may be denied by the system or the account, which says nothing about the
    // validation, hence a skip and not a failure.
    if (!testing::createDirectoryLink(stateDirectory_, link, reason)) {
        GTEST_SKIP() << "directory links cannot be created here: " << reason;
    }
    if (testing::runningUnderWine() &&
        *weaklyCanonical(link.wstring()) != *weaklyCanonical(stateDirectory_.wstring())) {
        GTEST_SKIP()
            << "Wine's GetFinalPathNameByHandleW returns a link's path as opened instead of "
               "resolving it";
    }
    UpdateRequest r = request();
    // Only the workspace and the pending marker go through the link; the other two markers keep
    // the direct path. The mixture is accepted only if the paths are resolved before they are
    // compared.
    r.workspace = (link / "updates" / id_).wstring();
    r.stateFile = (link / "updates" / id_ / "pending.json").wstring();
    EXPECT_EQ(validateUpdateRequest(r), L"");
    // The caller gets the real place back, without the link in it.
    EXPECT_EQ(r.workspace, *weaklyCanonical(workspace_.wstring()));

    // A link in the target that leads into the workspace is seen for what it is.
    const fs::path targetLink = scratch_.path() / "target-link";
    // An assertion this time, because a link was already created above, so a failure here is not a
    // missing ability of the system.
    ASSERT_TRUE(testing::createDirectoryLink(workspace_, targetLink, reason)) << reason;
    r = request();
    // "install" does not exist. The link before it is still resolved, which gives the workspace
    // followed by "install".
    r.target = (targetLink / "install").wstring();
    EXPECT_EQ(validateUpdateRequest(r), L"The update workspace overlaps the installation target.");
}

TEST(WeaklyCanonicalTest, ResolvesTheExistingPrefixAndKeepsTheRestNormal) {
    ScratchDirectory scratch;
    // The scratch directory may itself be reached through a link, so its canonical form is the
    // basis of the expected values.
    const std::wstring base = *weaklyCanonical(scratch.path().wstring());
    const wchar_t sep = nativeSeparator();
    // The "." disappears and "b/.." cancels out, which leaves "a/c" below the scratch directory.
    const std::wstring missing = (scratch.path() / "a" / "." / "b" / ".." / "c").wstring();
    EXPECT_EQ(*weaklyCanonical(missing), base + sep + L"a" + sep + L"c");
    // Now "a" belongs to the existing part and only the rest is missing; the result must not
    // depend on where that boundary lies.
    fs::create_directories(scratch.path() / "a");
    EXPECT_EQ(*weaklyCanonical(missing), base + sep + L"a" + sep + L"c");
    // An empty path has no canonical form, and the missing value is what makes validation report a
    // failure.
    EXPECT_FALSE(weaklyCanonical(L"").has_value());
}

TEST(PathRelationsTest, SafeDirectoryEqualityAndContainment) {
    const std::wstring root = fs::path(fs::temp_directory_path().root_path()).wstring();
    // "Dir" need not exist, since these three functions compare text and do not look at the disk.
    const std::wstring dir = (fs::temp_directory_path() / "Dir").wstring();
    const wchar_t sep = nativeSeparator();
    EXPECT_TRUE(isSafeDirectory(dir));
    EXPECT_FALSE(isSafeDirectory(root));
    EXPECT_FALSE(isSafeDirectory(dir + sep));
    EXPECT_FALSE(isSafeDirectory(L"relative"));
    EXPECT_EQ(equalPathsIgnoringCase(dir, (fs::temp_directory_path() / "dIR").wstring()),
              namesIgnoreCase());
    // With the backslash as separator both sides are the element "x" below "Dir"; otherwise the
    // left side is one name that contains a backslash.
    EXPECT_EQ(equalPathsIgnoringCase(dir + L"\\x", dir + sep + L"x"), backslashSeparates());
    // "x/../y" and "./y" both reduce to "y". The forward slash in the second path is a separator
    // on Windows too.
    EXPECT_TRUE(equalPathsIgnoringCase(dir + sep + L"x" + sep + L".." + sep + L"y", dir + L"/./y"));
    EXPECT_FALSE(equalPathsIgnoringCase(dir, dir + L"2"));
    EXPECT_TRUE(isWithinDirectory(dir, dir));
    EXPECT_TRUE(isWithinDirectory(dir + sep + L"A" + sep + L"b", dir));
    // "Dir2" begins with the text "Dir" but is another element, which a comparison of text
    // prefixes would miss.
    EXPECT_FALSE(isWithinDirectory(dir + L"2" + sep + L"a", dir));
    // Containment has a direction: the parent of the base is not within the base.
    EXPECT_FALSE(isWithinDirectory(dir, dir + sep + L"a"));
}

}  // namespace
}  // namespace kestrovan::updater
