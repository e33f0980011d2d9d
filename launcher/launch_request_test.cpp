#include "launch_request.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "secure_wipe.h"

#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using testing::encode_request;

TEST(LaunchRequestTest, ParsesEveryFieldIncludingEmptyAndNonAsciiOnes) {
    const std::wstring password = L"p\u00e4ss w\u00f6rd \U0001F511";
    const auto bytes = encode_request({L"\u00fcser", password, L"C:\\Work Dir", L"C:\\bin\\app.exe",
                                       L"3", L"", L"two words", L"\U0001F600"});
    std::optional<LaunchRequest> request(std::in_place);
    ASSERT_TRUE(parse_launch_request(bytes, *request));
    EXPECT_EQ(request->user_name, L"\u00fcser");
    EXPECT_EQ(request->password, password);
    EXPECT_EQ(request->current_directory, L"C:\\Work Dir");
    EXPECT_EQ(request->application, L"C:\\bin\\app.exe");
    EXPECT_EQ(request->arguments, (std::vector<std::wstring>{L"", L"two words", L"\U0001F600"}));
}

TEST(LaunchRequestTest, ArgumentCountForms) {
    struct Case {
        std::wstring count;
        std::size_t arguments;
    };
    const Case cases[] = {
        {L"", 0},  // an empty count field with exactly five fields: no arguments
        {L"0", 0}, {L"-0", 0}, {L" \t1", 1}, {L"+1", 1}, {L"002", 2},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> fields{L"u", L"p", L"d", L"a", c.count};
        for (std::size_t i = 0; i < c.arguments; ++i) {
            fields.push_back(L"arg");
        }
        std::optional<LaunchRequest> request(std::in_place);
        ASSERT_TRUE(parse_launch_request(encode_request(fields), *request))
            << testing::utf8(c.count);
        EXPECT_EQ(request->arguments.size(), c.arguments) << testing::utf8(c.count);
    }
}

TEST(LaunchRequestTest, RefusesMalformedText) {
    auto request_with_count = [](const std::wstring& count, std::size_t arguments) {
        std::vector<std::wstring> fields{L"u", L"p", L"d", L"a", count};
        fields.resize(5 + arguments, L"x");
        return encode_request(fields);
    };
    std::vector<std::byte> unterminated = encode_request({L"u", L"p", L"d", L"a", L"0"});
    unterminated.push_back(std::byte{'x'});
    unterminated.push_back(std::byte{0});
    std::vector<std::byte> odd = encode_request({L"u", L"p", L"d", L"a", L"0"});
    odd.push_back(std::byte{0});

    const std::pair<const char*, std::vector<std::byte>> cases[] = {
        {"empty", {}},
        {"odd length", odd},
        {"last field unterminated", unterminated},
        {"four fields", encode_request({L"u", L"p", L"d", L"a"})},
        {"count above the fields", request_with_count(L"2", 1)},
        {"count below the fields", request_with_count(L"0", 1)},
        {"count not a number", request_with_count(L"one", 1)},
        {"trailing text", request_with_count(L"1 ", 1)},
        {"sign only", request_with_count(L"+", 0)},
        {"blank only", request_with_count(L" ", 0)},
        {"negative", request_with_count(L"-1", 0)},
        {"out of range", request_with_count(L"4294967296", 0)},
    };
    for (const auto& [name, bytes] : cases) {
        LaunchRequest request;
        EXPECT_FALSE(parse_launch_request(bytes, request)) << name;
        EXPECT_TRUE(request.user_name.empty() && request.password.empty()) << name;
    }
}

// Parses a request with a short password and wipes every copy the caller can reach.
[[gnu::noinline]] void parse_and_wipe(std::vector<std::byte> bytes) {
    LaunchRequest request;
    parse_launch_request(bytes, request);
    secure_wipe(request.password);
    secure_wipe(bytes);
}

// Whether `needle` lies in the stack area below the caller's frame, where the frames of the
// functions it called before were.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
[[gnu::noinline]] bool stack_below_holds(const std::wstring& needle) {
    volatile wchar_t area[8192];  // deliberately uninitialised: it shows what was left there
    const std::size_t last = std::size(area) - needle.size();
    for (std::size_t i = 0; i <= last; ++i) {
        std::size_t k = 0;
        while (k < needle.size() && area[i + k] == needle[k]) {
            ++k;
        }
        if (k == needle.size()) {
            return true;
        }
    }
    return false;
}
#pragma GCC diagnostic pop

// A short password fits into a string's own buffer, which a move copies; the parser must
// never build it in a temporary that goes out of scope unwiped.
TEST(LaunchRequestTest, ParsingLeavesNoCopyOfAShortPasswordOnTheStack) {
    // The first character is not searched for: a moved-from string overwrites it.
    const std::wstring password = L"\u2603\u2604\u2605";
    const std::wstring tail = password.substr(1);
    ASSERT_FALSE(stack_below_holds(tail)) << "the pattern is on the stack before parsing";
    parse_and_wipe(encode_request({L"u", password, L"d", L"a", L"0"}));
    EXPECT_FALSE(stack_below_holds(tail)) << "a copy of the password survived the parse";
}

}  // namespace
}  // namespace kestrovan::launcher
