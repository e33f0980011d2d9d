// Names the updater takes from its command line where names are Windows
// names: the rule itself, the request validation that applies it to every
// path option, and the real program.
#include "updater/windows_names.h"

#include <gtest/gtest.h>

#include <set>

#include "updater/canonical.h"
#include "updater/testing/test_support.h"
#include "updater/validation.h"

namespace kestrovan::updater {
namespace {

namespace fs = std::filesystem;
using testing::UpdateLayout;
using testing::withOption;

// Each reason starts with the space that follows the closing quote and ends with the full stop, so
// it can be appended directly to the quoted element. The tests compare whole messages, so these
// texts must match faultText word for word.
const std::wstring kDevice = L" is a reserved Windows device name.";
const std::wstring kTrailing = L" ends in a dot or a space, which Windows drops from a name.";
const std::wstring kColon = L" holds a colon, which Windows reads as a stream or drive.";
const std::wstring kCharacter = L" holds a character that Windows does not allow in a name.";

// Elements refused wherever they stand in a path, with the reason.
const struct BadElement {
    // One path element as typed. It is quoted back unchanged in the expected message, whatever
    // surrounds it in the path.
    std::wstring element;
    // Refers to one of the constants above instead of copying it. They are defined earlier in this
    // file, so they are initialised before the table that binds to them.
    const std::wstring& reason;
} kBadElements[] = {
    {L"CON", kDevice},         {L"prn", kDevice},
    {L"Aux.txt", kDevice},     {L"NUL .tar.gz", kDevice},
    {L"nul  ", kTrailing},     {L"COM1", kDevice},
    {L"lpt9.log", kDevice},    {L"COM\u00b9", kDevice},
    {L"lpt\u00b3", kDevice},   {L"CONIN$", kDevice},
    {L"conout$.txt", kDevice}, {L"inst.", kTrailing},
    {L"inst ", kTrailing},     {L"...", kTrailing},
    {L"p:s", kColon},          {L"inst::$INDEX_ALLOCATION", kColon},
    {L"p::$DATA", kColon},     {L"a*b", kCharacter},
    {L"a|b", kCharacter},
};

// Whole values that name no local file or directory.
const std::wstring kNotLocal[] = {
    LR"(\\.\PhysicalDrive0)",
    LR"(//./COM1)",
    LR"(\\.\pipe\kestrovan)",
    LR"(\\?\GLOBALROOT\Device\HarddiskVolume1\inst)",
    LR"(\\?\UNC\server\share\inst)",
    LR"(\\server\share\inst)",
    LR"(\??\C:\inst)",
};

// Names that only look like the refused ones.
const std::wstring kLookalikes[] = {L"CONSOLE", L"LPT10", L"AUXILIARY", L"nul_file",
                                    L"COM0",    L".con",  L"CONIN",     L"a.b c"};

// Quotes the whole value, because such a path is refused before it is split into elements.
std::wstring notLocal(const std::wstring& option, const std::wstring& path) {
    return L"The " + option + L" path \"" + path +
           L"\" names a device or a network location, not a local file or directory.";
}

// Quotes only the failing element, not the path around it.
std::wstring badElement(const std::wstring& option, const BadElement& bad) {
    return L"The " + option + L" path element \"" + bad.element + L"\"" + bad.reason;
}

TEST(WindowsNameRuleTest, RefusesEveryBadElementAnywhereAndNamesIt) {
    for (const BadElement& bad : kBadElements) {
        // The element stands alone, last, in the middle, behind the extended-length prefix and
        // after "..". In "C:/inst/CON/x" checking starts at index 2, so the first element is empty
        // and skipped, then "inst" passes and "CON" is refused.
        for (const std::wstring& path :
             {bad.element, L"C:\\inst\\" + bad.element, L"C:/inst/" + bad.element + L"/x",
              LR"(\\?\C:\inst\)" + bad.element, L"rel\\..\\" + bad.element}) {
            EXPECT_EQ(windowsPathNameProblem(L"--target", path), badElement(L"--target", bad))
                << path;
        }
    }
    // "//./COM1" shows that forward slashes count as the two leading separators: it gets this
    // message and not the device name one, since its elements are never looked at.
    for (const std::wstring& path : kNotLocal)
        EXPECT_EQ(windowsPathNameProblem(L"--restart", path), notLocal(L"--restart", path));
    // Relative to a drive's own current directory: the colon is part of a name.
    EXPECT_EQ(windowsPathNameProblem(L"--source", L"C:rel\\x"),
              badElement(L"--source", {L"C:rel", kColon}));
    // The first bad element decides.
    EXPECT_EQ(windowsPathNameProblem(L"--source", L"C:\\a.\\CON"),
              badElement(L"--source", {L"a.", kTrailing}));
}

TEST(WindowsNameRuleTest, AcceptsLookalikesAndLocalForms) {
    for (const std::wstring& name : kLookalikes) {
        // "\inst\name" has a single leading separator, so it is local: checking starts at 0 and
        // the empty first element is skipped.
        for (const std::wstring& path :
             {name, L"C:\\inst\\" + name + L"\\x", L"\\inst\\" + name, LR"(\\?\C:\inst\)" + name}) {
            EXPECT_EQ(windowsPathNameProblem(L"--target", path), L"") << path;
        }
    }
    // "." and ".." are skipped before the element check, which would otherwise see their trailing
    // dots.
    EXPECT_EQ(windowsPathNameProblem(L"--target", L"..\\.\\inst\\..\\x"), L"");
    EXPECT_EQ(windowsPathNameProblem(L"--target", L"C:\\Users\\caf\u00e9\\PROGRA~1\\x"), L"");
}

// Every path option of a request, as validation sees it: the rule runs
// before anything is opened, on the values as given.
class WindowsNameValidationTest : public ::testing::Test {
  protected:
    // Skipping here keeps the test bodies from running, so they can rely on Windows path syntax.
    // The rule tests above need no such guard, as they pass plain strings and touch no file
    // system.
    void SetUp() override {
        if (nativePathStyle() != PathStyle::Windows)
            GTEST_SKIP() << "POSIX names are bytes: CON, a trailing dot and a colon are ordinary "
                            "there, and the rule applies only where names are Windows names";
    }
    // Builds a fresh request that is meant to pass validation, so a refusal can only come from the
    // field a test changes in its copy.
    UpdateRequest request() const {
        UpdateRequest r;
        r.source = layout_.source.wstring();
        r.target = layout_.target.wstring();
        r.restart = L"Kestrovan.exe";
        r.workspace = layout_.workspace.wstring();
        r.stateFile = (layout_.workspace / "pending.json").wstring();
        r.completedFile = (layout_.workspace / "completed.json").wstring();
        r.installedManifestFile = (layout_.stateDirectory / "installed-manifest.json").wstring();
        r.updateId = layout_.id;
        r.installKey = layout_.key;
        return r;
    }

    // Must stay declared before layout_, which is built from its path; members are initialised in
    // declaration order.
    testing::ScratchDirectory scratch_;
    UpdateLayout layout_{scratch_.path()};
};

// Runs parallel to kOptionNames: the same index must mean the same option in both, or the expected
// message names the wrong one. The loop takes its bound from this array, so the other must not be
// shorter.
std::wstring UpdateRequest::*const kPathOptions[] = {
    &UpdateRequest::source,    &UpdateRequest::target,        &UpdateRequest::restart,
    &UpdateRequest::stateFile, &UpdateRequest::completedFile, &UpdateRequest::installedManifestFile,
    &UpdateRequest::workspace,
};
const wchar_t* const kOptionNames[] = {
    L"--source",     L"--target",         L"--restart",
    L"--state-file", L"--completed-file", L"--installed-manifest-file",
    L"--workspace",
};

TEST_F(WindowsNameValidationTest, EveryPathOptionRefusesBadNamesAndLookalikesPass) {
    for (size_t i = 0; i < std::size(kPathOptions); ++i) {
        const std::wstring option = kOptionNames[i];
        for (const BadElement& bad : kBadElements) {
            UpdateRequest r = request();
            // A reference into the request, so a rewrite of the field during validation shows up
            // when it is compared with the copy in `given`.
            std::wstring& path = r.*kPathOptions[i];
            // The restart value is a bare file name with no parent, so the bad element goes in
            // front as a directory, as in "CON\Kestrovan.exe". The other options have their last
            // name replaced. For "p:s" the library reads "p:" as a drive, so with a parent on
            // another drive the result is "p:s" alone, and the expected message stays the same.
            path = option == L"--restart" ? bad.element + L"\\Kestrovan.exe"
                                          : (fs::path(path).parent_path() / bad.element).wstring();
            const std::wstring given = path;
            EXPECT_EQ(validateUpdateRequest(r), badElement(option, bad)) << given;
            EXPECT_EQ(path, given) << "refused before it was canonicalised";
        }
        for (const std::wstring& value : kNotLocal) {
            UpdateRequest r = request();
            r.*kPathOptions[i] = value;
            EXPECT_EQ(validateUpdateRequest(r), notLocal(option, value));
        }
    }
    // Look-alikes where the layout leaves a name free: the target and the
    // program to restart.
    for (const std::wstring& name : kLookalikes) {
        UpdateRequest r = request();
        r.target = (layout_.target / name).wstring();
        // Tries the name both as a directory and as a stem with an extension, as in
        // "LPT10\LPT10.exe".
        r.restart = name + L"\\" + name + L".exe";
        EXPECT_EQ(validateUpdateRequest(r), L"") << name;
    }
}

// The files and directories below `root`.
std::set<fs::path> treeOf(const fs::path& root) {
    // An ordered set lets two snapshots be compared whatever order the iterator returns entries
    // in. Only paths are recorded.
    std::set<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        entries.insert(entry.path());
    return entries;
}

TEST_F(WindowsNameValidationTest, ProgramExits3AndTouchesNothing) {
    const std::wstring inst = layout_.target.wstring();
    // The "::$INDEX_ALLOCATION" suffix is added without a separator, so it joins the last name of
    // the target and is refused for its colon.
    const struct {
        const wchar_t* option;
        std::wstring value;
    } cases[] = {
        {L"--target", inst + L"\\LPT1"},
        {L"--target", inst + L"::$INDEX_ALLOCATION"},
        {L"--target", inst + L"\\new."},
        {L"--workspace", layout_.workspace.wstring() + L"\\CON"},
        {L"--restart", LR"(\\.\pipe\kestrovan)"},
        {L"--restart", LR"(\\?\GLOBALROOT\Device\Null)"},
        {L"--restart", L"NUL"},
    };
    // Taken once, before the first run, so anything a run creates or removes fails the comparison
    // for that case.
    const std::set<fs::path> before = treeOf(scratch_.path());
    for (const auto& c : cases) {
        const testing::RunResult result =
            testing::runProgram(testing::hostPath(KESTROVAN_UPDATER_PROGRAM),
                                withOption(layout_.arguments(), c.option, c.value));
        EXPECT_EQ(result.exitCode, 3) << c.value;
        EXPECT_EQ(treeOf(scratch_.path()), before) << c.value;
    }
}

}  // namespace
}  // namespace kestrovan::updater
