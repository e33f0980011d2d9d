// A one-line progress indicator for the long delta commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

namespace kestrovan::delta {

// Rewrites one line on `out`
// ("generate: 3/130 files, 12.5/40.0 MiB (31%), 4.1 MiB/s") as files are done, at most every tenth
// of a second and once more for the last file, and ends the line in finish(). Writes nothing at all
// when `out` is null, which is how the commands keep scripted output exactly as it is: they pass a
// stream only when it is a terminal. `now` gives seconds on a steady clock (the steady clock itself
// by default; tests pass their own).
class Progress {
  public:
    using Clock = std::function<double()>;

    explicit Progress(std::ostream* out, std::string verb, Clock now = {});
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Once the work is counted: `total_bytes` is the sum of what advance()
    // will be given; the percentage is of it (of the files when it is 0).
    void begin(std::uint64_t total_files, std::uint64_t total_bytes);
    // One more file done, `bytes` long.
    void advance(std::uint64_t bytes);
    // Ends the line if one was written.
    void finish();

  private:
    void show();

    std::ostream* out_;
    std::string verb_;
    Clock now_;
    double started_ = 0;
    double shown_at_ = 0;
    bool shown_ = false;
    std::uint64_t total_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t done_ = 0;
    std::uint64_t bytes_ = 0;
    std::size_t width_ = 0;
};

}  // namespace kestrovan::delta
