/*
 * Turns a handshake record into one fixed byte layout, hashes it, and signs or verifies that hash
 * for a given role. Both ends must build identical bytes, so any change to field order or width
 * breaks signatures between them.
 */
#include <crvn/crypto/hash.h>
#include <crvn/crypto/labels.h>
#include <crvn/crypto/transcript.h>

#include <algorithm>

namespace crvn::crypto {
namespace {

std::uint8_t role_marker(Role role) {
    return role == Role::Initiator ? kInitiatorMarker : kResponderMarker;
}

// SHA-256(transcript hash | signature label | role marker): what each end signs.
Digest32 signed_digest(const TranscriptRecord& record, Role signer) {
    // Mixing in the role keeps a signature made as initiator from verifying as the responder's,
    // even over the same record.
    const Digest32 hash = transcript_hash(record);
    std::array<std::uint8_t, 32 + kSignatureLabel.size() + 1> input{};
    auto out = std::copy(hash.begin(), hash.end(), input.begin());
    out = std::copy(kSignatureLabel.begin(), kSignatureLabel.end(), out);
    *out = role_marker(signer);
    return sha256(input);
}

}  // namespace

Bytes transcript_bytes(const TranscriptRecord& record) {
    Bytes out;
    // Label, mode, four 32-byte keys, session id, presence byte and a 16-byte nonce; without the
    // nonce the result is 16 bytes shorter.
    out.reserve(kTranscriptLabel.size() + 1 + 4 * 32 + 8 + 1 + 16);
    out.insert(out.end(), kTranscriptLabel.begin(), kTranscriptLabel.end());
    out.push_back(record.mode);
    for (const Key32* key : {&record.initiator_ephemeral, &record.responder_ephemeral,
                             &record.initiator_identity, &record.responder_identity}) {
        out.insert(out.end(), key->begin(), key->end());
    }
    // Most significant byte first, whatever the host's byte order: id 0x0102 ends in 01 02.
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(record.session_id >> shift));
    }
    // The presence byte tells a missing nonce from one that is all zeros.
    if (record.probe_nonce) {
        out.push_back(1);
        out.insert(out.end(), record.probe_nonce->begin(), record.probe_nonce->end());
    } else {
        out.push_back(0);
    }
    return out;
}

Digest32 transcript_hash(const TranscriptRecord& record) {
    return sha256(transcript_bytes(record));
}

Signature64 sign_transcript(const IdentityKey& key, const TranscriptRecord& record, Role own_role) {
    return key.sign(signed_digest(record, own_role));
}

std::expected<void, CryptoError> verify_transcript_signature(const Key32& peer_public,
                                                             const TranscriptRecord& record,
                                                             Role peer_role, ByteView signature) {
    return verify_signature(peer_public, signed_digest(record, peer_role), signature);
}

}  // namespace crvn::crypto
