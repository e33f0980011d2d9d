// The broker's side of the private pipe: the fuzz input is everything the
// client end writes (a little-endian 32-bit length, then the request text).
// A real pipe is made per input and the broker runs on a thread of its own,
// with a launch that only records what it was asked to start.
//
// Property: the broker starts a program exactly when the input holds a whole
// frame (length 1 to the request limit, that many bytes present) whose text
// parses, and then starts exactly the parsed request; otherwise it starts
// nothing and fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launch_request.h"
#include "launcher.h"
#include "pipe.h"

using namespace kestrovan::launcher;
using kestrovan::fuzz::propertyFailed;

namespace {

constexpr ErrorCode kLaunched = 4242;

class RecordingLaunch final : public LaunchApi {
  public:
    ShellResult shell_execute_from_desktop(const std::wstring&, const std::wstring&) override {
        propertyFailed("the broker used the desktop shell");
    }
    ErrorCode launch_with_logon(LaunchRequest& request) override {
        started = request;
        return kLaunched;
    }
    std::optional<LaunchRequest> started;
};

std::optional<LaunchRequest> expectedLaunch(const std::uint8_t* data, std::size_t size) {
    if (size < 4) {
        return std::nullopt;
    }
    const std::uint32_t length =
        static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
        (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
    if (length == 0 || length > kMaxRequestBytes || size - 4 < length) {
        return std::nullopt;
    }
    LaunchRequest request;
    if (!parse_launch_request(
            std::span<const std::byte>(reinterpret_cast<const std::byte*>(data) + 4, length),
            request)) {
        return std::nullopt;
    }
    return request;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::wstring name = make_pipe_name();
    PipeServer server;
    if (name.empty() || server.create(name) != kErrorSuccess ||
        server.begin_connect() != kErrorSuccess) {
        propertyFailed("cannot create a pipe");
    }
    RecordingLaunch launch;
    ErrorCode brokerResult = kErrorSuccess;
    std::thread broker([&] { brokerResult = run_launch_broker(name, launch, 10000); });
    if (server.wait_for_client(10000) != kErrorSuccess) {
        broker.join();
        propertyFailed("the broker did not connect");
    }
    // The broker may stop reading early (a short frame); what it leaves unread fails here.
    server.write_all(data, size);
    server.finish();
    broker.join();

    const std::optional<LaunchRequest> expected = expectedLaunch(data, size);
    if (expected.has_value() != launch.started.has_value()) {
        propertyFailed(expected ? "a whole, valid frame was not started"
                                : "something other than a whole, valid frame was started");
    }
    if (expected) {
        const LaunchRequest& got = *launch.started;
        if (got.user_name != expected->user_name || got.password != expected->password ||
            got.current_directory != expected->current_directory ||
            got.application != expected->application || got.arguments != expected->arguments) {
            propertyFailed("the broker started another request than the frame holds");
        }
        if (brokerResult != kLaunched) {
            propertyFailed("the broker did not return the launch's result");
        }
    } else if (brokerResult == kErrorSuccess || brokerResult == kLaunched) {
        propertyFailed("the broker reported success for a broken frame");
    }
    return 0;
}
