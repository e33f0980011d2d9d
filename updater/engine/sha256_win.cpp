// SHA-256 through Windows CNG. Every status is tested as a signed 32-bit value:
// negative is a failure. The hash and the provider are released on every path.
#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "updater/engine/sha256.h"

namespace kestrovan::updater {
namespace {

// Prints the status as signed decimal, so 0xC000000D appears as -1073741811 in the message.
[[noreturn]] void fail(const char* message, NTSTATUS status) {
    throw std::runtime_error(std::string(message) + " (BCrypt status " +
                             std::to_string(static_cast<std::int32_t>(status)) + ")");
}

bool failed(NTSTATUS status) {
    return static_cast<std::int32_t>(status) < 0;
}

}  // namespace

// The destructor body runs before the members are destroyed, so `object` still backs the hash when
// it is destroyed, and the hash goes before the provider it came from.
struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // Working memory that CNG uses for as long as `hash` lives; resizing it in that time would
    // leave the hash with a dangling pointer.
    std::vector<UCHAR> object;
    ~State() {
        if (hash != nullptr)
            BCryptDestroyHash(hash);
        if (algorithm != nullptr)
            BCryptCloseAlgorithmProvider(algorithm, /*dwFlags=*/0);
    }
};

// If a step here throws, ~Sha256 does not run, but the already built `state_` is destroyed and
// releases whatever was opened so far.
Sha256::Sha256() : state_(std::make_unique<State>()) {
    NTSTATUS status = BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM,
                                                  /*pszImplementation=*/nullptr, /*dwFlags=*/0);
    if (failed(status)) {
        // Null keeps ~State from closing a handle that was never opened.
        state_->algorithm = nullptr;
        fail("Could not initialize SHA-256", status);
    }
    DWORD objectLength = 0;
    ULONG copied = 0;
    // The provider decides how large the hash object is, so ask before allocating it.
    status = BCryptGetProperty(state_->algorithm, BCRYPT_OBJECT_LENGTH,
                               reinterpret_cast<PUCHAR>(&objectLength), sizeof(objectLength),
                               &copied, /*dwFlags=*/0);
    if (failed(status))
        fail("Could not initialize SHA-256", status);
    state_->object.assign(objectLength, 0);
    status = BCryptCreateHash(state_->algorithm, &state_->hash, state_->object.data(),
                              static_cast<ULONG>(state_->object.size()), /*pbSecret=*/nullptr,
                              /*cbSecret=*/0, /*dwFlags=*/0);
    if (failed(status)) {
        state_->hash = nullptr;
        fail("Could not initialize SHA-256", status);
    }
}

// Defaulted here because unique_ptr can delete State only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    const NTSTATUS status =
        BCryptHashData(state_->hash, static_cast<PUCHAR>(const_cast<void*>(data)),
                       static_cast<ULONG>(size), /*dwFlags=*/0);
    if (failed(status))
        fail("Could not hash release source", status);
}

// Ends the hash: it was created without the reusable flag, so neither update nor finish can
// follow.
std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    const NTSTATUS status =
        BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (failed(status))
        fail("Could not hash release source", status);
    return digest;
}

}  // namespace kestrovan::updater
