#include "delta/tree/release_path.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace kestrovan::delta {
namespace {

char folded(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Eight bytes with each ASCII capital turned into its small letter, all at
// once: a byte is a capital when its high bit is clear and its low seven bits
// lie in 0x41..0x5A; its 0x20 bit is then set.
std::uint64_t folded_word(std::uint64_t word) {
    constexpr std::uint64_t kHigh = 0x8080808080808080;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    const std::uint64_t low = word & ~kHigh;
    const std::uint64_t from_a = (low + kOnes * (0x80 - 'A')) & kHigh;
    const std::uint64_t past_z = (low + kOnes * (0x80 - 'Z' - 1)) & kHigh;
    const std::uint64_t capitals = from_a & ~past_z & ~word;
    return word | (capitals >> 2);
}

// memcmp's answer for n bytes, each ASCII letter taken in lower case.
int compare_folded_bytes(const char* a, const char* b, std::size_t n) {
    std::size_t i = 0;
    for (; n - i >= sizeof(std::uint64_t); i += sizeof(std::uint64_t)) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, sizeof x);
        std::memcpy(&y, b + i, sizeof y);
        if (x != y && folded_word(x) != folded_word(y)) {
            break;  // the first differing byte is among these eight
        }
    }
    for (; i < n; ++i) {
        const auto x = static_cast<unsigned char>(folded(a[i]));
        const auto y = static_cast<unsigned char>(folded(b[i]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    return 0;
}

// Compares the spellings a1 + a2 and b1 + b2 without joining them.
template <bool Folded>
std::strong_ordering compare_joined(std::string_view a1, std::string_view a2, std::string_view b1,
                                    std::string_view b2) {
    while (true) {
        if (a1.empty()) {
            if (a2.empty()) {
                return b1.empty() && b2.empty() ? std::strong_ordering::equal
                                                : std::strong_ordering::less;
            }
            a1 = a2;
            a2 = {};
        }
        if (b1.empty()) {
            if (b2.empty()) {
                return std::strong_ordering::greater;
            }
            b1 = b2;
            b2 = {};
        }
        const std::size_t n = std::min(a1.size(), b1.size());
        const int order = Folded ? compare_folded_bytes(a1.data(), b1.data(), n)
                                 : std::memcmp(a1.data(), b1.data(), n);
        if (order != 0) {
            return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        a1.remove_prefix(n);
        b1.remove_prefix(n);
    }
}

}  // namespace

ReleasePath::ReleasePath(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        name_ = std::string(path);
        return;
    }
    directory_ = std::make_shared<const std::string>(path.substr(0, slash + 1));
    name_ = std::string(path.substr(slash + 1));
}

std::string ReleasePath::str() const {
    std::string path;
    path.reserve(size());
    path.append(directory());
    path.append(name_);
    return path;
}

std::strong_ordering operator<=>(const ReleasePath& a, const ReleasePath& b) {
    if (a.directory_ == b.directory_) {
        return compare_joined<false>(a.name_, {}, b.name_, {});
    }
    return compare_joined<false>(a.directory(), a.name_, b.directory(), b.name_);
}

bool operator==(const ReleasePath& a, const ReleasePath& b) {
    // The functions of this file see one another: every comparison below is
    // spelt on string views, so that none of them is taken for a path one.
    const std::string_view a_name = a.name_;
    const std::string_view b_name = b.name_;
    if (a.directory_ == b.directory_) {
        return a_name.compare(b_name) == 0;
    }
    return a.size() == b.size() && a.directory().compare(b.directory()) == 0 &&
           a_name.compare(b_name) == 0;
}

std::strong_ordering operator<=>(const ReleasePath& a, std::string_view b) {
    return compare_joined<false>(a.directory(), a.name_, b, {});
}

bool operator==(const ReleasePath& a, std::string_view b) {
    const std::string_view directory = a.directory();
    return a.size() == b.size() && b.substr(0, directory.size()).compare(directory) == 0 &&
           b.substr(directory.size()).compare(a.name_) == 0;
}

std::strong_ordering compare_case_folded(std::string_view a1, std::string_view a2,
                                         std::string_view b1, std::string_view b2) {
    return compare_joined<true>(a1, a2, b1, b2);
}

std::ostream& operator<<(std::ostream& out, const ReleasePath& path) {
    return out << path.directory() << path.name();
}

}  // namespace kestrovan::delta
