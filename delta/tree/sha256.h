// SHA-256 over libcrypto's EVP digest interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kestrovan::delta {

using Sha256Digest = std::array<std::uint8_t, 32>;

// One incremental SHA-256 computation. Owns its libcrypto digest context
// alone and frees it on destruction, also when an error unwinds. Not copyable;
// after finish() the stream must not be used again.
//
// All failures throw std::runtime_error with "Could not initialize SHA-256",
// "Could not update SHA-256" or "Could not finish SHA-256".
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    // Feeds `size` bytes at `data`; a zero size feeds nothing.
    void update(const void* data, std::size_t size);
    // Feeds the 8 bytes of `value`, most significant first.
    void update_u64_be(std::uint64_t value);
    Sha256Digest finish();

  private:
    void* context_;  // EVP_MD_CTX*, kept opaque so users need no OpenSSL headers
};

// SHA-256 of `size` bytes at `data`. Throws like Sha256Stream.
Sha256Digest sha256_bytes(const void* data, std::size_t size);

}  // namespace kestrovan::delta
