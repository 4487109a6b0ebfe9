// Every way a handshake fails, provoked by a scripted peer that writes raw
// frames, or by two real ends that disagree.

#include <crvn/common/log.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/random.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "handshake_support.h"

namespace crvn::tcp_transfer {
namespace {

using namespace std::chrono_literals;
using proto::FrameType;
using testing::device_id;
using testing::identity_from;
using Bytes = std::vector<std::uint8_t>;

const auto kOwn = identity_from(0x31);    // the end under test
const auto kPeer = identity_from(0x32);   // the scripted peer
const auto kOther = identity_from(0x33);  // a third device

// The scripted peer's side of the connection.
struct Peer {
    frame::FramedChannel& channel;
    // Made once per Peer, so every key exchange a script sends in one case carries the same
    // ephemeral key.
    crypto::X25519KeyPair ephemeral = crypto::generate_x25519_keypair();

    // Byte 0 is the mode, bytes 1 to 32 the ephemeral key, and the identity key starts at 33. The
    // identity is kPeer's, the one the cases expect by default, so a script that passes another
    // mode spoils nothing but that byte.
    Bytes full_key_exchange(std::uint8_t mode = 2) const {
        Bytes payload(kKeyExchangeFullLen);
        payload[0] = mode;
        std::copy(ephemeral.public_key.begin(), ephemeral.public_key.end(), payload.begin() + 1);
        const auto& identity = kPeer->public_key();
        std::copy(identity.begin(), identity.end(), payload.begin() + 33);
        return payload;
    }
    // The short form is the 32-byte ephemeral key alone. With no identity key in it, there is
    // nothing to compare with a recorded key or to check a signature against.
    Bytes legacy_key_exchange() const {
        return {ephemeral.public_key.begin(), ephemeral.public_key.end()};
    }
};

// The payload is taken by value so that it lives in this coroutine's frame until the write is
// done. A failed write marks the test as failed but does not stop the script.
asio::awaitable<void> send(Peer& peer, FrameType type, Bytes payload) {
    auto op = frame::write_frame(peer.channel, type, payload);
    auto written = co_await std::move(op);
    EXPECT_TRUE(written) << written.error().to_string();
}

// A failed read is recorded as a test failure here, so a script that ignores the returned frame
// still cannot hide it. Only a script that uses the payload has to check for nullopt.
asio::awaitable<std::optional<proto::Frame>> receive(Peer& peer) {
    auto op = frame::read_frame(peer.channel);
    auto frame = co_await std::move(op);
    EXPECT_TRUE(frame) << frame.error().to_string();
    if (!frame) {
        co_return std::nullopt;
    }
    co_return std::move(*frame);
}

// --- scripts: what the peer does before the harness listens for the rest ---

asio::awaitable<void> answer_with_auth_verify(Peer& peer) {
    // Scripts for an initiator under test read its key exchange first. That also keeps the frame
    // out of the list that play_peer collects once the script is over.
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
    auto out = send(peer, FrameType::AuthVerify, Bytes(32));
    co_await std::move(out);
}

// 40 bytes fit neither the 32-byte short form nor the full one, so the length alone must get the
// answer refused.
asio::awaitable<void> answer_with_40_byte_key_exchange(Peer& peer) {
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
    auto out = send(peer, FrameType::KeyExchange, Bytes(40, 9));
    co_await std::move(out);
}

asio::awaitable<void> answer_with_legacy_key_exchange(Peer& peer) {
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
    auto out = send(peer, FrameType::KeyExchange, peer.legacy_key_exchange());
    co_await std::move(out);
}

// The payload has the full length and valid keys, so the refusal can come only from the mode byte.
asio::awaitable<void> answer_with_mode_7(Peer& peer) {
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
    auto out = send(peer, FrameType::KeyExchange, peer.full_key_exchange(7));
    co_await std::move(out);
}

// The initiator's frame is taken off the connection before the silence, so the case can expect
// that nothing more arrives until the connection ends.
asio::awaitable<void> read_and_stay_silent(Peer& peer) {
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
}

// Goes one stage further than read_and_stay_silent: the short answer brings out the initiator's
// tag, and the silence then falls on its wait for the tag in return.
asio::awaitable<void> answer_legacy_then_stay_silent(Peer& peer) {
    auto op = answer_with_legacy_key_exchange(peer);
    co_await std::move(op);
    auto in = receive(peer);
    [[maybe_unused]] auto tag = co_await std::move(in);
}

// Answers in the short form and sends back the initiator's own tag.
asio::awaitable<void> answer_legacy_then_echo_tag(Peer& peer) {
    auto op = answer_with_legacy_key_exchange(peer);
    co_await std::move(op);
    auto in = receive(peer);
    auto tag = co_await std::move(in);
    if (!tag) {
        co_return;
    }
    // The initiator must refuse its own tag. If both directions used the same value, a peer that
    // cannot compute a tag would pass by sending back what it was sent.
    auto out = send(peer, FrameType::AuthVerify, tag->payload());
    co_await std::move(out);
}

// Scripts for a responder under test speak first. This one sends a frame type that cannot open a
// handshake, so what the 63 zero bytes would mean as an offer does not matter.
asio::awaitable<void> open_with_file_offer(Peer& peer) {
    auto out = send(peer, FrameType::FileOffer, Bytes(63));
    co_await std::move(out);
}

asio::awaitable<void> open_with_mode_7(Peer& peer) {
    auto out = send(peer, FrameType::KeyExchange, peer.full_key_exchange(7));
    co_await std::move(out);
}

asio::awaitable<void> open_with_40_bytes(Peer& peer) {
    auto out = send(peer, FrameType::KeyExchange, Bytes(40, 3));
    co_await std::move(out);
}

// Does not read an answer, so a responder that replied before refusing the short form would show
// up in the collected frames. The two refusal cases expect none.
asio::awaitable<void> open_legacy(Peer& peer) {
    auto out = send(peer, FrameType::KeyExchange, peer.legacy_key_exchange());
    co_await std::move(out);
}

// Leaves the responder's answer unread for play_peer to collect. The identity mismatch cases
// expect exactly that one KeyExchange, which shows that the responder answers before it gives up
// on the key.
asio::awaitable<void> open_full(Peer& peer) {
    auto out = send(peer, FrameType::KeyExchange, peer.full_key_exchange());
    co_await std::move(out);
}

// Takes the exchange to the point where the responder waits for the peer's signature, then puts
// the given frame there. Reading the responder's key exchange first keeps it out of the collected
// frames.
asio::awaitable<void> open_full_then(Peer& peer, FrameType type, Bytes auth_verify) {
    auto open = open_full(peer);
    co_await std::move(open);
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
    auto out = send(peer, type, std::move(auth_verify));
    co_await std::move(out);
}

// The signature has the right length and frame type, so it gets past the format checks and fails
// in the verification itself. The warning is therefore "did not verify" and not "malformed".
asio::awaitable<void> open_full_then_bad_signature(Peer& peer) {
    auto op = open_full_then(peer, FrameType::AuthVerify, Bytes(64, 0x5A));
    co_await std::move(op);
}

asio::awaitable<void> open_full_then_short_signature(Peer& peer) {
    auto op = open_full_then(peer, FrameType::AuthVerify, Bytes(10));
    co_await std::move(op);
}

// 64 bytes would be a well-formed signature, so it is the frame type alone that makes this one
// malformed.
asio::awaitable<void> open_full_then_signature_in_wrong_frame(Peer& peer) {
    auto op = open_full_then(peer, FrameType::TrustStatus, Bytes(64));
    co_await std::move(op);
}

// Reads the responder's key exchange and then sends nothing, so the only wait left to run out is
// the one for the signature.
asio::awaitable<void> open_full_then_silent(Peer& peer) {
    auto open = open_full(peer);
    co_await std::move(open);
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
}

// Here the responder accepts the short form and answers it. The failure then comes from the tag
// that follows, which at 5 bytes is refused for its form before any comparison of values.
asio::awaitable<void> open_legacy_then_short_tag(Peer& peer) {
    auto open = open_legacy(peer);
    co_await std::move(open);
    auto in = receive(peer);
    [[maybe_unused]] auto key_exchange = co_await std::move(in);
    auto out = send(peer, FrameType::AuthVerify, Bytes(5));
    co_await std::move(out);
}

enum class Side { Initiator, Responder };

// One row of the table: which end is real, what the scripted peer does to it, and what must be
// seen afterwards.
struct FailureCase {
    const char* name;
    Side under_test;
    asio::awaitable<void> (*script)(Peer&);
    // Applied after the common context is filled in, so it can replace or clear any default.
    std::function<void(HandshakeContext&)> tweak;
    const char* error;
    const char* warning;  // a log message the end under test must emit, or nullptr
    // Frame types the peer receives after its script, until the connection ends.
    std::vector<FrameType> answered_after_script;
};

// An empty std::function would throw when the loop calls it, so rows without a change of their own
// name this one.
void no_tweak(HandshakeContext&) {}

TEST(HandshakeFailureTest, EachFailureGivesItsText) {
    const FailureCase cases[] = {
        {"initiator: answer is not a key exchange",
         Side::Initiator,
         answer_with_auth_verify,
         no_tweak,
         "protocol: key exchange",
         nullptr,
         {}},
        {"initiator: answer of 40 bytes",
         Side::Initiator,
         answer_with_40_byte_key_exchange,
         no_tweak,
         "peer protocol version incompatible",
         nullptr,
         {}},
        {"initiator: answer with mode byte 7",
         Side::Initiator,
         answer_with_mode_7,
         no_tweak,
         "auth mode: unknown auth mode",
         nullptr,
         {}},
        {"initiator: no answer in time",
         Side::Initiator,
         read_and_stay_silent,
         [](HandshakeContext& c) { c.timeouts.key_exchange_response = 30ms; },
         "handshake timed out while waiting for key_exchange_response",
         "timed out waiting for encrypted channel handshake frame",
         {}},
        {"initiator: no tag back in time",
         Side::Initiator,
         answer_legacy_then_stay_silent,
         [](HandshakeContext& c) {
             // Without an expected id the initiator goes on from the short answer to the tag
             // exchange, which is the stage this case has to reach.
             c.expected_peer_id.clear();
             // Only this stage's limit is cut to 30 ms. The stage name in the expected error shows
             // that this wait ran out and not an earlier one.
             c.timeouts.auth_verify_response = 30ms;
         },
         "handshake timed out while waiting for auth_verify_response",
         "timed out waiting for encrypted channel handshake frame",
         {}},
        {"initiator: legacy answer, downgrade not allowed",
         Side::Initiator,
         answer_with_legacy_key_exchange,
         [](HandshakeContext& c) { c.downgrade_allowed = false; },
         "auth mode: peer only supports v2 SAS auth",
         "refusing to downgrade authentication to the v2 SAS tag",
         {}},
        {"initiator: legacy answer from a peer with a recorded key",
         Side::Initiator,
         answer_with_legacy_key_exchange,
         [](HandshakeContext& c) { c.recorded_identity_key = kPeer->public_key(); },
         "auth mode: peer only supports v2 SAS auth",
         "refusing to downgrade authentication to the v2 SAS tag",
         {}},
        {"initiator: responder echoes the initiator's tag",
         Side::Initiator,
         answer_legacy_then_echo_tag,
         [](HandshakeContext& c) { c.expected_peer_id.clear(); },
         "protocol: auth verify mismatch",
         "channel authentication binding did not match",
         {}},

        {"responder: first frame is a file offer",
         Side::Responder,
         open_with_file_offer,
         no_tweak,
         "peer protocol version incompatible",
         nullptr,
         {}},
        {"responder: key exchange with mode byte 7",
         Side::Responder,
         open_with_mode_7,
         no_tweak,
         "auth mode: unknown auth mode",
         nullptr,
         {}},
        {"responder: key exchange of 40 bytes",
         Side::Responder,
         open_with_40_bytes,
         no_tweak,
         "peer protocol version incompatible",
         nullptr,
         {}},
        {"responder: legacy peer, downgrade not allowed",
         Side::Responder,
         open_legacy,
         [](HandshakeContext& c) { c.downgrade_allowed = false; },
         "auth mode: peer only supports v2 SAS auth",
         "refusing to downgrade authentication to the v2 SAS tag",
         {}},
        {"responder: legacy key exchange from a peer with a recorded key",
         Side::Responder,
         open_legacy,
         [](HandshakeContext& c) { c.recorded_identity_key = kPeer->public_key(); },
         "auth mode: peer only supports v2 SAS auth",
         "refusing to downgrade authentication to the v2 SAS tag",
         {}},
        {"responder: key differs from the record",
         Side::Responder,
         open_full,
         [](HandshakeContext& c) { c.recorded_identity_key = kOther->public_key(); },
         "identity mismatch: peer public key differs from the trusted record",
         "peer public key disagrees with the trusted record",
         {FrameType::KeyExchange}},
        {"responder: key does not derive the expected id",
         Side::Responder,
         open_full,
         [](HandshakeContext& c) { c.expected_peer_id = device_id(*kOther); },
         "identity mismatch: peer public key differs from the trusted record",
         "peer public key does not derive the trusted device id",
         {FrameType::KeyExchange}},
        {"responder: signature does not verify",
         Side::Responder,
         open_full_then_bad_signature,
         no_tweak,
         "auth signature",
         "peer identity signature did not verify",
         {}},
        {"responder: signature of 10 bytes",
         Side::Responder,
         open_full_then_short_signature,
         no_tweak,
         "auth signature",
         "peer identity signature frame was malformed",
         {}},
        {"responder: signature in another frame type",
         Side::Responder,
         open_full_then_signature_in_wrong_frame,
         no_tweak,
         "auth signature",
         "peer identity signature frame was malformed",
         {}},
        {"responder: no signature in time",
         Side::Responder,
         open_full_then_silent,
         [](HandshakeContext& c) { c.timeouts.auth_verify_request = 30ms; },
         "handshake timed out while waiting for auth_verify_request",
         "timed out waiting for encrypted channel handshake frame",
         {}},
        {"responder: channel authentication tag of 5 bytes",
         Side::Responder,
         open_legacy_then_short_tag,
         no_tweak,
         "protocol: auth verify",
         "channel authentication request was invalid",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so a warning logged by an earlier case cannot satisfy a later
        // one.
        log::ScopedTestSink sink;
        asio::io_context io;
        auto channels =
            crvn::testing::make_channel_pair(io, crypto::random_u64(), frame::kFixedSessionId);
        auto& own = channels.first;
        Peer peer{channels.second};

        HandshakeContext context;
        context.identity_key = kOwn;
        // The id matches the key that full_key_exchange() sends, so by default the identity check
        // passes and a case fails for its own reason.
        context.expected_peer_id = device_id(*kPeer);
        context.sas_binding = {7, 7, 7};
        c.tweak(context);

        // Runs the script, then collects the type of each further frame until a read fails. The
        // coroutine uses the lambda's captures, so the named lambda has to outlive the run;
        // calling a temporary one would leave them dangling.
        auto play_peer = [&]() -> asio::awaitable<std::vector<FrameType>> {
            auto script = c.script(peer);
            co_await std::move(script);
            std::vector<FrameType> answered;
            // The loop has no way out but a failed read, so it relies on the connection ending
            // when the end under test gives up.
            for (;;) {
                auto op = frame::read_frame(peer.channel);
                auto frame = co_await std::move(op);
                if (!frame) {
                    // Only a closed or broken connection may end the loop. A frame that arrives
                    // but cannot be parsed is a different kind of error and fails the case.
                    EXPECT_EQ(frame.error().kind(), frame::SessionError::Kind::Io);
                    break;
                }
                answered.push_back(frame->frame_type());
            }
            co_return answered;
        };
        auto end = c.under_test == Side::Initiator ? testing::run_initiator(own, context)
                                                   : testing::run_responder(own, context);
        // Both ends run on the one io_context, so each makes progress while the other waits for a
        // frame.
        auto [f_end, f_peer] = crvn::testing::run_all(io, std::move(end), play_peer());
        const auto result = f_end.get();
        // The checks below read the error, so a handshake that succeeded must stop here. This
        // leaves the whole test, and the cases after it do not run.
        ASSERT_FALSE(result.outcome);
        EXPECT_EQ(result.outcome.error().to_string(), c.error);
        // The lists must be equal, so a frame too many fails the case just as a missing one does.
        EXPECT_EQ(f_peer.get(), c.answered_after_script);
        // A failed handshake must not leave the channel encrypting with keys that were never
        // confirmed.
        EXPECT_FALSE(own.control_cipher_enabled());
        // A null warning only skips this check; it does not assert that nothing was logged.
        if (c.warning) {
            const auto record = sink.find(c.warning);
            ASSERT_TRUE(record) << c.warning;
            EXPECT_EQ(record->target, kLogTarget);
        }
        EXPECT_FALSE(sink.contains("encrypted channel established; full-frame encryption enabled"));
    }
}

TEST(HandshakeFailureTest, TimeoutEventNamesTheStage) {
    log::ScopedTestSink sink;
    asio::io_context io;
    auto channels = crvn::testing::make_channel_pair(io, 1, frame::kFixedSessionId);
    // Calls the frame reader directly while nothing is written at the other end, so the 20 ms
    // limit is the only way the read can end. An unexpected frame becomes nullopt and fails the
    // assertion after the run.
    auto read = [&]() -> asio::awaitable<std::optional<TransferError>> {
        auto op = read_handshake_frame(channels.first, 20ms, "key_exchange_response");
        auto frame = co_await std::move(op);
        if (frame) {
            co_return std::nullopt;
        }
        co_return frame.error();
    };
    const auto error = crvn::testing::run_one(io, read());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), TransferError::Kind::HandshakeTimeout);
    const auto record = sink.find("timed out waiting for encrypted channel handshake frame");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, log::Level::Error);
    EXPECT_EQ(record->field("event"), "transfer_handshake_timeout");
    EXPECT_EQ(record->field("stage"), "key_exchange_response");
    // The field holds whole seconds, so 20 ms is reported as 0.
    EXPECT_EQ(record->field("timeout_seconds"), "0");
}

TEST(HandshakeFailureTest, ResponderAlreadyLocked) {
    asio::io_context io;
    auto channels = crvn::testing::make_channel_pair(io, frame::kFixedSessionId, 1);
    crypto::Key32 raw{};
    raw.fill(4);
    auto keys = crypto::derive_control_keys(crypto::SecretKey32(raw));
    // Securing the channel by hand puts it in the state that a finished handshake would leave,
    // before the handshake under test begins.
    ASSERT_TRUE(channels.first.secure(*keys, crypto::Role::Responder));
    HandshakeContext context;
    context.identity_key = kOwn;
    context.expected_peer_id = device_id(*kPeer);
    Peer peer{channels.second};
    // The responder is handed the opening frame already read, so the test builds it directly and
    // needs no peer running. Its payload is a valid full key exchange, which leaves the locked
    // channel as the only reason to refuse.
    auto first = proto::Frame::create(2, FrameType::KeyExchange, 0, frame::kFixedSessionId, 0, 0,
                                      peer.full_key_exchange());
    ASSERT_TRUE(first);
    auto op = handshake_as_responder(channels.first, std::move(*first), context);
    const auto result = crvn::testing::run_one(io, std::move(op));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "protocol: session id locked");
    // The send sequence has not moved, so the responder refused before it sent a frame.
    EXPECT_EQ(channels.first.next_send_sequence(), 0u);
}

// Two real ends whose credentials disagree.
struct DisagreementCase {
    const char* name;
    std::function<void(HandshakeContext& initiator, HandshakeContext& responder)> tweak;
    // Only the responder's error differs between the rows. The initiator sees the connection close
    // in each of them, and the loop checks that once for all.
    const char* responder_error;
    const char* responder_warning;
};

TEST(HandshakeFailureTest, RealEndsThatDisagree) {
    const auto nonce = [] { return std::optional(ProbeNonce{9, 9, 9}); };
    const DisagreementCase cases[] = {
        {"different SAS bindings",
         [](HandshakeContext& i, HandshakeContext& r) {
             // Clearing the id on the initiator leads the two ends to compare tags instead of
             // signatures. The tags depend on the SAS binding, so bindings of 1, 1, 1 and 2, 2, 2
             // cannot match.
             i.expected_peer_id.clear();
             i.sas_binding = {1, 1, 1};
             r.sas_binding = {2, 2, 2};
         },
         "protocol: auth verify mismatch", "channel authentication binding did not match"},
        {"only the responder holds a probe nonce",
         [nonce](HandshakeContext&, HandshakeContext& r) { r.probe_nonce_source = nonce; },
         "auth signature", "peer identity signature did not verify"},
        {"the two ends hold different probe nonces",
         [nonce](HandshakeContext& i, HandshakeContext& r) {
             // Both ends have a nonce here, but of different values, so the check must cover the
             // value and not merely whether one is present.
             i.probe_nonce_source = [] { return std::optional(ProbeNonce{8}); };
             r.probe_nonce_source = nonce;
         },
         "auth signature", "peer identity signature did not verify"},
    };
    const auto alice = identity_from(0x41);
    const auto bob = identity_from(0x42);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink sink;
        asio::io_context io;
        auto channels = crvn::testing::make_channel_pair(io, 77, frame::kFixedSessionId);
        HandshakeContext init;
        init.identity_key = alice;
        init.expected_peer_id = device_id(*bob);
        HandshakeContext resp;
        resp.identity_key = bob;
        resp.expected_peer_id = device_id(*alice);
        // Runs once both contexts name each other correctly, so the row's change is the only thing
        // the ends disagree on.
        c.tweak(init, resp);
        auto [fi, fr] = crvn::testing::run_all(io, testing::run_initiator(channels.first, init),
                                               testing::run_responder(channels.second, resp));
        const auto initiator = fi.get();
        const auto responder = fr.get();
        ASSERT_FALSE(responder.outcome);
        EXPECT_EQ(responder.outcome.error().to_string(), c.responder_error);
        // The responder hangs up without answering: the initiator's wait for the
        // responder's AuthVerify ends with the closed connection.
        ASSERT_FALSE(initiator.outcome);
        const auto& error = initiator.outcome.error();
        // An assertion and not an expectation, because the next lines dereference the session
        // error, which belongs to this kind.
        ASSERT_EQ(error.kind(), TransferError::Kind::Session);
        ASSERT_EQ(error.session_error()->kind(), frame::SessionError::Kind::Io);
        EXPECT_EQ(error.session_error()->io_error()->kind, session::IoError::Kind::Eof);
        // Both ends log into the same sink. The tag case also checks the role field, to show that
        // the warning came from the responder.
        const auto warning = sink.find(c.responder_warning);
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->field("event"), "transfer_auth_verify_failed");
        // The std::string makes this a comparison of text; two plain char pointers would be
        // compared by address.
        if (std::string(c.responder_error) == "protocol: auth verify mismatch") {
            EXPECT_EQ(warning->field("reason"), "tag_mismatch");
            EXPECT_EQ(warning->field("role"), "responder");
            EXPECT_EQ(warning->field("sas_binding_present"), "true");
        } else {
            EXPECT_EQ(warning->field("reason"), "signature_mismatch");
        }
    }
}

}  // namespace
}  // namespace crvn::tcp_transfer
