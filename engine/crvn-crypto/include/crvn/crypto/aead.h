#pragma once

#include <crvn/crypto/types.h>
#include <openssl/types.h>

#include <expected>
#include <memory>

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no associated data.
// A sealed message is nonce (12) | ciphertext | tag (16). The nonce inside a sealed
// message is used as it is: replay and ordering rules belong to the caller.
namespace crvn::crypto {

std::expected<Bytes, CryptoError> seal(ByteView key, const Nonce12& nonce, ByteView plaintext);

// Turns the plaintext in buffer into the sealed message (the buffer grows by 28 bytes).
// On failure the buffer is left empty.
std::expected<void, CryptoError> seal_in_place(ByteView key, const Nonce12& nonce, Bytes& buffer);

std::expected<Bytes, CryptoError> open(ByteView key, ByteView sealed);

// A cipher bound to one key, for the hot paths (64 KiB data chunks and control frames):
// one EVP_CIPHER_CTX for its whole life, re-initialised with the nonce only, no
// allocation per call. Move-only. Not thread-safe: one user at a time.
class AeadKey {
  public:
    // BadKey unless the key is 32 bytes. The key copy is zeroed on destruction.
    static std::expected<AeadKey, CryptoError> create(ByteView key);

    AeadKey(AeadKey&& other) noexcept;
    AeadKey& operator=(AeadKey&& other) noexcept;
    AeadKey(const AeadKey&) = delete;
    AeadKey& operator=(const AeadKey&) = delete;
    ~AeadKey();

    // Seals plaintext already placed at buf[12 .. 12 + plaintext_len): writes the nonce in
    // front and the tag behind, encrypting in place. buf must hold 28 + plaintext_len
    // bytes, else Aead.
    std::expected<void, CryptoError> seal_prepared(const Nonce12& nonce,
                                                   std::span<std::uint8_t> buf,
                                                   std::size_t plaintext_len);

    std::expected<Bytes, CryptoError> seal(const Nonce12& nonce, ByteView plaintext);

    // Opens sealed into out (resized to the plaintext length; no allocation when its
    // capacity suffices). On failure out is left empty.
    std::expected<void, CryptoError> open_into(ByteView sealed, Bytes& out);

    // Opens in place and returns the plaintext, which lies inside sealed at offset 12.
    // On a wrong tag the decrypted bytes are wiped before the error is returned.
    std::expected<std::span<std::uint8_t>, CryptoError> open_in_place(
        std::span<std::uint8_t> sealed);

  private:
    struct CtxFree {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };

    explicit AeadKey(std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx);
    bool decrypt(const std::uint8_t* nonce, const std::uint8_t* in, std::uint8_t* out,
                 std::size_t len, const std::uint8_t* tag);

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

}  // namespace crvn::crypto
