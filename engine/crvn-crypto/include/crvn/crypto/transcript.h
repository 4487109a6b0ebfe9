#pragma once

#include <crvn/crypto/keys.h>
#include <crvn/crypto/types.h>

#include <expected>
#include <optional>

namespace crvn::crypto {

enum class Role : std::uint8_t { Initiator, Responder };

// The transcript's mode byte.
enum class AuthModeNumber : std::uint8_t { SasTag = 1, Sigma = 2 };

// What both ends of a handshake saw, in hashing order.
struct TranscriptRecord {
    std::uint8_t mode = 0;
    Key32 initiator_ephemeral{};
    Key32 responder_ephemeral{};
    Key32 initiator_identity{};
    Key32 responder_identity{};
    std::uint64_t session_id = 0;
    std::optional<std::array<std::uint8_t, 16>> probe_nonce;
};

// SHA-256 over label | mode | four keys | session id (big-endian) | nonce presence [| nonce].
Digest32 transcript_hash(const TranscriptRecord& record);

// The bytes transcript_hash feeds to SHA-256 (149 bytes, 165 with a probe nonce).
Bytes transcript_bytes(const TranscriptRecord& record);

// Ed25519 over SHA-256(transcript hash | signature label | role marker of the signer).
Signature64 sign_transcript(const IdentityKey& key, const TranscriptRecord& record, Role own_role);

std::expected<void, CryptoError> verify_transcript_signature(const Key32& peer_public,
                                                             const TranscriptRecord& record,
                                                             Role peer_role, ByteView signature);

}  // namespace crvn::crypto
