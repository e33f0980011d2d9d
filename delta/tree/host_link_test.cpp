// Link refusals checked against links made by the build host (see
// CMakeLists.txt), so that they also run where the test itself cannot make a
// link, such as a Windows build under Wine.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "delta/tree/bounded_file.h"
#include "delta/tree/file_system.h"
#include "delta/tree/release_tree.h"

#ifndef KESTROVAN_HOST_LINK_FIXTURE
#define KESTROVAN_HOST_LINK_FIXTURE ""
#endif

namespace kestrovan::delta {
namespace {

namespace fs = std::filesystem;

template <typename Action>
std::string error_of(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

class HostLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fixture_ = fs::path(KESTROVAN_HOST_LINK_FIXTURE).make_preferred();
        if (fixture_.empty() || !fs::exists(fixture_ / "file")) {
            GTEST_SKIP() << "no link fixture from the build host";
        }
    }
    fs::path at(const char* relative) const { return (fixture_ / relative).make_preferred(); }
    fs::path fixture_;
};

TEST_F(HostLinkTest, DirectoryLinkIsRefusedEverywhere) {
    const fs::path link = at("dir-link");
    const std::string expected = "Reparse point or symbolic link rejected: " + link.string();
    EXPECT_EQ(error_of([&] { check_release_entry(link, true); }), expected);
    EXPECT_EQ(error_of([&] { check_release_entry(link, false); }), expected);
    EXPECT_EQ(error_of([&] { hash_file_bounded(link, 10); }), expected);
    EXPECT_EQ(error_of([&] { read_file_bounded(link, 10); }), expected);
    EXPECT_EQ(error_of([&] { scan_release_tree(link, ReleaseLimits{}); }), expected);
    EXPECT_EQ(error_of([&] { check_output_ancestors(link / "new"); }), expected);
    // Behind the link lie an unsafe name and an empty directory; either would
    // be reported instead if the scan entered it.
    EXPECT_EQ(error_of([&] { scan_release_tree(at("dir-tree"), ReleaseLimits{}); }),
              "Reparse point or symbolic link rejected: dir-link");
}

TEST_F(HostLinkTest, OverlapResolvesLinks) {
    EXPECT_TRUE(paths_overlap(at("outside"), at("dir-link") / "sub"));
    EXPECT_FALSE(paths_overlap(at("dir-tree"), at("dir-link")));
}

TEST_F(HostLinkTest, FileAndDanglingLinksAreRefused) {
    // Wine shows a host's link to a file as that file, and a dangling link
    // not at all; a Windows program there cannot tell them from files.
    for (const char* name : {"file-link", "dangling"}) {
        if (!tree_fs::has_reparse_attribute(at(name)) &&
            tree_fs::entry_type_no_follow(at(name)) != tree_fs::EntryType::symlink) {
            GTEST_SKIP() << "this platform does not show the host's " << name << " as a link";
        }
    }
    for (const char* name : {"file-link", "dangling"}) {
        const fs::path link = at(name);
        const std::string expected = "Reparse point or symbolic link rejected: " + link.string();
        EXPECT_EQ(error_of([&] { check_release_entry(link, false); }), expected);
        EXPECT_EQ(error_of([&] { hash_file_bounded(link, 10); }), expected);
        EXPECT_EQ(error_of([&] { read_file_bounded(link, 10); }), expected);
    }
    EXPECT_EQ(error_of([&] { scan_release_tree(at("file-tree"), ReleaseLimits{}); }),
              "Reparse point or symbolic link rejected: file-link");
    // A link whose target is missing would still redirect output made through it.
    EXPECT_EQ(error_of([&] { check_output_ancestors(at("dangling") / "new"); }),
              "Reparse point or symbolic link rejected: " + at("dangling").string());
}

}  // namespace
}  // namespace kestrovan::delta
