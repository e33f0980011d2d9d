// The checks of a payload's Zstandard frame that need no decoding, made on
// its bytes as they stream past, so that a package reader refuses what the
// decoder would refuse for its structure alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "delta/tree/release_limits.h"

namespace kestrovan::delta {

// Fed every byte of one payload in order (in pieces of any size), tells at
// the end whether they are exactly one ordinary Zstandard frame that declares
// `expected` bytes of content and a window within max_memory_bytes: the same
// rules, in the same order and with the same messages, as the decoder's own
// frame check before it allocates anything. The frame is walked block header
// by block header; nothing is decoded and nothing is held but the header.
class PayloadFrameCheck {
  public:
    PayloadFrameCheck(std::uint64_t payload_size, std::uint64_t expected,
                      const ReleaseLimits& limits);

    void update(const std::uint8_t* data, std::size_t size);

    // Throws std::runtime_error with the first fault found; call after every
    // byte was fed.
    void finish();

  private:
    void check_header();
    void take_block_header();
    void fault(std::string message);

    enum class Phase { header, block_header, block_body, checksum, done, failed };

    std::uint64_t payload_size_;
    std::uint64_t expected_;
    std::uint64_t max_window_;
    std::uint64_t consumed_ = 0;
    Phase phase_ = Phase::header;
    std::array<std::uint8_t, 18> header_{};
    std::size_t header_filled_ = 0;
    std::size_t header_needed_ = 0;
    std::array<std::uint8_t, 3> block_{};
    std::size_t block_filled_ = 0;
    std::uint64_t skip_ = 0;  // bytes left of the current block body or checksum
    bool last_block_ = false;
    bool has_checksum_ = false;
    std::string error_;
};

}  // namespace kestrovan::delta
