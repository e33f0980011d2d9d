// SHA-256 through libcrypto's EVP digest interface. EVP reports failure as a
// return value of 0; the message carries OpenSSL's error code in the place
// where the Windows build names the BCrypt status.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "updater/engine/sha256.h"

namespace kestrovan::updater {
namespace {

[[noreturn]] void fail(const char* message) {
    throw std::runtime_error(std::string(message) + " (OpenSSL error " +
                             std::to_string(ERR_get_error()) + ")");
}

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr)
        fail("Could not initialize SHA-256");
    if (EVP_DigestInit_ex(state_->context, EVP_sha256(), /*impl=*/nullptr) != 1) {
        fail("Could not initialize SHA-256");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1)
        fail("Could not hash release source");
}

std::array<std::uint8_t, 32> Sha256::finish() {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != 32) {
        fail("Could not hash release source");
    }
    return digest;
}

}  // namespace kestrovan::updater
