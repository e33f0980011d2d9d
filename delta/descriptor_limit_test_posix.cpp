// KestrovanDelta under a low limit of open descriptors: generate and apply
// keep a small fixed number of directories open, whatever the number of
// directories and the depth of the trees.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include "delta/test_support/run_program.h"
#include "delta/test_support/scratch.h"

namespace kestrovan::delta {
namespace {

using testing::FileMap;
using testing::ScratchDir;

// The soft limit of this process (and so of the programs it starts) lowered
// for the object's life.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool ok() const { return ok_; }

  private:
    rlimit saved_{};
    bool ok_ = false;
};

// Some 2,200 directories: 40 of 50 subdirectories with one file each, and a
// chain 150 directories deep.
FileMap wide_and_deep(const std::string& variant) {
    FileMap files;
    for (int top = 0; top < 40; ++top) {
        for (int sub = 0; sub < 50; ++sub) {
            files["d" + std::to_string(top) + "/s" + std::to_string(sub) + "/f.txt"] =
                "file " + std::to_string(top * 100 + sub);
        }
    }
    std::string chain;
    for (int depth = 0; depth < 150; ++depth) {
        chain += "c/";
    }
    files[chain + "end.txt"] = "deep " + variant;
    files["d7/s9/f.txt"] = "changed " + variant;
    files["d39/s49/" + variant + ".txt"] = variant;
    return files;
}

TEST(DescriptorLimitTest, GenerateAndApplyRunUnderSixtyFourDescriptors) {
    ScratchDir scratch;
    const FileMap target = wide_and_deep("target");
    testing::write_tree(scratch / "base", wide_and_deep("base"));
    testing::write_tree(scratch / "target", target);

    testing::ProgramResult generated;
    testing::ProgramResult applied;
    {
        DescriptorLimit limit(64);
        ASSERT_TRUE(limit.ok());
        generated = testing::run_program(KESTROVAN_DELTA_PROGRAM,
                                         {"generate", "--base", "base", "--target", "target",
                                          "--output", "p.kdelta", "--level", "1"},
                                         scratch.path());
        applied = testing::run_program(
            KESTROVAN_DELTA_PROGRAM,
            {"apply", "--base", "base", "--input", "p.kdelta", "--output", "out"}, scratch.path());
    }
    ASSERT_EQ(generated.exit_code, 0) << generated.err;
    ASSERT_EQ(applied.exit_code, 0) << applied.err;
    EXPECT_EQ(testing::read_tree(scratch / "out"), target);
}

}  // namespace
}  // namespace kestrovan::delta
