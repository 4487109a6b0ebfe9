#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// Fixed ASCII labels mixed into the hashes and key derivations. Every device must use
// exactly these bytes; changing one breaks the handshake with every other device.
namespace crvn::crypto {

namespace detail {
// Turns a string literal into a byte array of exactly its length (no terminator).
template <std::size_t N>
consteval std::array<std::uint8_t, N - 1> label(const char (&text)[N]) {
    std::array<std::uint8_t, N - 1> out{};
    for (std::size_t i = 0; i + 1 < N; ++i) {
        out[i] = static_cast<std::uint8_t>(text[i]);
    }
    return out;
}
}  // namespace detail

// Transcript hash: the first bytes hashed.
inline constexpr auto kTranscriptLabel = detail::label("crvn-transc");  // 11 bytes

// Transcript signature: digest = SHA-256(transcript hash | signature label | role marker).
// The role markers also close the info of the channel-authentication tag.
inline constexpr auto kSignatureLabel = detail::label("sig");  // 3 bytes
inline constexpr std::uint8_t kInitiatorMarker = 'I';
inline constexpr std::uint8_t kResponderMarker = 'R';

// Session keys: HKDF salts (one per authentication mode) and the shared info label.
inline constexpr auto kSessionSaltV1 = detail::label("crvn-v1");  // 7 bytes, SAS-tag mode
inline constexpr auto kSessionSaltV3 = detail::label("crvn-v3");  // 7 bytes, signature mode
inline constexpr auto kEncryptionLabel = detail::label("enc");    // 3 bytes

// Channel-authentication tag: HKDF info = label | role marker.
inline constexpr auto kAuthLabel = detail::label("crvn-auth-verify-v2");  // 19 bytes

// Control-frame keys: one salt, one info label per direction.
inline constexpr auto kControlSalt = detail::label("crvn-control");               // 12 bytes
inline constexpr auto kControlLabelInitiatorToResponder = detail::label("ci2r");  // 4 bytes
inline constexpr auto kControlLabelResponderToInitiator = detail::label("cr2i");  // 4 bytes

// Per-file keys: HKDF salt, and the label both ends of a transfer pass.
inline constexpr auto kFileSalt = detail::label("crvn-file-v1");  // 12 bytes
inline constexpr std::array<std::uint8_t, 4> kTransferLabel = detail::label("xfer");

static_assert(kTranscriptLabel.size() == 11 && kSignatureLabel.size() == 3);
static_assert(kSessionSaltV1.size() == 7 && kSessionSaltV3.size() == 7 &&
              kSessionSaltV1 != kSessionSaltV3);
static_assert(kEncryptionLabel.size() == 3 && kAuthLabel.size() == 19);
static_assert(kControlSalt.size() == 12 && kControlLabelInitiatorToResponder.size() == 4 &&
              kControlLabelResponderToInitiator.size() == 4 &&
              kControlLabelInitiatorToResponder != kControlLabelResponderToInitiator);
static_assert(kFileSalt.size() == 12 && kInitiatorMarker != kResponderMarker);

}  // namespace crvn::crypto
