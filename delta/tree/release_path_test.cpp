#include "delta/tree/release_path.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrovan::delta {
namespace {

// Paths whose order turns on the bytes around a '/': '-' and '.' sort
// before it, '0' and letters after it, and a directory's spelling may be a
// prefix of a name beside it.
const std::vector<std::string> kSpellings = {
    "a",   "a-b", "a.txt",   "a/b",   "a/b.txt", "a/b/c",     "a/b0",  "a/bc", "a0",  "ab",
    "b/a", "B/a", "d/d/d/f", "d/d/f", "d/f",     "d/d/d/d/f", "x/y/z", "x/yz", "x/y",
};

// The same path held three ways: split as a record or tree file holds it,
// with its directory shared with another path, and as it is spelt.
ReleasePath shared_with(const std::string& path, const ReleasePath& other) {
    const ReleasePath split(path);
    if (other.directory() == split.directory() && other.shared_directory() != nullptr) {
        return ReleasePath(other.shared_directory(), std::string(split.name()));
    }
    return split;
}

TEST(ReleasePathOrderTest, OrdersAndComparesAsItsSpelling) {
    for (const std::string& a : kSpellings) {
        const ReleasePath path_a(a);
        EXPECT_EQ(path_a.str(), a);
        EXPECT_EQ(path_a.size(), a.size());
        std::ostringstream printed;
        printed << path_a;
        EXPECT_EQ(printed.str(), a);
        for (const std::string& b : kSpellings) {
            const ReleasePath path_b = shared_with(b, path_a);
            SCOPED_TRACE(a + " against " + b);
            EXPECT_EQ(path_a < path_b, a < b);
            EXPECT_EQ(path_a == path_b, a == b);
            EXPECT_EQ(path_b < path_a, b < a);
            EXPECT_EQ(path_a < b, a < b);
            EXPECT_EQ(path_a == b, a == b);
            EXPECT_EQ(b < path_a, b < a);
        }
    }
}

TEST(ReleasePathOrderTest, HoldsTheDirectoryOnceForPathsThatShareIt) {
    const auto directory = std::make_shared<const std::string>("d/d/");
    const ReleasePath first(directory, "f1");
    const ReleasePath second(directory, "f2");
    EXPECT_EQ(first.shared_directory().get(), second.shared_directory().get());
    EXPECT_EQ(first, "d/d/f1");
    EXPECT_LT(first, second);
    EXPECT_EQ(ReleasePath(nullptr, "f").directory(), "");
    EXPECT_EQ(ReleasePath("f"), ReleasePath(nullptr, "f"));
}

// Every pair of bytes, at every place of a word and past the last whole
// word, and with the spelling cut anywhere: the order is that of the
// lowered strings, so only ASCII capitals meet their small letters.
TEST(CaseFoldedOrderTest, OrdersAsTheLoweredSpellings) {
    const auto lowered = [](std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        return text;
    };
    const auto sign = [](auto order) { return order < 0 ? -1 : order > 0 ? 1 : 0; };
    for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{8}, std::size_t{17}}) {
        for (int c = 0; c < 256; ++c) {
            for (int d = 0; d < 256; ++d) {
                std::string a(19, 'Q');
                std::string b(19, 'q');
                a[at] = static_cast<char>(c);
                b[at] = static_cast<char>(d);
                const int expected = sign(lowered(a).compare(lowered(b)));
                const std::string_view av = a;
                const std::string_view bv = b;
                const std::size_t cut = (c + d) % 20;
                ASSERT_EQ(sign(compare_case_folded(av.substr(0, cut), av.substr(cut), bv, {})),
                          expected)
                    << "bytes " << c << " and " << d << " at " << at;
            }
        }
    }
    EXPECT_TRUE(compare_case_folded("a", {}, "a/", {}) < 0);
    EXPECT_TRUE(compare_case_folded("Dir/", "Name", "dIR/NAME", {}) == 0);
}

}  // namespace
}  // namespace kestrovan::delta
