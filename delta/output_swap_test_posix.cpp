// apply and generate against an ancestor of their output swapped for a
// symbolic link while they run (in this process, at the moments the hooks
// give): the output is made, written and verified only in the directories
// held since the walk from "/", never behind the link.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "delta/apply.h"
#include "delta/generate.h"
#include "delta/test_support/scratch.h"
#include "delta/tree/release_tree.h"

namespace kestrovan::delta {
namespace {

namespace fs = std::filesystem;
using testing::FileMap;

class OutputSwapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::write_tree(scratch_ / "base", {{"f", "old f"}});
        testing::write_tree(scratch_ / "target", {{"f", "new f"}, {"g", "added"}});
        std::string error;
        ASSERT_TRUE(generate_delta(scratch_ / "base", scratch_ / "target", scratch_ / "p.kdelta",
                                   GenerateOptions{}, nullptr, error))
            << error;
    }
    void TearDown() override {
        testing::set_before_output_hook(nullptr);
        testing::set_apply_record_hook(nullptr);
    }

    // `dir` moved to `moved` and a link to `outside` put in its place.
    static void swap_for_link(const fs::path& dir, const fs::path& moved, const fs::path& outside) {
        fs::rename(dir, moved);
        fs::create_directory_symlink(outside, dir);
    }

    bool apply(const fs::path& output, std::string& error) {
        return apply_delta(scratch_ / "base", scratch_ / "p.kdelta", output, ApplyOptions{},
                           nullptr, error);
    }

    testing::ScratchDir scratch_;
};

// Swapped just before the output is created, after the checks, the package's
// reads and the base's hashing: the parent reached from "/" before them is
// where the output goes, or the run fails; the link's target stays as it was.
TEST_F(OutputSwapTest, AncestorSwappedBeforeCreationRedirectsNothing) {
    const FileMap outside = {{"b/keep", "kept"}};
    for (const bool is_apply : {true, false}) {
        SCOPED_TRACE(is_apply ? "apply" : "generate");
        const std::string tag = is_apply ? "apply" : "generate";
        testing::write_tree(scratch_ / (tag + "-outside"), outside);
        const fs::path ancestor = scratch_ / (tag + "-a");
        const fs::path moved = scratch_ / (tag + "-moved");
        fs::create_directories(ancestor / "b");
        const fs::path output = ancestor / "b" / "out";
        testing::set_before_output_hook(
            [&] { swap_for_link(ancestor, moved, scratch_ / (tag + "-outside")); });
        std::string error;
        const bool ok = is_apply ? apply(output, error)
                                 : generate_delta(scratch_ / "base", scratch_ / "target", output,
                                                  GenerateOptions{}, nullptr, error);
        testing::set_before_output_hook(nullptr);
        ASSERT_TRUE(fs::is_symlink(ancestor));
        EXPECT_EQ(testing::read_tree(scratch_ / (tag + "-outside")), outside) << error;
        EXPECT_FALSE(fs::exists(scratch_ / (tag + "-outside") / "b" / "out"));
        EXPECT_TRUE(ok) << error;
        if (is_apply) {
            EXPECT_EQ(testing::read_tree(moved / "b" / "out"),
                      (FileMap{{"f", "new f"}, {"g", "added"}}));
        } else {
            EXPECT_TRUE(fs::is_regular_file(moved / "b" / "out"));
        }
    }
}

// Swapped while the output is written, for a link to a directory holding a
// tree of the output's name with other content: the final verification reads
// the output made, through the handle held since it was made, and passes;
// the tree behind the link is neither read into the verdict nor changed.
TEST_F(OutputSwapTest, FinalVerificationReadsTheHeldOutput) {
    const FileMap decoy = {{"b/out/f", "decoy"}};
    testing::write_tree(scratch_ / "outside", decoy);
    const fs::path ancestor = scratch_ / "a";
    fs::create_directories(ancestor / "b");
    testing::set_apply_record_hook([&](const std::string& path) {
        if (path == "g") {
            swap_for_link(ancestor, scratch_ / "moved", scratch_ / "outside");
        }
    });
    std::string error;
    EXPECT_TRUE(apply(ancestor / "b" / "out", error)) << error;
    testing::set_apply_record_hook(nullptr);
    ASSERT_TRUE(fs::is_symlink(ancestor));
    EXPECT_EQ(testing::read_tree(scratch_ / "moved" / "b" / "out"),
              (FileMap{{"f", "new f"}, {"g", "added"}}));
    EXPECT_EQ(testing::read_tree(scratch_ / "outside"), decoy);
}

}  // namespace
}  // namespace kestrovan::delta
