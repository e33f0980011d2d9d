/*
 * Draws a single progress line on a stream and redraws it in place as files complete. begin() sets
 * the totals and start time, advance() counts one finished file and its bytes, and show() formats
 * the line. finish() then ends it with a newline. With a null stream the counts still run, but
 * nothing is drawn.
 */
#include "delta/progress.h"

#include <cstdio>
#include <utility>

namespace kestrovan::delta {
namespace {

constexpr double kInterval = 0.1;
constexpr double kMiB = 1024.0 * 1024.0;

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

Progress::Progress(std::ostream* out, std::string verb, Clock now)
    : out_(out), verb_(std::move(verb)), now_(now ? std::move(now) : Clock(steady_seconds)) {}

void Progress::begin(std::uint64_t total_files, std::uint64_t total_bytes) {
    total_ = total_files;
    total_bytes_ = total_bytes;
    done_ = 0;
    bytes_ = 0;
    if (out_ != nullptr) {
        started_ = now_();
    }
}

void Progress::advance(std::uint64_t bytes) {
    ++done_;
    bytes_ += bytes;
    if (out_ == nullptr) {
        return;
    }
    // The last file bypasses the interval, so the final counts get drawn; shown_at_ is read only
    // after a first draw.
    if (done_ == total_ || !shown_ || now_() - shown_at_ >= kInterval) {
        show();
    }
}

void Progress::show() {
    const double now = now_();
    const double elapsed = now - started_;
    const double megabytes = static_cast<double>(bytes_) / kMiB;
    // Bytes decide the percentage, or files when the byte total is zero: 3 of 4 files gives 75%.
    // With both totals zero it is 100%.
    const double share = total_bytes_ > 0 ? static_cast<double>(bytes_) / total_bytes_
                         : total_ > 0     ? static_cast<double>(done_) / total_
                                          : 1.0;
    char line[200];
    std::snprintf(line, sizeof line, "%s: %llu/%llu files, %.1f/%.1f MiB (%d%%), %.1f MiB/s",
                  verb_.c_str(), static_cast<unsigned long long>(done_),
                  static_cast<unsigned long long>(total_), megabytes,
                  static_cast<double>(total_bytes_) / kMiB, static_cast<int>(share * 100.0),
                  elapsed > 0 ? megabytes / elapsed : 0.0);
    std::string text(line);
    // Blank out the rest of a longer earlier line.
    const std::size_t width = text.size();
    if (width < width_) {
        text.append(width_ - width, ' ');
    }
    // Stores the unpadded width: after 60 characters, a 57-character line gets 3 spaces and the
    // next compares against 57.
    width_ = width;
    *out_ << '\r' << text << std::flush;
    shown_ = true;
    shown_at_ = now;
}

void Progress::finish() {
    if (out_ != nullptr && shown_) {
        *out_ << '\n' << std::flush;
        // A repeated finish() adds no second newline.
        shown_ = false;
    }
}

}  // namespace kestrovan::delta
