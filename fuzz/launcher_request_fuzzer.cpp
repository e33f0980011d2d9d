// The launch request as the client reads it from standard input and as the
// broker parses it. The input is the standard input; it is handed over in
// reads of at most 1000 bytes, so that the collecting loop runs several times.
//
// Properties: collected input is the input, unchanged; a parsed request has
// exactly the fields of the text, and encoded again it parses to the same
// request.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launch_request.h"
#include "launcher.h"

using namespace kestrovan::launcher;
using kestrovan::fuzz::propertyFailed;

namespace {

class ChunkedInput final : public ByteReader {
  public:
    ChunkedInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    ErrorCode read(std::byte* buffer, std::size_t size, std::size_t& got) override {
        got = std::min({size, size_ - position_, std::size_t{1000}});
        if (got > 0) {
            std::memcpy(buffer, data_ + position_, got);
        }
        position_ += got;
        return kErrorSuccess;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

void appendField(std::vector<std::byte>& bytes, const std::wstring& field) {
    auto unit = [&bytes](std::uint32_t u) {
        bytes.push_back(static_cast<std::byte>(u & 0xFF));
        bytes.push_back(static_cast<std::byte>(u >> 8));
    };
    for (wchar_t w : field) {
        const auto c = static_cast<std::uint32_t>(w);
        if (c >= 0x10000) {
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    unit(0);
}

std::vector<std::byte> encode(const LaunchRequest& request) {
    std::vector<std::byte> bytes;
    for (const std::wstring* field : {&request.user_name, &request.password,
                                      &request.current_directory, &request.application}) {
        appendField(bytes, *field);
    }
    appendField(bytes, std::to_wstring(request.arguments.size()));
    for (const std::wstring& argument : request.arguments) {
        appendField(bytes, argument);
    }
    return bytes;
}

bool sameRequest(const LaunchRequest& a, const LaunchRequest& b) {
    return a.user_name == b.user_name && a.password == b.password &&
           a.current_directory == b.current_directory && a.application == b.application &&
           a.arguments == b.arguments;
}

std::size_t zeroUnits(std::span<const std::byte> bytes) {
    std::size_t zeros = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        zeros += bytes[i] == std::byte{0} && bytes[i + 1] == std::byte{0};
    }
    return zeros;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ChunkedInput input(data, size);
    std::vector<std::byte> request;
    const ErrorCode read = read_launch_input(input, request);
    if (size == 0 ? read != kErrorInvalidData : read != kErrorSuccess) {
        propertyFailed("standard input not collected as it should be");
    }
    if (read != kErrorSuccess) {
        return 0;
    }
    if (request.size() != size || std::memcmp(request.data(), data, size) != 0) {
        propertyFailed("collected input differs from standard input");
    }
    LaunchRequest parsed;
    if (!parse_launch_request(request, parsed)) {
        return 0;
    }
    if (zeroUnits(request) != 5 + parsed.arguments.size()) {
        propertyFailed("parsed request does not have the text's fields");
    }
    LaunchRequest again;
    if (!parse_launch_request(encode(parsed), again) || !sameRequest(again, parsed)) {
        propertyFailed("a parsed request encoded again parses differently");
    }
    return 0;
}
