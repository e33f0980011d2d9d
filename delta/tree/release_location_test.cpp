/*
 * Runs paths_overlap, tree_fs::final_path and check_output_ancestors against real directories,
 * links and junctions. The fixture builds a small tree in a scratch directory, and each test adds
 * the entries it needs. Refusals are checked by their full message, so a test also pins which
 * element of the path was refused. Tests that need a link or junction are skipped with the reason
 * when one cannot be made.
 */
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "delta/tree/release_tree.h"
#include "delta/tree/test_support.h"

namespace kestrovan::delta {
namespace {

namespace fs = std::filesystem;

// Only std::runtime_error is turned into text; another exception type escapes and fails the test.
// When nothing is thrown, the placeholder matches no expected message, so the comparison fails.
template <typename Action>
std::string error_of(Action&& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

class ReleaseLocationTest : public ::testing::Test {
  protected:
    // Base2 has Base as a textual prefix, so a comparison that ignored element boundaries would
    // report an overlap between the two.
    ReleaseLocationTest() {
        fs::create_directories(scratch_ / "R/Base/sub");
        fs::create_directories(scratch_ / "R/Base2");
    }
    testing::ScratchDir scratch_;
};

TEST_F(ReleaseLocationTest, OverlapTable) {
    const fs::path base = scratch_ / "R/Base";
    // Spelled with other letter case; on a case-sensitive file system these
    // names do not exist, so the comparison itself must fold the case.
    const fs::path base_other_case = scratch_ / "r/base";
    struct Case {
        fs::path a;
        fs::path b;
        bool overlap;
    } cases[] = {
        {base, base, true},
        {base, base / "sub", true},
        {base / "sub", base, true},
        {base, base / "not-yet/deeper", true},
        {base, base_other_case / "sub", true},
        {base, scratch_ / "R/Base/sub/../../Base/.", true},
        {base / "sub/..", base, true},
        {base, scratch_ / "R/Base2", false},
        {scratch_ / "R/Base2", base, false},
        {base / "sub", scratch_ / "R/Base2/sub", false},
        {scratch_ / "R/new-a", scratch_ / "R/new-ab", false},
    };
    // Both locations end in '/' before the prefix test: ".../base/" does not begin ".../base2/",
    // but it does begin ".../base/sub/".
    for (const Case& c : cases) {
        EXPECT_EQ(paths_overlap(c.a, c.b), c.overlap) << c.a << " vs " << c.b;
    }
}

// Beyond MAX_PATH the final path is still read (Wine's
// GetFinalPathNameByHandleW stops at MAX_PATH), so overlap is judged on the
// whole resolved path, not on the short part that still resolves.
TEST_F(ReleaseLocationTest, FinalPathAndOverlapBeyondMaxPath) {
    fs::path relative;
    // Each round adds a 60-character name, and a separator after the first: 60, 121, 182, 243,
    // 304, then 365, which ends the loop with six elements.
    while (relative.native().size() < 320) {
        relative /= std::string(60, static_cast<char>('a' + relative.native().size() % 26));
    }
    const fs::path deep = scratch_.path() / relative;
    fs::path made = scratch_.path();
    // create_directory makes one level only, so the parents must be made first.
    for (const fs::path& element : relative) {
        made /= element;
        fs::create_directory(testing::verbatim(made));
    }
    fs::create_directory(testing::verbatim(deep / "sub"));
    // The scratch path may itself be spelled differently from its final path, so expected values
    // are built on the resolved one.
    const std::optional<fs::path> top = tree_fs::final_path(scratch_.path());
    ASSERT_TRUE(top);
    EXPECT_EQ(tree_fs::final_path(deep), *top / relative);
    EXPECT_EQ(tree_fs::final_path(deep / "sub"), *top / relative / "sub");
    EXPECT_TRUE(paths_overlap(deep, deep / "sub"));
    EXPECT_TRUE(paths_overlap(deep / "sub" / "new", deep));
    EXPECT_FALSE(paths_overlap(deep / "sub", deep / "other"));
}

TEST_F(ReleaseLocationTest, OverlapSeesThroughLinks) {
    std::string why;
    if (!testing::make_symlink(scratch_ / "R/Base", scratch_ / "alias", true, why)) {
        GTEST_SKIP() << why;
    }
    // "out" does not exist: "alias/sub" is resolved to R/Base/sub and the missing part is appended
    // before comparing.
    EXPECT_TRUE(paths_overlap(scratch_ / "R/Base", scratch_ / "alias/sub/out"));
    EXPECT_FALSE(paths_overlap(scratch_ / "R/Base2", scratch_ / "alias"));
}

// The check climbs to the volume root, so the directories above the scratch directory must be
// ordinary too.
TEST_F(ReleaseLocationTest, OutputAncestorsMustBeOrdinaryDirectories) {
    // Existing ordinary directories, and parts that do not exist yet, pass.
    check_output_ancestors(scratch_ / "R/Base/sub");
    check_output_ancestors(scratch_ / "R/Base/new/deeper");

    testing::write_file(scratch_ / "R/file", "x");
    // The missing "out" is passed over; the climb then meets the file and names it.
    EXPECT_EQ(error_of([&] { check_output_ancestors(scratch_ / "R/file/out"); }),
              "Non-ordinary release entry rejected: " + (scratch_ / "R/file").string());
}

TEST_F(ReleaseLocationTest, OutputAncestorThatIsALinkIsRefused) {
    std::string why;
    if (!testing::make_symlink(scratch_ / "R/Base", scratch_ / "R/link", true, why)) {
        GTEST_SKIP() << why;
    }
    const fs::path link = scratch_ / "R/link";
    // "link/sub" is an ordinary directory seen through the link, so the refusal comes one step
    // higher, at the link itself.
    EXPECT_EQ(error_of([&] { check_output_ancestors(link / "sub/new"); }),
              "Reparse point or symbolic link rejected: " + link.string());

    // A link whose target does not exist would still redirect the output.
    ASSERT_TRUE(testing::make_symlink(scratch_ / "R/gone", scratch_ / "R/dangling", true, why))
        << why;
    const fs::path dangling = scratch_ / "R/dangling";
    EXPECT_EQ(error_of([&] { check_output_ancestors(dangling / "new"); }),
              "Reparse point or symbolic link rejected: " + dangling.string());
}

TEST_F(ReleaseLocationTest, OutputAncestorThatIsAJunctionIsRefused) {
    std::string why;
    const fs::path junction = scratch_ / "R/junction";
    if (!testing::make_junction(scratch_ / "R/Base", junction, why)) {
        GTEST_SKIP() << why;
    }
    EXPECT_EQ(error_of([&] { check_output_ancestors(junction / "new"); }),
              "Reparse point or symbolic link rejected: " + junction.string());
}

}  // namespace
}  // namespace kestrovan::delta
