// A release path ('/'-separated, release-relative UTF-8) held in two parts:
// the directory it lies in, with its final '/', shared by every path held
// that lies there, and its own name. A list of N files then holds each
// directory's spelling once, and its size grows with N, not with how deep
// the files lie.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

namespace kestrovan::delta {

class ReleasePath {
  public:
    ReleasePath() = default;
    // Split at the last '/'; the directory part is held alone.
    ReleasePath(std::string_view path);  // NOLINT: paths are spelt whole in records and tests
    ReleasePath(const std::string& path) : ReleasePath(std::string_view(path)) {}
    ReleasePath(const char* path) : ReleasePath(std::string_view(path)) {}
    // `directory` is empty or null for the root, else ends in '/'.
    ReleasePath(std::shared_ptr<const std::string> directory, std::string name)
        : directory_(std::move(directory)), name_(std::move(name)) {}

    // "" at the root, else the directory's path and its '/'.
    std::string_view directory() const {
        return directory_ ? std::string_view(*directory_) : std::string_view();
    }
    const std::shared_ptr<const std::string>& shared_directory() const { return directory_; }
    std::string_view name() const { return name_; }
    std::size_t size() const { return directory().size() + name_.size(); }
    bool empty() const { return size() == 0; }
    std::string str() const;

    // Unsigned byte order of the whole spelling, as std::string orders.
    friend std::strong_ordering operator<=>(const ReleasePath& a, const ReleasePath& b);
    friend bool operator==(const ReleasePath& a, const ReleasePath& b);
    friend std::strong_ordering operator<=>(const ReleasePath& a, std::string_view b);
    friend bool operator==(const ReleasePath& a, std::string_view b);
    friend std::strong_ordering operator<=>(const ReleasePath& a, const std::string& b) {
        return a <=> std::string_view(b);
    }
    friend bool operator==(const ReleasePath& a, const std::string& b) {
        return a == std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const ReleasePath& a, const char* b) {
        return a <=> std::string_view(b);
    }
    friend bool operator==(const ReleasePath& a, const char* b) { return a == std::string_view(b); }

  private:
    std::shared_ptr<const std::string> directory_;
    std::string name_;
};

std::ostream& operator<<(std::ostream& out, const ReleasePath& path);

// Unsigned byte order of the spellings a1 + a2 and b1 + b2 with ASCII letters
// taken in lower case: equal exactly when the two spell one path in
// different letter cases (or alike). Linear in the bytes compared; case
// aliases are found by ordering spellings with it, never by hashing them.
std::strong_ordering compare_case_folded(std::string_view a1, std::string_view a2,
                                         std::string_view b1, std::string_view b2);

}  // namespace kestrovan::delta
