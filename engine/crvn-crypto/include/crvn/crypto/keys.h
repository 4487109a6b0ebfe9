#pragma once

#include <crvn/crypto/secret.h>
#include <crvn/crypto/types.h>
#include <openssl/types.h>

#include <expected>
#include <memory>

namespace crvn::crypto {

// Ephemeral key agreement pair; the secret is zeroed when the pair is released.
struct X25519KeyPair {
    SecretKey32 secret;
    Key32 public_key{};
};

X25519KeyPair generate_x25519_keypair();

// The public half of an X25519 secret.
Key32 x25519_public_key(const SecretKey32& secret);

// The secret shared with a peer. A peer key of low order (all-zero result) gives Aead.
std::expected<SecretKey32, CryptoError> x25519_shared(const SecretKey32& own_secret,
                                                      const Key32& peer_public);

// The device's long-term Ed25519 signing key, made from a 32-byte seed.
// Move-only; the seed is zeroed on destruction. Signing is safe from several threads.
class IdentityKey {
  public:
    static IdentityKey from_seed(const Key32& seed);

    IdentityKey(IdentityKey&& other) noexcept;
    IdentityKey& operator=(IdentityKey&& other) noexcept;
    IdentityKey(const IdentityKey&) = delete;
    IdentityKey& operator=(const IdentityKey&) = delete;
    ~IdentityKey();

    const Key32& seed() const { return seed_; }
    const Key32& public_key() const { return public_key_; }

    // Aborts on an internal failure, which a valid key never produces.
    Signature64 sign(ByteView message) const;

  private:
    struct PkeyFree {
        void operator()(EVP_PKEY* key) const;
    };

    IdentityKey() = default;

    Key32 seed_{};
    Key32 public_key_{};
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey_;
};

IdentityKey generate_identity_key();
IdentityKey identity_key_from_seed(const Key32& seed);

// Ed25519 verification: BadPublicKey when the key is no curve point or one of
// small order (such a key verifies one signature for every message),
// BadSignature when the signature (64 bytes) does not verify.
std::expected<void, CryptoError> verify_signature(const Key32& public_key, ByteView message,
                                                  ByteView signature);

}  // namespace crvn::crypto
