#include "updater/request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrovan::updater {
namespace {

const std::wstring kId(64, L'a');
const std::wstring kKey(64, L'b');
const std::wstring kInventory =
    L"I1\n"
    L"6b657374726f76616e2e657865"
    L":5:" +
    std::wstring(64, L'c') + L"\n";

// A complete valid command line as option/value pairs, program path first.
std::vector<std::wstring> validArguments() {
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

bool parse(const std::vector<std::wstring>& arguments, UpdateRequest& request) {
    std::vector<const wchar_t*> argv;
    for (const std::wstring& argument : arguments)
        argv.push_back(argument.c_str());
    return parseUpdaterArguments(static_cast<int>(argv.size()), argv.data(), request);
}

// Replaces the value of an option, or appends the pair when it is missing.
std::vector<std::wstring> with(std::vector<std::wstring> arguments, const std::wstring& name,
                               const std::wstring& value) {
    for (size_t i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == name) {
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
            arguments.erase(arguments.begin() + static_cast<long>(i),
                            arguments.begin() + static_cast<long>(i) + 2);
            break;
        }
    }
    return arguments;
}

TEST(UpdaterArgumentsTest, FillsEveryField) {
    UpdateRequest request;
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
    ASSERT_EQ(request.sourceInventory.size(), 1u);
    EXPECT_EQ(request.sourceInventory[0].relativePath, L"kestrovan.exe");
    EXPECT_EQ(request.sourceInventory[0].size, 5u);
    EXPECT_EQ(request.managedDeletions, (ManagedDeletionList{L"a"}));
    EXPECT_EQ(request.waitPid, 1234u);
    EXPECT_EQ(request.waitProcessCreatedAt, 133000000000000000u);
    EXPECT_TRUE(request.hasWaitProcessCreatedAt);
}

TEST(UpdaterArgumentsTest, Cases) {
    const auto base = validArguments();
    const auto noWait = without(with(base, L"--wait-pid", L"0"), L"--wait-process-created-at");
    auto duplicated = base;
    duplicated.insert(duplicated.end(), {L"--source", L"C:\\s"});
    auto oddCount = base;
    oddCount.push_back(L"--managed-deletions");
    auto valueLooksLikeOption = base;
    valueLooksLikeOption[2] = L"--target";  // --source --target: the text becomes the source path

    struct Case {
        const char* name;
        std::vector<std::wstring> arguments;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"valid", base, true},
        {"program path only", {L"updater.exe"}, false},
        {"no arguments at all", {}, false},
        {"odd number of arguments", oddCount, false},
        {"option given twice with the same value", duplicated, false},
        {"option name in other case", with(without(base, L"--source"), L"--Source", L"C:\\s"),
         false},
        {"single leading hyphen", with(without(base, L"--source"), L"-source", L"C:\\s"), false},
        {"unknown option", with(base, L"--verbose", L"1"), false},
        {"a value is never read as an option", valueLooksLikeOption, true},
        {"managed deletions omitted", base, true},
        {"required option missing", without(base, L"--restart"), false},
        {"empty path", with(base, L"--workspace", L""), false},
        {"empty restart", with(base, L"--restart", L""), false},
        {"wait pid 0 without creation time", noWait, true},
        {"wait pid 0 with creation time", with(noWait, L"--wait-process-created-at", L"0"), false},
        {"wait pid without creation time", without(base, L"--wait-process-created-at"), false},
        {"creation time 0", with(base, L"--wait-process-created-at", L"0"), false},
        {"pid with trailing letters is read", with(base, L"--wait-pid", L"12abc"), true},
        {"pid with leading blank and sign", with(base, L"--wait-pid", L" +12"), true},
        {"largest pid", with(base, L"--wait-pid", L"4294967295"), true},
        {"pid out of range", with(base, L"--wait-pid", L"4294967296"), false},
        {"pid without digits", with(base, L"--wait-pid", L"abc"), false},
        {"creation time with trailing letters", with(base, L"--wait-process-created-at", L"12abc"),
         false},
        {"creation time with trailing blank", with(base, L"--wait-process-created-at", L"12 "),
         false},
        {"largest creation time", with(base, L"--wait-process-created-at", L"18446744073709551615"),
         true},
        {"creation time out of range",
         with(base, L"--wait-process-created-at", L"18446744073709551616"), false},
        {"update id of 63 digits", with(base, L"--update-id", std::wstring(63, L'a')), false},
        {"update id of 65 digits", with(base, L"--update-id", std::wstring(65, L'a')), false},
        {"upper-case install key", with(base, L"--install-key", L"A" + std::wstring(63, L'b')),
         false},
        {"inventory refused by the reader", with(base, L"--source-inventory", L"I1\n"), false},
        {"non-ASCII inventory", with(base, L"--source-inventory", kInventory + L"\u00e9"), false},
        {"non-ASCII deletion list", with(base, L"--managed-deletions", L"D1\n\u00e9"), false},
        {"deletion list refused by the reader", with(base, L"--managed-deletions", L"D1\nzz\n"),
         false},
    };
    for (const Case& c : cases) {
        UpdateRequest request;
        EXPECT_EQ(parse(c.arguments, request), c.valid) << c.name;
    }
}

TEST(UpdaterArgumentsTest, NumericConversions) {
    UpdateRequest request;
    ASSERT_TRUE(parse(with(validArguments(), L"--wait-pid", L"12abc"), request));
    EXPECT_EQ(request.waitPid, 12u);
    // As wcstoul with a 32-bit result: a minus sign negates modulo 2^32.
    ASSERT_TRUE(parse(with(validArguments(), L"--wait-pid", L"-1"), request));
    EXPECT_EQ(request.waitPid, 4294967295u);
}

TEST(UpdaterArgumentsTest, SerializedListsMayHold24576Characters) {
    // 22 paths of 512 bytes (1025 characters a line) and one of 1011 bytes (2023
    // characters) after the 3-character header: exactly 24576 characters.
    std::wstring list = L"D1\n";
    for (char letter = 'a'; letter < 'a' + 22; ++letter) {
        const std::string line = hexEncode(std::string(512, letter));
        list += std::wstring(line.begin(), line.end()) + L"\n";
    }
    const std::string last = hexEncode(std::string(1011, 'w'));
    list += std::wstring(last.begin(), last.end()) + L"\n";
    ASSERT_EQ(list.size(), 24576u);
    UpdateRequest request;
    EXPECT_TRUE(parse(with(validArguments(), L"--managed-deletions", list), request));
    EXPECT_EQ(request.managedDeletions.size(), 23u);
    list.insert(list.size() - 1, L"7");  // one character more
    EXPECT_FALSE(parse(with(validArguments(), L"--managed-deletions", list), request));
}

}  // namespace
}  // namespace kestrovan::updater
