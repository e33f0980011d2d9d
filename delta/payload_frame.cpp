#include "delta/payload_frame.h"

#define ZSTD_STATIC_LINKING_ONLY  // frame header inspection
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kestrovan::delta {
namespace {

std::string library_error(ZSTD_ErrorCode code) {
    return std::string("Zstandard decompression failed: ") + ZSTD_getErrorString(code);
}

}  // namespace

PayloadFrameCheck::PayloadFrameCheck(std::uint64_t payload_size, std::uint64_t expected,
                                     const ReleaseLimits& limits)
    : payload_size_(payload_size),
      expected_(expected),
      max_window_(limits.max_memory_bytes),
      header_needed_(static_cast<std::size_t>(
          std::min<std::uint64_t>(payload_size, ZSTD_FRAMEHEADERSIZE_MAX))) {
    if (header_needed_ == 0) {
        check_header();
    }
}

void PayloadFrameCheck::fault(std::string message) {
    if (phase_ != Phase::failed) {
        error_ = std::move(message);
        phase_ = Phase::failed;
    }
}

// ZSTD_getFrameHeader on as many bytes as the longest header takes (or the
// whole payload when it is shorter), then the walk starts after the header.
void PayloadFrameCheck::check_header() {
    ZSTD_frameHeader header{};
    const std::size_t result = ZSTD_getFrameHeader(&header, header_.data(), header_filled_);
    if (ZSTD_isError(result)) {
        return fault(std::string("Zstandard decompression failed: ") + ZSTD_getErrorName(result));
    }
    if (result != 0) {
        return fault("Zstandard decompression failed: frame header is incomplete");
    }
    if (header.frameType != ZSTD_frame) {
        return fault("Zstandard payload must be exactly one frame");
    }
    if (header.frameContentSize != expected_) {
        return fault("Zstandard output size does not match record");
    }
    if (header.windowSize > max_window_) {
        return fault("Zstandard window exceeds configured memory limit");
    }
    has_checksum_ = header.checksumFlag != 0;
    phase_ = Phase::block_header;
    // The bytes taken in after the header belong to the first blocks.
    consumed_ = header.headerSize;
    const std::size_t rest = header_filled_ - header.headerSize;
    std::array<std::uint8_t, ZSTD_FRAMEHEADERSIZE_MAX> tail{};
    std::memcpy(tail.data(), header_.data() + header.headerSize, rest);
    update(tail.data(), rest);
}

// The block header's rules as the library's frame size walk applies them: a
// reserved block type is corrupt; a block (RLE blocks hold one byte) must fit
// in what is left of the payload.
void PayloadFrameCheck::take_block_header() {
    const std::uint32_t value = static_cast<std::uint32_t>(block_[0]) |
                                (static_cast<std::uint32_t>(block_[1]) << 8) |
                                (static_cast<std::uint32_t>(block_[2]) << 16);
    block_filled_ = 0;
    last_block_ = (value & 1) != 0;
    const std::uint32_t type = (value >> 1) & 3;
    if (type == 3) {
        return fault(library_error(ZSTD_error_corruption_detected));
    }
    skip_ = type == 1 ? 1 : value >> 3;
    phase_ = Phase::block_body;
}

void PayloadFrameCheck::update(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && phase_ != Phase::failed) {
        std::size_t used = 0;
        switch (phase_) {
            case Phase::header:
                used = std::min(size, header_needed_ - header_filled_);
                std::memcpy(header_.data() + header_filled_, data, used);
                header_filled_ += used;
                if (header_filled_ == header_needed_) {
                    check_header();  // counts what it took in and walks on
                }
                break;
            case Phase::block_header:
                used = std::min(size, block_.size() - block_filled_);
                std::memcpy(block_.data() + block_filled_, data, used);
                block_filled_ += used;
                consumed_ += used;
                if (block_filled_ == block_.size()) {
                    take_block_header();
                    if (phase_ == Phase::block_body && skip_ > payload_size_ - consumed_) {
                        fault(library_error(ZSTD_error_srcSize_wrong));
                    }
                }
                break;
            case Phase::block_body:
            case Phase::checksum:
                used = static_cast<std::size_t>(std::min<std::uint64_t>(size, skip_));
                skip_ -= used;
                consumed_ += used;
                break;
            case Phase::done:
                return fault("Zstandard payload must be exactly one frame");
            case Phase::failed:
                return;
        }
        data += used;
        size -= used;
        // A block of zero bytes ends where its header does.
        if (phase_ == Phase::block_body && skip_ == 0) {
            if (!last_block_) {
                phase_ = Phase::block_header;
            } else if (has_checksum_) {
                if (payload_size_ - consumed_ < 4) {
                    fault(library_error(ZSTD_error_srcSize_wrong));
                } else {
                    phase_ = Phase::checksum;
                    skip_ = 4;
                }
            } else {
                phase_ = Phase::done;
            }
        } else if (phase_ == Phase::checksum && skip_ == 0) {
            phase_ = Phase::done;
        }
    }
}

void PayloadFrameCheck::finish() {
    switch (phase_) {
        case Phase::failed:
            throw std::runtime_error(error_);
        case Phase::done:
            return;
        default:
            // The payload ended inside a block header, a block or the checksum.
            throw std::runtime_error(library_error(ZSTD_error_srcSize_wrong));
    }
}

}  // namespace kestrovan::delta
