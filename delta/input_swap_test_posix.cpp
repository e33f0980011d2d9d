// generate, apply and inspect against an ancestor of one of their inputs (a
// release tree, the package) replaced by a symbolic link to a directory that
// holds an input of the same name: the input is reached from "/" element by
// element without following a link, so the run is refused and names the
// link; nothing behind it is read into a result.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "delta/apply.h"
#include "delta/generate.h"
#include "delta/package.h"
#include "delta/test_support/scratch.h"
#include "delta/tree/release_limits.h"

namespace kestrovan::delta {
namespace {

namespace fs = std::filesystem;
using testing::FileMap;

class InputSwapTest : public ::testing::Test {
  protected:
    // Each input in a directory of its own (b/base, t/target, p/p.kdelta),
    // and beside it a decoy of the same shape (decoy-b/base, ...): trees and
    // a package as valid as the real ones, with other content.
    void SetUp() override {
        make_inputs("", {{"f", "old f"}}, {{"f", "new f"}, {"g", "added"}});
        make_inputs("decoy-", {{"f", "old f"}}, {{"f", "decoy f"}});
    }

    void make_inputs(const std::string& prefix, const FileMap& base, const FileMap& target) {
        testing::write_tree(scratch_ / (prefix + "b") / "base", base);
        testing::write_tree(scratch_ / (prefix + "t") / "target", target);
        fs::create_directory(scratch_ / (prefix + "p"));
        std::string error;
        ASSERT_TRUE(generate_delta(
            scratch_ / (prefix + "b") / "base", scratch_ / (prefix + "t") / "target",
            scratch_ / (prefix + "p") / "p.kdelta", GenerateOptions{}, nullptr, error))
            << error;
    }

    testing::ScratchDir scratch_;
};

TEST_F(InputSwapTest, AncestorOfAnInputSwappedForALinkIsRefused) {
    enum class Run { generate, apply, inspect };
    struct Case {
        const char* name;
        Run run;
        const char* ancestor;  // b, t or p: replaced by a link to decoy-<ancestor>
    };
    const Case cases[] = {
        {"generate, base tree", Run::generate, "b"}, {"generate, target tree", Run::generate, "t"},
        {"apply, base tree", Run::apply, "b"},       {"apply, package", Run::apply, "p"},
        {"inspect, package", Run::inspect, "p"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path ancestor = scratch_ / c.ancestor;
        const fs::path moved = scratch_ / (std::string(c.ancestor) + "-moved");
        fs::rename(ancestor, moved);
        fs::create_directory_symlink(scratch_ / ("decoy-" + std::string(c.ancestor)), ancestor);

        const fs::path output = scratch_ / "out";
        std::string error;
        bool ok = false;
        switch (c.run) {
            case Run::generate:
                ok = generate_delta(scratch_ / "b" / "base", scratch_ / "t" / "target", output,
                                    GenerateOptions{}, nullptr, error);
                break;
            case Run::apply:
                ok = apply_delta(scratch_ / "b" / "base", scratch_ / "p" / "p.kdelta", output,
                                 ApplyOptions{}, nullptr, error);
                break;
            case Run::inspect: {
                DeltaSummary summary;
                ok = try_read_delta_summary(scratch_ / "p" / "p.kdelta", ReleaseLimits{}, summary,
                                            error);
                break;
            }
        }
        EXPECT_FALSE(ok) << "the run read the input behind the link";
        EXPECT_EQ(error, "Reparse point or symbolic link rejected: " + ancestor.string());
        EXPECT_FALSE(fs::exists(output));

        fs::remove(ancestor);
        fs::rename(moved, ancestor);
        fs::remove_all(output);
    }
}

}  // namespace
}  // namespace kestrovan::delta
