#include "launch_request.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace kestrovan::launcher {
namespace {

using testing::encode_request;

TEST(LaunchRequestTest, ParsesEveryFieldIncludingEmptyAndNonAsciiOnes) {
    const std::wstring password = L"p\u00e4ss w\u00f6rd \U0001F511";
    const auto bytes = encode_request({L"\u00fcser", password, L"C:\\Work Dir", L"C:\\bin\\app.exe",
                                       L"3", L"", L"two words", L"\U0001F600"});
    const std::optional<LaunchRequest> request = parse_launch_request(bytes);
    ASSERT_TRUE(request);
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
        const std::optional<LaunchRequest> request = parse_launch_request(encode_request(fields));
        ASSERT_TRUE(request) << testing::utf8(c.count);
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
        EXPECT_FALSE(parse_launch_request(bytes)) << name;
    }
}

}  // namespace
}  // namespace kestrovan::launcher
