#include "command_line.h"

#include <gtest/gtest.h>

#include <optional>

#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using testing::utf8;

struct QuoteCase {
    std::wstring text;
    std::wstring quoted;
};

TEST(CommandLineTest, QuoteArgumentEscapesOnlyWhatTheSplitterInterprets) {
    const QuoteCase cases[] = {
        {L"", L"\"\""},
        {L"plain", L"\"plain\""},
        {L"two words", L"\"two words\""},
        {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        {L"C:\\dir\\file", L"\"C:\\dir\\file\""},          // inner backslashes unchanged
        {L"C:\\dir\\", L"\"C:\\dir\\\\\""},                // trailing one doubled
        {L"end\\\\", L"\"end\\\\\\\\\""},                  // trailing run doubled
        {L"a\\\"b", L"\"a\\\\\\\"b\""},                    // n=1 before a quote: 2n+1
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},              // n=2 before a quote: 2n+1
        {L"\\\\server\\share", L"\"\\\\server\\share\""},  // leading run unchanged
        {L"\"", L"\"\\\"\""},
    };
    for (const QuoteCase& c : cases) {
        EXPECT_EQ(quote_argument(c.text), c.quoted) << utf8(c.text);
    }
}

TEST(CommandLineTest, JoinArgumentsSeparatesWithOneSpace) {
    EXPECT_EQ(join_arguments({}), L"");
    EXPECT_EQ(join_arguments({L"--launch-as-user-broker", L""}),
              L"\"--launch-as-user-broker\" \"\"");
}

// On Windows split_command_line is CommandLineToArgvW itself, so this is the real round trip.
TEST(CommandLineTest, JoinedArgumentsSplitBackUnchanged) {
    const std::vector<std::wstring> arguments = {
        L"--launch-as-user-broker",
        L"\\\\.\\pipe\\Kestrovan-Deelevate-{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}",
        L"",
        L"with space",
        L"tab\there",
        L"\"",
        L"\"\"",
        L"say \"hi\" now",
        L"a\\\"b",
        L"a\\\\\"b",
        L"\\\"leading",
        L"C:\\Program Files\\",
        L"trailing\\\\\\",
        L"\\",
        L"\\\\server\\share\\x y",
        L"unicode \u00e4\u00df\u20ac",
        L"  ",
    };
    EXPECT_EQ(split_command_line(join_arguments(arguments)), arguments);
    for (const std::wstring& argument : arguments) {
        EXPECT_EQ(split_command_line(join_arguments({argument})),
                  std::vector<std::wstring>{argument})
            << utf8(argument);
    }
}

struct SplitCase {
    std::wstring command_line;
    std::vector<std::wstring> arguments;
};

// Command lines not written by join_arguments; the expectations are the documented
// CommandLineToArgvW rules, checked against the real function on Windows.
TEST(CommandLineTest, SplitFollowsTheWindowsRules) {
    const SplitCase cases[] = {
        {L"", {}},
        {L"  a \t b  ", {L"a", L"b"}},
        {L"a\\\\b c\\", {L"a\\\\b", L"c\\"}},
        {L"\"a b\"c d", {L"a bc", L"d"}},
        {L"a\\\"b", {L"a\"b"}},
        {L"a\\\\\"b c\"", {L"a\\b c"}},
        {L"a\\\\\\\"b", {L"a\\\"b"}},
        {L"\"\"", {L""}},
        {L"x \"\" y", {L"x", L"", L"y"}},
        {L"\"unterminated quote", {L"unterminated quote"}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(split_command_line(c.command_line), c.arguments) << utf8(c.command_line);
    }
}

TEST(CommandLineTest, BatchFilesAreRecognisedByTheirFileName) {
    const std::pair<std::wstring, bool> cases[] = {
        {L"C:\\x\\run.bat", true},
        {L"run.CMD", true},
        {L"run.bat. . ", true},  // Windows drops trailing dots and spaces
        {L"C:\\a.bat\\run.exe", false},
        {L"run.bats", false},
        {L"bat", false},
        {L".bat", true},  // a name that is all extension still runs through cmd
        {L"C:\\x\\.cmd", true},
    };
    for (const auto& [program, batch] : cases) {
        EXPECT_EQ(is_batch_file(program), batch) << utf8(program);
    }
}

// cmd.exe runs what follows & | < > ^ outside quotation marks, and expands %...% and !...!
// also inside them: such arguments are quoted or refused, never passed as they are.
TEST(CommandLineTest, BatchArgumentsAreQuotedForCmdOrRefused) {
    struct Case {
        std::vector<std::wstring> arguments;
        std::optional<std::wstring> joined;  // nothing: refused
    };
    const Case cases[] = {
        {{}, L""},
        {{L"plain", L"two words", L""}, L"\"plain\" \"two words\" \"\""},
        {{L"a&calc", L"x|y", L"<in", L">out", L"^caret", L"(p)"},
         L"\"a&calc\" \"x|y\" \"<in\" \">out\" \"^caret\" \"(p)\""},
        {{L"C:\\dir\\"}, L"\"C:\\dir\\\""},  // cmd gives backslashes no meaning
        {{L"ok", L"say \"hi\""}, std::nullopt},
        {{L"%PATH%"}, std::nullopt},
        {{L"!x!"}, std::nullopt},
        {{L"line\nbreak"}, std::nullopt},
        {{L"return\r"}, std::nullopt},
    };
    for (const Case& c : cases) {
        std::wstring joined = L"stale";
        const bool accepted = join_arguments_for(L"C:\\x\\run.cmd", c.arguments, joined);
        ASSERT_EQ(accepted, c.joined.has_value()) << utf8(joined);
        EXPECT_EQ(joined, c.joined.value_or(L"")) << utf8(joined);
        if (accepted) {
            // What POSIX, which has no cmd.exe, splits a batch file's arguments back with.
            EXPECT_EQ(split_batch_arguments(joined), c.arguments) << utf8(joined);
        }
    }
    std::wstring joined;
    ASSERT_TRUE(join_arguments_for(L"C:\\x\\run.exe", {L"%PATH%", L"a\"b"}, joined));
    EXPECT_EQ(joined, join_arguments({L"%PATH%", L"a\"b"}));
}

// Where it is not known whether cmd.exe or CommandLineToArgvW reads the command line, only
// arguments that both read alike are passed.
TEST(CommandLineTest, UnknownProgramsGetOnlyArgumentsBothRulesReadAlike) {
    const std::vector<std::wstring> accepted = {L"plain", L"two words",     L"",
                                                L"a&b|c", L"C:\\dir\\file", L"\\\\server\\share"};
    std::wstring joined;
    ASSERT_TRUE(join_arguments_for(ProgramKind::kUnknown, accepted, joined));
    EXPECT_EQ(split_command_line(joined), accepted) << utf8(joined);
    EXPECT_EQ(split_batch_arguments(joined), accepted) << utf8(joined);
    for (const wchar_t* refused : {L"C:\\dir\\", L"say \"hi\"", L"%PATH%", L"!x!", L"a\nb"}) {
        EXPECT_FALSE(join_arguments_for(ProgramKind::kUnknown, {L"ok", refused}, joined))
            << utf8(refused);
        EXPECT_EQ(joined, L"");
    }
}

}  // namespace
}  // namespace kestrovan::launcher
