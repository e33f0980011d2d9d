#include "delta/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kestrovan::delta {
namespace {

// The line is redrawn in place with files and bytes done of their totals, the
// share done and the rate; updates closer than a tenth of a second are
// skipped except for the last file, a shorter line blanks out the rest of a
// longer one, and finish() ends the line.
TEST(ProgressTest, RedrawsOneLineAtMostEveryTenthOfASecond) {
    std::ostringstream out;
    double now = 10.0;
    Progress progress(&out, "apply", [&] { return now; });
    progress.begin(3, 5 * 1024 * 1024);
    now = 12.0;
    progress.advance(4 * 1024 * 1024);  // first update always shows
    now = 12.05;
    progress.advance(1024 * 1024);  // too soon
    now = 12.06;
    progress.advance(0);  // last file
    progress.finish();
    EXPECT_EQ(out.str(),
              "\rapply: 1/3 files, 4.0/5.0 MiB (80%), 2.0 MiB/s"
              "\rapply: 3/3 files, 5.0/5.0 MiB (100%), 2.4 MiB/s\n");
}

TEST(ProgressTest, PadsOverALongerLine) {
    std::ostringstream out;
    double now = 0.0;
    Progress progress(&out, "generate", [&] { return now; });
    progress.begin(2, std::uint64_t{2000} * 1024 * 1024);
    now = 1.0;
    progress.advance(std::uint64_t{2000} * 1024 * 1024);
    now = 10.0;
    progress.advance(0);
    const std::string text = out.str();
    const std::string first = "\rgenerate: 1/2 files, 2000.0/2000.0 MiB (100%), 2000.0 MiB/s";
    const std::string second = "\rgenerate: 2/2 files, 2000.0/2000.0 MiB (100%), 200.0 MiB/s";
    EXPECT_EQ(text, first + second + std::string(first.size() - second.size(), ' '));
}

// Without bytes to count (only empty files, or deletions) the share is of
// the files.
TEST(ProgressTest, ShareOfFilesWhenNoBytesAreCounted) {
    std::ostringstream out;
    Progress progress(&out, "apply", [] { return 0.0; });
    progress.begin(4, 0);
    progress.advance(0);
    EXPECT_EQ(out.str(), "\rapply: 1/4 files, 0.0/0.0 MiB (25%), 0.0 MiB/s");
}

}  // namespace
}  // namespace kestrovan::delta
