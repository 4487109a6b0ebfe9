#pragma once

#include <crvn/crypto/types.h>
#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace crvn::crypto {

Digest32 sha256(ByteView data);

// Incremental SHA-256; after finish() it starts over, ready for the next message.
// Move-only, one user at a time.
class Sha256 {
  public:
    Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    void update(ByteView data);
    Digest32 finish();

  private:
    struct CtxFree {
        void operator()(EVP_MD_CTX* ctx) const;
    };
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
};

// First 8 bytes of SHA-256 of the input: 16 lower-case hex digits, leading zeros kept.
std::string short_fingerprint(ByteView data);

// First 16 bytes of SHA-256 of the identity public key, lower-case hex in 8-4-4-4-12 groups.
std::string device_id_from_key(const Key32& public_key);

// SHA-256 of the text without its leading and trailing white space (Unicode White_Space),
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view text);

}  // namespace crvn::crypto
