#pragma once

#include <crvn/crypto/labels.h>
#include <crvn/crypto/secret.h>
#include <crvn/crypto/transcript.h>
#include <crvn/crypto/types.h>

#include <expected>

namespace crvn::crypto {

// Session key of the SAS-tag mode: depends on the key agreement alone.
std::expected<SecretKey32, CryptoError> derive_session_key_v1(const SecretKey32& shared);

// Session key of the signature mode: bound to the handshake transcript.
std::expected<SecretKey32, CryptoError> derive_session_key_v3(const SecretKey32& shared,
                                                              const Digest32& transcript_hash);

// Channel-authentication tag of one role. Each end sends the tag of its own role and
// checks the tag of the peer's role, so a peer cannot pass by echoing the tag it got.
// The binding may be empty.
std::expected<Key32, CryptoError> derive_auth_verify_tag(const SecretKey32& session_key,
                                                         ByteView binding, Role role);

// One control-frame key per direction: the frame counters of both directions start
// at zero, so a shared key would repeat nonces.
struct ControlKeys {
    SecretKey32 initiator_to_responder;
    SecretKey32 responder_to_initiator;

    // The key this end seals with and the key it opens with.
    const SecretKey32& sending(Role own_role) const {
        return own_role == Role::Initiator ? initiator_to_responder : responder_to_initiator;
    }
    const SecretKey32& receiving(Role own_role) const {
        return own_role == Role::Initiator ? responder_to_initiator : initiator_to_responder;
    }
};

std::expected<ControlKeys, CryptoError> derive_control_keys(const SecretKey32& session_key);

// Per-file key; file_id is the 16-byte file id, label is kTransferLabel in every transfer.
std::expected<SecretKey32, CryptoError> derive_file_key(const SecretKey32& session_key,
                                                        ByteView file_id, ByteView label);

// RFC 5869 extract-then-expand. out_len must be 1 .. 255 * 32, else KeyDerivation.
std::expected<Bytes, CryptoError> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                              std::size_t out_len);

// PBKDF2-HMAC-SHA256. iterations and out_len must be at least 1, else KeyDerivation.
std::expected<Bytes, CryptoError> pbkdf2_sha256(ByteView password, ByteView salt,
                                                std::uint32_t iterations, std::size_t out_len);

}  // namespace crvn::crypto
