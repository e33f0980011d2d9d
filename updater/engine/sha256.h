// SHA-256 for release files: Windows CNG (BCrypt) on Windows, libcrypto's EVP
// interface on POSIX. Used by LockedReleaseFile only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kestrovan::updater {

class Sha256 {
  public:
    // Throws std::runtime_error "Could not initialize SHA-256 (...)".
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // Throw std::runtime_error "Could not hash release source (...)".
    void update(const void* data, std::size_t size);
    std::array<std::uint8_t, 32> finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kestrovan::updater
