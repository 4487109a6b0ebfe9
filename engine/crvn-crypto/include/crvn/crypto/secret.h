#pragma once

#include <crvn/crypto/types.h>

namespace crvn::crypto {

// 32 secret bytes (ephemeral secrets, shared secrets, session, control and file keys).
// Move-only; the bytes are overwritten with zeros on destruction and a moved-from
// value is left all zero, so no copy of the secret outlives its owner.
class SecretKey32 {
  public:
    SecretKey32();
    explicit SecretKey32(const Key32& bytes);
    SecretKey32(SecretKey32&& other) noexcept;
    SecretKey32& operator=(SecretKey32&& other) noexcept;
    SecretKey32(const SecretKey32&) = delete;
    SecretKey32& operator=(const SecretKey32&) = delete;
    ~SecretKey32();

    const Key32& bytes() const { return bytes_; }
    ByteView view() const { return bytes_; }

  private:
    Key32 bytes_{};
};

// Overwrites the bytes with zeros in a way the compiler does not elide.
void cleanse(std::span<std::uint8_t> bytes);

}  // namespace crvn::crypto
