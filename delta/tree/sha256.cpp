/*
 * Computes SHA-256 step by step through libcrypto. The constructor allocates and initializes the
 * context, update feeds it and finish closes it; the other functions build on these. A failure
 * reported by libcrypto becomes a std::runtime_error.
 */
#include "delta/tree/sha256.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace kestrovan::delta {
namespace {

EVP_MD_CTX* ctx(void* context) {
    return static_cast<EVP_MD_CTX*>(context);
}

}  // namespace

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr) {
        throw std::runtime_error("Could not initialize SHA-256");
    }
    if (EVP_DigestInit_ex(ctx(context_), EVP_sha256(), /*impl=*/nullptr) != 1) {
        // No destructor runs for an object whose constructor throws, so the context must be freed
        // here.
        EVP_MD_CTX_free(ctx(context_));
        throw std::runtime_error("Could not initialize SHA-256");
    }
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(ctx(context_));
}

void Sha256Stream::update(const void* data, std::size_t size) {
    // `data` is not touched in this case and may be null.
    if (size == 0) {
        return;
    }
    if (EVP_DigestUpdate(ctx(context_), data, size) != 1) {
        throw std::runtime_error("Could not update SHA-256");
    }
}

void Sha256Stream::update_u64_be(std::uint64_t value) {
    std::uint8_t bytes[8];
    // Fills from the last byte backwards, whatever the host's byte order: 0x0102 gives six zero
    // bytes, then 01 and 02.
    for (int i = 7; i >= 0; --i) {
        bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    update(bytes, sizeof bytes);
}

Sha256Digest Sha256Stream::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx(context_), digest.data(), &length) != 1 || length != digest.size()) {
        throw std::runtime_error("Could not finish SHA-256");
    }
    return digest;
}

Sha256Digest sha256_bytes(const void* data, std::size_t size) {
    Sha256Stream stream;
    stream.update(data, size);
    return stream.finish();
}

}  // namespace kestrovan::delta
