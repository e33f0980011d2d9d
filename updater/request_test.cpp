/*
 * Feeds command lines built in memory to parseUpdaterArguments and compares the filled request, or
 * the exact text of the refusal, with what is expected; no updater process is started. A test
 * starts from a valid argument vector, edits it by option name with the with and without helpers,
 * and turns it into a raw pointer array for the call. The strings must outlive that array, because
 * it borrows their buffers. The table test covers the choice of reason, while the separate tests
 * cover field assignment, number conversion and the exact limit on list length.
 */
#include "updater/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovan::updater {
namespace {

// Two different fill letters, so that a mix-up of the update id and the install key shows in
// FillsEveryField. Both are lowercase hexadecimal digits, as checkIdentifier demands.
const std::wstring kId(64, L'a');
const std::wstring kKey(64, L'b');
// A header line and one entry: the path in hexadecimal, the size 5, and 64 hexadecimal digits.
// FillsEveryField reads it back as kestrovan.exe with size 5. The final line feed is part of the
// format; the table below also tests the list without it.
const std::wstring kInventory =
    L"I1\n"
    L"6b657374726f76616e2e657865"
    L":5:" +
    std::wstring(64, L'c') + L"\n";

// A complete valid command line as option/value pairs, program path first.
std::vector<std::wstring> validArguments() {
    // With the program path at index 0, names sit at odd indexes and their values at the even
    // index after them. The helpers below step by two on that basis, and Cases edits index 2, the
    // value of --source, directly, so --source must stay the first pair.
    return {L"updater.exe",
            L"--source",
            L"C:\\s",
            L"--target",
            L"C:\\t",
            L"--restart",
            L"Kestrovan.exe",
            L"--state-file",
            L"C:\\w\\pending.json",
            L"--completed-file",
            L"C:\\w\\completed.json",
            L"--installed-manifest-file",
            L"C:\\m.json",
            L"--workspace",
            L"C:\\w",
            L"--update-id",
            kId,
            L"--install-key",
            kKey,
            L"--source-inventory",
            kInventory,
            L"--wait-pid",
            L"1234",
            L"--wait-process-created-at",
            L"133000000000000000"};
}

// The result points into the strings of `arguments`, so that vector must stay alive and unchanged
// while the pointers are used. No null pointer is appended at the end: the parser goes by argc.
std::vector<const wchar_t*> pointers(const std::vector<std::wstring>& arguments) {
    std::vector<const wchar_t*> argv;
    for (const std::wstring& argument : arguments)
        argv.push_back(argument.c_str());
    return argv;
}

// Leaves out `problem`, so these calls also run the parser with its default null pointer, where a
// refusal is reported by the return value alone.
bool parse(const std::vector<std::wstring>& arguments, UpdateRequest& request) {
    const std::vector<const wchar_t*> argv = pointers(arguments);
    return parseUpdaterArguments(static_cast<int>(argv.size()), argv.data(), request);
}

// Replaces the value of an option, or appends the pair when it is missing.
std::vector<std::wstring> with(std::vector<std::wstring> arguments, const std::wstring& name,
                               const std::wstring& value) {
    // Starts at 1 and steps by two, so a value that happens to spell an option name is not taken
    // for one.
    for (size_t i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == name) {
            // Replacing in place keeps the position of the pair, and with it the order in which
            // the parser meets the options.
            arguments[i + 1] = value;
            return arguments;
        }
    }
    arguments.push_back(name);
    arguments.push_back(value);
    return arguments;
}

std::vector<std::wstring> without(std::vector<std::wstring> arguments, const std::wstring& name) {
    for (size_t i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == name) {
            // Name and value go together, since removing one alone would shift later names into
            // value positions. The end of the range is exclusive, hence + 2. A name that is not
            // found leaves the arguments as they were.
            arguments.erase(arguments.begin() + static_cast<long>(i),
                            arguments.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    return arguments;
}

TEST(UpdaterArgumentsTest, FillsEveryField) {
    UpdateRequest request;
    // Fatal on failure, because the contents of a refused request mean nothing. The deletion entry
    // 61 is the hexadecimal form of "a", which is expected back below.
    ASSERT_TRUE(parse(with(validArguments(), L"--managed-deletions",
                           L"D1\n"
                           L"61\n"),
                      request));
    EXPECT_EQ(request.source, L"C:\\s");
    EXPECT_EQ(request.target, L"C:\\t");
    EXPECT_EQ(request.restart, L"Kestrovan.exe");
    EXPECT_EQ(request.stateFile, L"C:\\w\\pending.json");
    EXPECT_EQ(request.completedFile, L"C:\\w\\completed.json");
    EXPECT_EQ(request.installedManifestFile, L"C:\\m.json");
    EXPECT_EQ(request.workspace, L"C:\\w");
    EXPECT_EQ(request.updateId, kId);
    EXPECT_EQ(request.installKey, kKey);
    // Must stop the test on a wrong count, since the next lines index element 0.
    ASSERT_EQ(request.sourceInventory.size(), 1u);
    EXPECT_EQ(request.sourceInventory[0].relativePath, L"kestrovan.exe");
    EXPECT_EQ(request.sourceInventory[0].size, 5u);
    EXPECT_EQ(request.managedDeletions, (ManagedDeletionList{L"a"}));
    EXPECT_EQ(request.waitPid, 1234u);
    EXPECT_EQ(request.waitProcessCreatedAt, 133000000000000000u);
    EXPECT_TRUE(request.hasWaitProcessCreatedAt);
}

// Each refused command line with the reason it gets (the second line of the
// message); a null reason means the command line is valid.
TEST(UpdaterArgumentsTest, Cases) {
    const auto base = validArguments();
    // Both edits are needed: checkComplete refuses a pid of 0 as soon as a creation time is given,
    // whatever its value.
    const auto noWait = without(with(base, L"--wait-pid", L"0"), L"--wait-process-created-at");
    auto duplicated = base;
    // The value is the same as before, which makes no difference: parsePairs records names and
    // refuses the second one before its value is read.
    duplicated.insert(duplicated.end(), {L"--source", L"C:\\s"});
    auto oddCount = base;
    // The valid line has 25 elements, so this name lands at index 25 of 26, where i + 1 == argc
    // reports the missing value.
    oddCount.push_back(L"--managed-deletions");
    auto valueLooksLikeOption = base;
    valueLooksLikeOption[2] = L"--target";  // --source --target: the text becomes the source path
    auto valueMissingInside = base;
    // Now --target is read as the value of --source, and C:\t moves into a name's position. The
    // refusal therefore names C:\t as an unknown option and not --source as lacking a value.
    valueMissingInside.erase(valueMissingInside.begin() + 2);  // --source's value left out
    // What `inventory=$(cat inventory.txt)` passes: the final line feed dropped.
    const std::wstring cutInventory = kInventory.substr(0, kInventory.size() - 1);

    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
        const wchar_t* reason;
    };
    // The expected reason depends on the order of checks. Errors in a pair surface while the pairs
    // are read, before checkComplete looks for missing options. Within a list, the ASCII check
    // runs before the reader, so the inventory with a trailing non-ASCII letter gets that reason
    // and not the one about the line feed. Of the 70 letters x, quoted shows 60 and then the dots,
    // so the line feed after them is not reached.
    const std::vector<Case> cases = {
        {"valid", base, nullptr},
        {"program path only",
         {L"updater.exe"},
         L"No arguments were given; --help shows the "
         L"command line."},
        {"no arguments at all", {}, L"No arguments were given; --help shows the command line."},
        {"odd number of arguments", oddCount, L"Missing value for --managed-deletions."},
        {"value left out in the middle", valueMissingInside, L"Unknown option \"C:\\t\"."},
        {"option given twice with the same value", duplicated, L"--source is given twice."},
        {"option name in other case", with(without(base, L"--source"), L"--Source", L"C:\\s"),
         L"Unknown option \"--Source\"."},
        {"single leading hyphen", with(without(base, L"--source"), L"-source", L"C:\\s"),
         L"Unknown option \"-source\"."},
        {"unknown option", with(base, L"--verbose", L"1"), L"Unknown option \"--verbose\"."},
        {"a list in a name's place is quoted on one line, cut short",
         with(base, std::wstring(70, L'x') + L"\n", L"1"),
         L"Unknown option \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\"."},
        {"control characters are escaped", with(base, L"a\nb\x01", L"1"),
         L"Unknown option \"a\\nb\\x01\"."},
        {"a value is never read as an option", valueLooksLikeOption, nullptr},
        {"managed deletions omitted", base, nullptr},
        {"required option missing", without(base, L"--restart"), L"--restart is missing."},
        {"empty path", with(base, L"--workspace", L""), L"--workspace is empty."},
        {"empty restart", with(base, L"--restart", L""), L"--restart is empty."},
        {"wait pid 0 without creation time", noWait, nullptr},
        {"wait pid 0 with creation time", with(noWait, L"--wait-process-created-at", L"0"),
         L"--wait-process-created-at is given, but --wait-pid is 0 (do not wait)."},
        {"wait pid without creation time", without(base, L"--wait-process-created-at"),
         L"--wait-pid 1234 needs --wait-process-created-at, the creation time of that process."},
        {"creation time 0", with(base, L"--wait-process-created-at", L"0"),
         L"--wait-process-created-at must not be 0."},
        {"pid with trailing letters is read", with(base, L"--wait-pid", L"12abc"), nullptr},
        {"pid with leading blank and sign", with(base, L"--wait-pid", L" +12"), nullptr},
        {"largest pid", with(base, L"--wait-pid", L"4294967295"), nullptr},
        {"pid out of range", with(base, L"--wait-pid", L"4294967296"),
         L"--wait-pid \"4294967296\" is above 4294967295."},
        {"pid without digits", with(base, L"--wait-pid", L"abc"),
         L"--wait-pid \"abc\" is not a decimal number."},
        {"creation time with trailing letters", with(base, L"--wait-process-created-at", L"12abc"),
         L"--wait-process-created-at \"12abc\" has characters after the number."},
        {"creation time with trailing blank", with(base, L"--wait-process-created-at", L"12 "),
         L"--wait-process-created-at \"12 \" has characters after the number."},
        {"largest creation time", with(base, L"--wait-process-created-at", L"18446744073709551615"),
         nullptr},
        {"creation time out of range",
         with(base, L"--wait-process-created-at", L"18446744073709551616"),
         L"--wait-process-created-at \"18446744073709551616\" is above 18446744073709551615."},
        {"update id of 63 digits", with(base, L"--update-id", std::wstring(63, L'a')),
         L"--update-id must be 64 lowercase hexadecimal digits (0-9, a-f); its length is 63."},
        {"update id of 65 digits", with(base, L"--update-id", std::wstring(65, L'a')),
         L"--update-id must be 64 lowercase hexadecimal digits (0-9, a-f); its length is 65."},
        {"short install key", with(base, L"--install-key", std::wstring(32, L'b')),
         L"--install-key must be 64 lowercase hexadecimal digits (0-9, a-f); its length is 32."},
        {"upper-case install key", with(base, L"--install-key", L"A" + std::wstring(63, L'b')),
         L"--install-key must be 64 lowercase hexadecimal digits (0-9, a-f); it holds another "
         L"character."},
        {"inventory refused by the reader", with(base, L"--source-inventory", L"I1\n"),
         L"--source-inventory: Authenticated source inventory is missing."},
        {"inventory without its final line feed", with(base, L"--source-inventory", cutInventory),
         L"--source-inventory does not end with a line feed (the last line needs one; $(...) "
         L"drops it)."},
        {"non-ASCII inventory", with(base, L"--source-inventory", kInventory + L"\u00e9"),
         L"--source-inventory holds a character that is not ASCII."},
        {"non-ASCII deletion list", with(base, L"--managed-deletions", L"D1\n\u00e9"),
         L"--managed-deletions holds a character that is not ASCII."},
        {"deletion list refused by the reader", with(base, L"--managed-deletions", L"D1\nzz\n"),
         L"--managed-deletions: Malformed serialized managed deletion list."},
        {"deletion list without its final line feed", with(base, L"--managed-deletions", L"D1\n61"),
         L"--managed-deletions does not end with a line feed (the last line needs one; $(...) "
         L"drops it)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each case, because the parser resets neither object: a creation time flag or a
        // reason left by an earlier case would distort the next one.
        UpdateRequest request;
        std::wstring problem;
        const std::vector<const wchar_t*> argv = pointers(c.arguments);
        const bool valid =
            parseUpdaterArguments(static_cast<int>(argv.size()), argv.data(), request, &problem);
        EXPECT_EQ(valid, c.reason == nullptr);
        // On success the parser leaves `problem` untouched, so it must still be empty.
        EXPECT_EQ(problem, c.reason == nullptr ? L"" : c.reason);
    }
}

TEST(UpdaterArgumentsTest, ListLongerThanTheLimitIsNamedWithItsLength) {
    UpdateRequest request;
    std::wstring problem;
    // One character over the limit. The text is no valid list, but the length is checked before
    // the reader sees it, so the length is what gets reported.
    const auto arguments =
        with(validArguments(), L"--managed-deletions", std::wstring(24577, L'a'));
    const std::vector<const wchar_t*> argv = pointers(arguments);
    EXPECT_FALSE(
        parseUpdaterArguments(static_cast<int>(argv.size()), argv.data(), request, &problem));
    EXPECT_EQ(problem, L"--managed-deletions is 24577 characters long; the limit is 24576.");
}

TEST(UpdaterArgumentsTest, NumericConversions) {
    UpdateRequest request;
    // Reading stops at the first non-digit and --wait-pid ignores the rest, unlike
    // --wait-process-created-at, which refuses leftover characters.
    ASSERT_TRUE(parse(with(validArguments(), L"--wait-pid", L"12abc"), request));
    EXPECT_EQ(request.waitPid, 12u);
    // As wcstoul with a 32-bit result: a minus sign negates modulo 2^32.
    ASSERT_TRUE(parse(with(validArguments(), L"--wait-pid", L"-1"), request));
    // The digits give 1, and (4294967295 - 1 + 1) & 4294967295 is 4294967295.
    EXPECT_EQ(request.waitPid, 4294967295u);
}

TEST(UpdaterArgumentsTest, SerializedListsMayHold24576Characters) {
    // 22 paths of 512 bytes (1025 characters a line) and one of 1011 bytes (2023
    // characters) after the 3-character header: exactly 24576 characters.
    std::wstring list = L"D1\n";
    // A different letter for each path, a to v, keeps the paths distinct; the last one uses w.
    for (char letter = 'a'; letter < 'a' + 22; ++letter) {
        const std::string line = hexEncode(std::string(512, letter));
        list += std::wstring(line.begin(), line.end()) + L"\n";
    }
    const std::string last = hexEncode(std::string(1011, 'w'));
    list += std::wstring(last.begin(), last.end()) + L"\n";
    // Guards the arithmetic: 3 + 22 * 1025 + 2023 = 24576. With another sum the checks below would
    // no longer sit on the limit.
    ASSERT_EQ(list.size(), 24576u);
    UpdateRequest request;
    EXPECT_TRUE(parse(with(validArguments(), L"--managed-deletions", list), request));
    EXPECT_EQ(request.managedDeletions.size(), 23u);
    // Inserted before the final line feed, so the list still ends as it must. At 24577 characters
    // it is refused for its length, before the odd number of hexadecimal digits in the last line
    // could matter.
    list.insert(list.size() - 1, L"7");  // one character more
    EXPECT_FALSE(parse(with(validArguments(), L"--managed-deletions", list), request));
}

}  // namespace
}  // namespace kestrovan::updater
