#pragma once
// The channel handshake: ephemeral key agreement, choice of the authentication
// mode, proof of the peer's identity (transcript signatures, or the SAS-binding
// tag of the older mode), the session key, and the switch of the channel to
// sealed control frames with a locked session id.

#include <crvn/crypto/keys.h>
#include <crvn/crypto/secret.h>
#include <crvn/crypto/transcript.h>
#include <crvn/proto/frame.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/transfer_error.h>

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::tcp_transfer {

inline constexpr std::string_view kLogTarget = "crvn_engine::tcp_transfer";

template <class T>
using TransferResult = std::expected<T, TransferError>;

enum class AuthMode : std::uint8_t { SasTag = 1, Sigma = 2 };

// "SasTag" or "Sigma", as log fields show them.
std::string_view auth_mode_name(AuthMode mode);

// KeyExchange payload sizes: mode byte | ephemeral key | identity key, or the
// ephemeral key alone (the legacy form).
inline constexpr std::size_t kKeyExchangeFullLen = 65;
inline constexpr std::size_t kKeyExchangeLegacyLen = 32;
inline constexpr std::size_t kSignatureLen = 64;
inline constexpr std::size_t kAuthTagLen = 32;

// Labels of the handshake's waits.
inline constexpr std::string_view kStageKeyExchangeResponse = "key_exchange_response";
inline constexpr std::string_view kStageAuthVerifyRequest = "auth_verify_request";
inline constexpr std::string_view kStageAuthVerifyResponse = "auth_verify_response";

// How long each handshake wait may take for the peer's next frame.
struct HandshakeTimeouts {
    std::chrono::milliseconds key_exchange_response{std::chrono::seconds(20)};
    std::chrono::milliseconds auth_verify_request{std::chrono::seconds(20)};
    std::chrono::milliseconds auth_verify_response{std::chrono::seconds(20)};
};

using ProbeNonce = std::array<std::uint8_t, 16>;

// What the calling session supplies for one connection.
struct HandshakeContext {
    // Called once while the transcript is built; may be empty (no nonce).
    std::function<std::optional<ProbeNonce>()> probe_nonce_source;
    // Device id the peer must be; may be empty.
    std::string expected_peer_id;
    // The peer's SAS binding from its trust record; may be empty.
    std::vector<std::uint8_t> sas_binding;
    // This device's identity key.
    std::shared_ptr<const crypto::IdentityKey> identity_key;
    // The peer's identity key from its trust record, if recorded. When present
    // the peer is known to sign, so no path to the SAS-tag mode is taken.
    std::optional<crypto::Key32> recorded_identity_key;
    // Whether a peer that cannot sign may be served in the SAS-tag mode.
    bool downgrade_allowed = true;
    HandshakeTimeouts timeouts{};
};

// A peer's KeyExchange payload, parsed.
struct PeerKeyExchange {
    std::uint8_t version = 1;                   // mode byte of the full form; 1 for legacy
    std::optional<crypto::Key32> identity_key;  // full form only
    crypto::Key32 ephemeral_key{};

    bool operator==(const PeerKeyExchange&) const = default;
};

// 65 bytes with mode 1 or 2, or 32 bytes; a 65-byte payload with another mode
// byte is "unknown auth mode", any other length "peer protocol version incompatible".
// The one reader of a KeyExchange payload, whichever side or carrier receives it.
TransferResult<PeerKeyExchange> parse_key_exchange(std::span<const std::uint8_t> payload);

// The payload parse_key_exchange reads back: with an identity key the full
// form (mode byte `version`), without one the ephemeral key alone.
std::vector<std::uint8_t> encode_key_exchange(const PeerKeyExchange& exchange);

struct HandshakeOutcome {
    crypto::SecretKey32 session_key;
    AuthMode mode = AuthMode::Sigma;
    // Sigma only: the peer's identity key, matched against the record (or the
    // expected id) and proven by its transcript signature.
    std::optional<crypto::Key32> peer_identity_key;
};

// One frame within the time-out; a time-out is logged and named by the stage.
asio::awaitable<TransferResult<proto::Frame>> read_handshake_frame(
    frame::FramedChannel& channel, std::chrono::milliseconds timeout, std::string stage);

TransferResult<AuthMode> select_auth_mode(const PeerKeyExchange& peer,
                                          const HandshakeContext& context);

// Sigma only: the peer's key must equal the recorded key, or without one derive
// the expected device id. Returns the peer's key.
TransferResult<crypto::Key32> check_peer_identity(
    const crypto::Key32& peer_identity_key,
    const std::optional<crypto::Key32>& recorded_identity_key, std::string_view expected_peer_id);

// Signs the transcript with this end's role and checks the peer's signature;
// the initiator speaks first. `identity` must outlive the call.
asio::awaitable<TransferResult<void>> exchange_identity_signatures(
    frame::FramedChannel& channel, const crypto::IdentityKey& identity,
    crypto::TranscriptRecord record, crypto::Key32 peer_identity_key, bool initiator,
    HandshakeTimeouts timeouts = {});

// An AuthVerify frame of 64 bytes holding the peer's signature over the transcript.
TransferResult<void> verify_peer_signature(const proto::Frame& frame,
                                           const crypto::Key32& peer_identity_key,
                                           const crypto::TranscriptRecord& record,
                                           crypto::Role peer_role);

// SAS-tag mode: each end sends the tag of its own role derived from the session
// key and the binding, and checks the peer's against the peer role's tag.
// `session_key` must outlive the call.
asio::awaitable<TransferResult<void>> authenticate_channel(frame::FramedChannel& channel,
                                                           const crypto::SecretKey32& session_key,
                                                           std::vector<std::uint8_t> sas_binding,
                                                           bool initiator,
                                                           HandshakeTimeouts timeouts = {});

// The dialling end, on a fresh channel with a random session id.
asio::awaitable<TransferResult<HandshakeOutcome>> handshake_as_initiator(
    frame::FramedChannel& channel, HandshakeContext context);

// The accepting end, with the first frame its caller already read from the
// channel (still on the fixed session id).
asio::awaitable<TransferResult<HandshakeOutcome>> handshake_as_responder(
    frame::FramedChannel& channel, proto::Frame first_frame, HandshakeContext context);

}  // namespace crvn::tcp_transfer
