/*
 * Runs the handshake that turns a plain framed channel into an encrypted one. Both ends swap
 * X25519 ephemeral keys in KeyExchange frames, choose an authentication mode from what the other
 * sent, prove themselves in AuthVerify frames and then install control keys derived from the
 * session key. The initiator speaks first in both rounds, so the two handshake functions mirror
 * each other. Sigma signs a transcript of both ends' keys, while SasTag compares per-role tags
 * made from the session key and a binding. A failure at any step returns an error, and the channel
 * is secured only after authentication succeeds.
 */
#include <crvn/common/log.h>
#include <crvn/common/with_timeout.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/kdf.h>
#include <crvn/tcp_transfer/handshake.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace crvn::tcp_transfer {

namespace {

using crypto::Role;

std::string_view role_name(Role role) {
    return role == Role::Initiator ? "initiator" : "responder";
}

Role peer_of(Role role) {
    return role == Role::Initiator ? Role::Responder : Role::Initiator;
}

// Setting the identity key is what makes encode_key_exchange choose the full layout. The struct
// takes identity before ephemeral, but on the wire the ephemeral key comes first.
std::vector<std::uint8_t> full_key_exchange(const crypto::Key32& ephemeral,
                                            const crypto::Key32& identity) {
    return encode_key_exchange(
        PeerKeyExchange{static_cast<std::uint8_t>(AuthMode::Sigma), identity, ephemeral});
}

// With no identity key the encoder emits the bare 32-byte ephemeral key, so the version 1 given
// here never reaches the wire.
std::vector<std::uint8_t> legacy_key_exchange(const crypto::Key32& ephemeral) {
    return encode_key_exchange(PeerKeyExchange{1, std::nullopt, ephemeral});
}

// Turns a session error into a transfer error, so handshake steps can pass on one error type. The
// write is taken by value, which keeps it alive in this coroutine's frame until it finishes.
asio::awaitable<TransferResult<void>> await_write(asio::awaitable<frame::SessionResult<void>> op) {
    auto written = co_await std::move(op);
    if (!written) {
        co_return std::unexpected(TransferError::session(std::move(written.error())));
    }
    co_return TransferResult<void>{};
}

// The frame is built before this returns, so the payload may be a temporary.
asio::awaitable<TransferResult<void>> send_frame(frame::FramedChannel& channel,
                                                 proto::FrameType type,
                                                 std::span<const std::uint8_t> payload) {
    return await_write(frame::write_frame(channel, type, payload));
}

// Control keys of both directions, then the channel is secured for good.
TransferResult<void> secure_channel(frame::FramedChannel& channel,
                                    const crypto::SecretKey32& session_key, Role own_role) {
    auto keys = crypto::derive_control_keys(session_key);
    if (!keys) {
        return std::unexpected(TransferError::aead());
    }
    if (!channel.secure(*keys, own_role)) {
        return std::unexpected(TransferError::aead());
    }
    return {};
}

void log_established(Role role, AuthMode mode) {
    log::info(kLogTarget, "encrypted channel established; full-frame encryption enabled",
              {{"event", "transfer_handshake_complete"},
               {"role", role_name(role)},
               {"auth_mode", auth_mode_name(mode)}});
}

// The Sigma leg shared by both ends, from the parsed peer key exchange to
// the session key, once this end's own KeyExchange is out.
asio::awaitable<TransferResult<HandshakeOutcome>> run_sigma(frame::FramedChannel& channel,
                                                            const HandshakeContext& context,
                                                            Role own_role,
                                                            const crypto::Key32& own_ephemeral,
                                                            const PeerKeyExchange& peer,
                                                            const crypto::SecretKey32& shared) {
    // Only the full key exchange layout carries an identity key, and the transcript below needs
    // one from each end.
    if (!peer.identity_key) {
        co_return std::unexpected(TransferError::protocol("key exchange"));
    }
    // This ties the claimed key to the expected device but does not show that the peer holds the
    // private half. The signature checked in exchange_identity_signatures does that, against the
    // key returned here.
    auto peer_key = check_peer_identity(*peer.identity_key, context.recorded_identity_key,
                                        context.expected_peer_id);
    if (!peer_key) {
        co_return std::unexpected(std::move(peer_key.error()));
    }
    const crypto::Key32& own_identity = context.identity_key->public_key();
    crypto::TranscriptRecord record;
    record.mode = static_cast<std::uint8_t>(AuthMode::Sigma);
    const bool initiator = own_role == Role::Initiator;
    // Fields are filled by role, not by "own" and "peer", so both ends build the same record. On
    // the responder, initiator_ephemeral is the peer's key, which is the very value the initiator
    // stores there as its own. Swapping one pair on one end would make its signature and session
    // key disagree with the other's.
    record.initiator_ephemeral = initiator ? own_ephemeral : peer.ephemeral_key;
    record.responder_ephemeral = initiator ? peer.ephemeral_key : own_ephemeral;
    record.initiator_identity = initiator ? own_identity : *peer_key;
    record.responder_identity = initiator ? *peer_key : own_identity;
    // Both ends hold the same id here, because the responder took it over from the initiator's
    // first frame.
    record.session_id = channel.session_id();
    // The source is asked only now, after both KeyExchange frames have passed, not when the
    // context was built. Without a source the record keeps its default nonce.
    if (context.probe_nonce_source) {
        record.probe_nonce = context.probe_nonce_source();
    }

    // The key depends on the transcript hash as well as the shared secret, so ends whose
    // transcripts hash differently do not arrive at the same key.
    auto session_key = crypto::derive_session_key_v3(shared, crypto::transcript_hash(record));
    if (!session_key) {
        co_return std::unexpected(TransferError::aead());
    }
    // The session key already exists at this point, but it leaves this function only once the
    // peer's signature has verified.
    auto exchange = exchange_identity_signatures(channel, *context.identity_key, record, *peer_key,
                                                 initiator, context.timeouts);
    auto exchanged = co_await std::move(exchange);
    if (!exchanged) {
        co_return std::unexpected(std::move(exchanged.error()));
    }
    HandshakeOutcome outcome;
    outcome.session_key = std::move(*session_key);
    outcome.mode = AuthMode::Sigma;
    outcome.peer_identity_key = *peer_key;
    co_return outcome;
}

// The SasTag leg derives its session key from the X25519 secret alone, with no transcript. The
// binding enters only through the tags compared in authenticate_channel, and the outcome's
// peer_identity_key is left unset because no identity was checked.
asio::awaitable<TransferResult<HandshakeOutcome>> run_sas_tag(frame::FramedChannel& channel,
                                                              const HandshakeContext& context,
                                                              Role own_role,
                                                              const crypto::SecretKey32& shared) {
    auto session_key = crypto::derive_session_key_v1(shared);
    if (!session_key) {
        co_return std::unexpected(TransferError::aead());
    }
    auto op = authenticate_channel(channel, *session_key, context.sas_binding,
                                   own_role == Role::Initiator, context.timeouts);
    auto authenticated = co_await std::move(op);
    if (!authenticated) {
        co_return std::unexpected(std::move(authenticated.error()));
    }
    HandshakeOutcome outcome;
    outcome.session_key = std::move(*session_key);
    outcome.mode = AuthMode::SasTag;
    co_return outcome;
}

}  // namespace

std::string_view auth_mode_name(AuthMode mode) {
    return mode == AuthMode::Sigma ? "Sigma" : "SasTag";
}

// The length alone selects the layout. In the full form byte 0 is the mode, bytes 1 to 32 the
// ephemeral key and bytes 33 to 64 the identity key; in the legacy form the whole payload is the
// ephemeral key. Any other length is reported as an incompatible version.
TransferResult<PeerKeyExchange> parse_key_exchange(std::span<const std::uint8_t> payload) {
    PeerKeyExchange peer;
    if (payload.size() == kKeyExchangeFullLen) {
        const std::uint8_t mode = payload[0];
        // The full layout may name either mode. An unknown value is an authentication-mode error,
        // not a version error, because the layout itself was recognised.
        if (mode != static_cast<std::uint8_t>(AuthMode::SasTag) &&
            mode != static_cast<std::uint8_t>(AuthMode::Sigma)) {
            return std::unexpected(TransferError::auth_mode("unknown auth mode"));
        }
        peer.version = mode;
        std::copy_n(payload.begin() + 1, 32, peer.ephemeral_key.begin());
        crypto::Key32 identity{};
        std::copy_n(payload.begin() + 33, 32, identity.begin());
        peer.identity_key = identity;
        return peer;
    }
    if (payload.size() == kKeyExchangeLegacyLen) {
        // The legacy layout has no version byte, so 1 is filled in, and identity_key stays empty.
        peer.version = 1;
        std::copy_n(payload.begin(), 32, peer.ephemeral_key.begin());
        return peer;
    }
    return std::unexpected(TransferError::version_incompatible());
}

// The inverse of parse_key_exchange: whether identity_key is set picks the layout, and the version
// is written only in the full one. The order of the inserts must match the offsets the parser
// reads.
std::vector<std::uint8_t> encode_key_exchange(const PeerKeyExchange& exchange) {
    std::vector<std::uint8_t> payload;
    if (!exchange.identity_key) {
        return {exchange.ephemeral_key.begin(), exchange.ephemeral_key.end()};
    }
    payload.reserve(kKeyExchangeFullLen);
    payload.push_back(exchange.version);
    payload.insert(payload.end(), exchange.ephemeral_key.begin(), exchange.ephemeral_key.end());
    payload.insert(payload.end(), exchange.identity_key->begin(), exchange.identity_key->end());
    return payload;
}

// Bounds a single frame read by `timeout`. `stage` names the wait in both the log entry and the
// returned error, so a stalled handshake can be placed.
asio::awaitable<TransferResult<proto::Frame>> read_handshake_frame(
    frame::FramedChannel& channel, std::chrono::milliseconds timeout, std::string stage) {
    auto read = frame::read_frame(channel);
    auto bounded = crvn::with_timeout(timeout, std::move(read));
    auto result = co_await std::move(bounded);
    // The result has two layers: the outer one is empty when the time ran out, the inner one holds
    // the frame or the session error of the read.
    if (!result) {
        // The cast drops fractions, so a timeout of 1500 ms is logged as 1 second.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
        log::error(kLogTarget, "timed out waiting for encrypted channel handshake frame",
                   {{"event", "transfer_handshake_timeout"},
                    {"stage", stage},
                    {"timeout_seconds", static_cast<std::uint64_t>(seconds)}});
        co_return std::unexpected(TransferError::handshake_timeout(std::move(stage)));
    }
    if (!*result) {
        co_return std::unexpected(TransferError::session(std::move(result->error())));
    }
    co_return std::move(**result);
}

// Each end applies this to the KeyExchange it received. Sigma needs both a peer that announced it
// and an expected peer id on this end; every other combination counts as a downgrade. For example,
// a legacy answer with downgrade_allowed set gives SasTag when no identity key is recorded, but an
// error when one is.
TransferResult<AuthMode> select_auth_mode(const PeerKeyExchange& peer,
                                          const HandshakeContext& context) {
    if (peer.version == static_cast<std::uint8_t>(AuthMode::Sigma) &&
        !context.expected_peer_id.empty()) {
        return AuthMode::Sigma;
    }
    // A peer whose identity key is on record has signed before: a key exchange
    // without a signature path is a downgrade attempt, whatever the policy says.
    if (context.downgrade_allowed && !context.recorded_identity_key) {
        log::warn(kLogTarget, "downgrading to v2 SAS authentication (policy explicitly allows)",
                  {{"event", "transfer_auth_mode_downgraded"}, {"reason", "peer_is_legacy"}});
        return AuthMode::SasTag;
    }
    log::warn(kLogTarget, "refusing to downgrade authentication to the v2 SAS tag",
              {{"event", "transfer_auth_mode_rejected"}, {"reason", "peer_is_legacy"}});
    return std::unexpected(TransferError::auth_mode("peer only supports v2 SAS auth"));
}

// A recorded key takes precedence: when there is one, it alone decides and expected_peer_id is not
// consulted. Without a record, the key must derive the expected device id. On success the peer's
// key is returned for use in the transcript and the signature check.
TransferResult<crypto::Key32> check_peer_identity(
    const crypto::Key32& peer_identity_key,
    const std::optional<crypto::Key32>& recorded_identity_key, std::string_view expected_peer_id) {
    if (recorded_identity_key) {
        // CRYPTO_memcmp takes the same time wherever the keys differ; a nonzero result means they
        // do.
        if (CRYPTO_memcmp(peer_identity_key.data(), recorded_identity_key->data(),
                          peer_identity_key.size()) != 0) {
            log::warn(kLogTarget, "peer public key disagrees with the trusted record",
                      {{"event", "transfer_identity_mismatch"}, {"reason", "differs_from_record"}});
            return std::unexpected(TransferError::identity_mismatch());
        }
        return peer_identity_key;
    }
    // With neither a record nor an id there is nothing to hold the key against. select_auth_mode
    // picks Sigma only with a non-empty id, so this guards callers that come by another way.
    if (expected_peer_id.empty()) {
        return std::unexpected(TransferError::auth_mode("v3-auth needs a trusted device id"));
    }
    if (crypto::device_id_from_key(peer_identity_key) != expected_peer_id) {
        log::warn(
            kLogTarget, "peer public key does not derive the trusted device id",
            {{"event", "transfer_identity_mismatch"}, {"reason", "key_does_not_derive_device_id"}});
        return std::unexpected(TransferError::identity_mismatch());
    }
    return peer_identity_key;
}

// `peer_role` is the role the signer had, the opposite of this end's. A wrong frame type or length
// and a signature that does not verify return the same error; only the logged reason tells them
// apart.
TransferResult<void> verify_peer_signature(const proto::Frame& frame,
                                           const crypto::Key32& peer_identity_key,
                                           const crypto::TranscriptRecord& record,
                                           crypto::Role peer_role) {
    if (frame.frame_type() != proto::FrameType::AuthVerify ||
        frame.payload().size() != kSignatureLen) {
        log::warn(kLogTarget, "peer identity signature frame was malformed",
                  {{"event", "transfer_auth_verify_failed"}, {"reason", "unexpected_frame"}});
        return std::unexpected(TransferError::auth_signature());
    }
    if (!crypto::verify_transcript_signature(peer_identity_key, record, peer_role,
                                             frame.payload())) {
        log::warn(kLogTarget, "peer identity signature did not verify",
                  {{"event", "transfer_auth_verify_failed"}, {"reason", "signature_mismatch"}});
        return std::unexpected(TransferError::auth_signature());
    }
    return {};
}

// The record, peer key and timeouts are taken by value, so the coroutine owns them. The channel
// and identity are references and must outlive the awaited operation, which starts only when it is
// awaited.
asio::awaitable<TransferResult<void>> exchange_identity_signatures(
    frame::FramedChannel& channel, const crypto::IdentityKey& identity,
    crypto::TranscriptRecord record, crypto::Key32 peer_identity_key, bool initiator,
    HandshakeTimeouts timeouts) {
    const Role own_role = initiator ? Role::Initiator : Role::Responder;
    // Signed up front on both ends, but the responder sends its signature only after the
    // initiator's has verified.
    const auto signature = crypto::sign_transcript(identity, record, own_role);
    if (initiator) {
        log::info(kLogTarget, "sending identity signature over the handshake transcript",
                  {{"event", "transfer_handshake_stage"}, {"stage", "auth_verify_send"}});
        auto send = send_frame(channel, proto::FrameType::AuthVerify, signature);
        auto sent = co_await std::move(send);
        if (!sent) {
            co_return sent;
        }
        auto read = read_handshake_frame(channel, timeouts.auth_verify_response,
                                         std::string(kStageAuthVerifyResponse));
        auto reply = co_await std::move(read);
        if (!reply) {
            co_return std::unexpected(std::move(reply.error()));
        }
        co_return verify_peer_signature(*reply, peer_identity_key, record, Role::Responder);
    }
    auto read = read_handshake_frame(channel, timeouts.auth_verify_request,
                                     std::string(kStageAuthVerifyRequest));
    auto request = co_await std::move(read);
    if (!request) {
        co_return std::unexpected(std::move(request.error()));
    }
    // Checking before replying means that a peer whose signature fails never receives this end's
    // signature.
    if (auto verified = verify_peer_signature(*request, peer_identity_key, record, Role::Initiator);
        !verified) {
        co_return verified;
    }
    log::info(kLogTarget, "peer identity signature verified",
              {{"event", "transfer_handshake_stage"}, {"stage", "auth_verify_reply"}});
    auto send = send_frame(channel, proto::FrameType::AuthVerify, signature);
    auto sent = co_await std::move(send);
    co_return sent;
}

// Each end derives both tags from the same session key and binding, sends its own and compares the
// one it receives with the other. A different key or binding on either end therefore shows up as a
// mismatch.
asio::awaitable<TransferResult<void>> authenticate_channel(frame::FramedChannel& channel,
                                                           const crypto::SecretKey32& session_key,
                                                           std::vector<std::uint8_t> sas_binding,
                                                           bool initiator,
                                                           HandshakeTimeouts timeouts) {
    const Role own_role = initiator ? Role::Initiator : Role::Responder;
    // Each role has its own tag, so a peer cannot answer by echoing ours.
    auto own_tag = crypto::derive_auth_verify_tag(session_key, sas_binding, own_role);
    auto peer_tag = crypto::derive_auth_verify_tag(session_key, sas_binding, peer_of(own_role));
    if (!own_tag || !peer_tag) {
        co_return std::unexpected(TransferError::aead());
    }
    // Logs state only whether a binding was present, never its bytes.
    const bool binding_present = !sas_binding.empty();

    // Captures by reference, which holds because the lambda is used only inside this coroutine,
    // whose frame keeps the tags alive across suspensions.
    const auto check = [&](const proto::Frame& frame) -> TransferResult<void> {
        // The length must be checked before the comparison below, which reads kAuthTagLen bytes
        // from the payload whatever its size.
        if (frame.frame_type() != proto::FrameType::AuthVerify ||
            frame.payload().size() != kAuthTagLen) {
            log::warn(kLogTarget,
                      initiator ? "channel authentication response was invalid"
                                : "channel authentication request was invalid",
                      {{"event", "transfer_auth_verify_failed"},
                       {"reason", "unexpected_frame"},
                       {"role", role_name(own_role)},
                       {"sas_binding_present", binding_present}});
            return std::unexpected(TransferError::protocol("auth verify"));
        }
        if (CRYPTO_memcmp(frame.payload().data(), peer_tag->data(), kAuthTagLen) != 0) {
            log::warn(kLogTarget, "channel authentication binding did not match",
                      {{"event", "transfer_auth_verify_failed"},
                       {"reason", "tag_mismatch"},
                       {"role", role_name(own_role)},
                       {"sas_binding_present", binding_present}});
            return std::unexpected(TransferError::protocol("auth verify mismatch"));
        }
        return {};
    };

    if (initiator) {
        log::info(kLogTarget, "sending channel authentication",
                  {{"event", "transfer_handshake_stage"}, {"stage", "auth_verify_send"}});
        auto send = send_frame(channel, proto::FrameType::AuthVerify, *own_tag);
        auto sent = co_await std::move(send);
        if (!sent) {
            co_return sent;
        }
        auto read = read_handshake_frame(channel, timeouts.auth_verify_response,
                                         std::string(kStageAuthVerifyResponse));
        auto reply = co_await std::move(read);
        if (!reply) {
            co_return std::unexpected(std::move(reply.error()));
        }
        co_return check(*reply);
    }
    auto read = read_handshake_frame(channel, timeouts.auth_verify_request,
                                     std::string(kStageAuthVerifyRequest));
    auto request = co_await std::move(read);
    if (!request) {
        co_return std::unexpected(std::move(request.error()));
    }
    // The responder's own tag goes out only after the initiator's tag has matched.
    if (auto checked = check(*request); !checked) {
        co_return checked;
    }
    log::info(kLogTarget, "channel authentication verified",
              {{"event", "transfer_handshake_stage"}, {"stage", "auth_verify_reply"}});
    auto send = send_frame(channel, proto::FrameType::AuthVerify, *own_tag);
    auto sent = co_await std::move(send);
    co_return sent;
}

// The context is taken by value and stays in this coroutine's frame, so the authentication leg can
// refer to it while it is suspended. The outcome is returned only after the channel has been
// secured.
asio::awaitable<TransferResult<HandshakeOutcome>> handshake_as_initiator(
    frame::FramedChannel& channel, HandshakeContext context) {
    // Knowing whom to expect is what makes this end offer Sigma. The missing-key check comes
    // before any frame is sent, and without an expected id no identity key is needed.
    const bool offer_sigma = !context.expected_peer_id.empty();
    if (offer_sigma && !context.identity_key) {
        co_return std::unexpected(TransferError::protocol("identity unavailable"));
    }
    const auto ephemeral = crypto::generate_x25519_keypair();
    log::info(kLogTarget, "starting encrypted channel key exchange",
              {{"event", "transfer_handshake_stage"},
               {"stage", "key_exchange_send"},
               {"session_id", channel.session_id()}});

    const auto own_exchange =
        offer_sigma ? full_key_exchange(ephemeral.public_key, context.identity_key->public_key())
                    : legacy_key_exchange(ephemeral.public_key);
    auto send = send_frame(channel, proto::FrameType::KeyExchange, own_exchange);
    auto sent = co_await std::move(send);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }

    auto read = read_handshake_frame(channel, context.timeouts.key_exchange_response,
                                     std::string(kStageKeyExchangeResponse));
    auto answer = co_await std::move(read);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    if (answer->frame_type() != proto::FrameType::KeyExchange) {
        co_return std::unexpected(TransferError::protocol("key exchange"));
    }
    auto peer = parse_key_exchange(answer->payload());
    if (!peer) {
        co_return std::unexpected(std::move(peer.error()));
    }
    // The answer may be legacy even though Sigma was offered, so the mode is settled here and not
    // by the offer. If this end offered the legacy form, its expected id is empty and Sigma cannot
    // be chosen, so run_sigma never meets a missing own identity key.
    auto mode = select_auth_mode(*peer, context);
    if (!mode) {
        co_return std::unexpected(std::move(mode.error()));
    }
    auto shared = crypto::x25519_shared(ephemeral.secret, peer->ephemeral_key);
    if (!shared) {
        co_return std::unexpected(TransferError::aead());
    }

    // Only the chosen leg is created. It refers to the ephemeral key, peer and shared secret in
    // this frame, so they have to stay in place until the await below completes.
    auto authenticate =
        *mode == AuthMode::Sigma
            ? run_sigma(channel, context, Role::Initiator, ephemeral.public_key, *peer, *shared)
            : run_sas_tag(channel, context, Role::Initiator, *shared);
    auto outcome = co_await std::move(authenticate);
    if (!outcome) {
        co_return outcome;
    }
    // The AuthVerify frames travel before the control keys are installed, so this must come after
    // the authentication leg. The responder switches at the same point of the frame sequence.
    if (auto secured = secure_channel(channel, outcome->session_key, Role::Initiator); !secured) {
        co_return std::unexpected(std::move(secured.error()));
    }
    log_established(Role::Initiator, *mode);
    co_return outcome;
}

// The caller has already read the first frame and hands it in, so the responder's first channel
// operation is its reply.
asio::awaitable<TransferResult<HandshakeOutcome>> handshake_as_responder(
    frame::FramedChannel& channel, proto::Frame first_frame, HandshakeContext context) {
    // The responder has to adopt the initiator's session id, which is ruled out once the id is
    // locked.
    if (channel.session_id_locked()) {
        co_return std::unexpected(TransferError::protocol("session id locked"));
    }
    // Set before the reply is sent and before run_sigma copies the id into the transcript.
    channel.set_session_id(first_frame.session_id());
    if (first_frame.frame_type() != proto::FrameType::KeyExchange) {
        co_return std::unexpected(TransferError::version_incompatible());
    }
    auto peer = parse_key_exchange(first_frame.payload());
    if (!peer) {
        co_return std::unexpected(std::move(peer.error()));
    }
    auto mode = select_auth_mode(*peer, context);
    if (!mode) {
        co_return std::unexpected(std::move(mode.error()));
    }
    // Needed only for Sigma, so a responder without an identity key can still complete a permitted
    // SasTag handshake.
    if (*mode == AuthMode::Sigma && !context.identity_key) {
        co_return std::unexpected(TransferError::protocol("identity unavailable"));
    }

    // The key pair is generated only once the offer has parsed and a mode has been accepted, so a
    // refused offer costs no key generation.
    const auto ephemeral = crypto::generate_x25519_keypair();
    // The layout of the reply tells the initiator which mode was picked: the full form for Sigma,
    // the bare key for SasTag.
    const auto own_exchange =
        *mode == AuthMode::Sigma
            ? full_key_exchange(ephemeral.public_key, context.identity_key->public_key())
            : legacy_key_exchange(ephemeral.public_key);
    // Sent before anything about the peer is verified; a failure after this
    // point simply ends the connection.
    auto send = send_frame(channel, proto::FrameType::KeyExchange, own_exchange);
    auto sent = co_await std::move(send);
    if (!sent) {
        co_return std::unexpected(std::move(sent.error()));
    }
    auto shared = crypto::x25519_shared(ephemeral.secret, peer->ephemeral_key);
    if (!shared) {
        co_return std::unexpected(TransferError::aead());
    }

    auto authenticate =
        *mode == AuthMode::Sigma
            ? run_sigma(channel, context, Role::Responder, ephemeral.public_key, *peer, *shared)
            : run_sas_tag(channel, context, Role::Responder, *shared);
    auto outcome = co_await std::move(authenticate);
    if (!outcome) {
        co_return outcome;
    }
    // The responder's AuthVerify reply has been written by now. The initiator secures its channel
    // only after checking that reply, so switching here any earlier would put the two ends out of
    // step.
    if (auto secured = secure_channel(channel, outcome->session_key, Role::Responder); !secured) {
        co_return std::unexpected(std::move(secured.error()));
    }
    log_established(Role::Responder, *mode);
    co_return outcome;
}

}  // namespace crvn::tcp_transfer
