#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace crvn::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Nonce12 = std::array<std::uint8_t, 12>;
using Signature64 = std::array<std::uint8_t, 64>;
using Digest32 = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
// A sealed message is nonce | ciphertext | tag.
inline constexpr std::size_t kSealOverhead = kNonceLen + kTagLen;

enum class CryptoError {
    Aead,           // sealing or opening failed, a wrong tag included
    KeyDerivation,  // the KDF refused the requested output length or parameters
    BadKey,         // an AEAD key that is not 32 bytes
    TooShort,       // a sealed message shorter than nonce + tag
    BadPublicKey,   // 32 bytes that are no Ed25519 point, or one of small order
    BadSignature,   // a signature that does not verify
};

// Short names for logs and tests; callers map kinds to their own error texts.
std::string_view to_string(CryptoError error);

// Views a byte string as bytes, for the ASCII labels and texts fed to hashes.
inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace crvn::crypto
