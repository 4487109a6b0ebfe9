/*
 * Runs complete handshakes between two coroutine ends over loopback channels, then compares what
 * the ends report, the state left on the channels and the captured log records. The remaining
 * tests call the parsing, mode selection and identity checks directly, with tables of inputs and
 * expected results, and pin the error texts. All of them share two constant identities and build
 * fresh contexts, which a case may alter before the run. A log sink has to exist before the code
 * whose records it captures, and both ends must be run together, since each waits for frames from
 * the other.
 */
#include <crvn/common/log.h>
#include <crvn/crypto/random.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "handshake_support.h"

namespace crvn::tcp_transfer {
namespace {

using testing::device_id;
using testing::identity_from;

// Fixed seeds make the keys, and so the device ids, the same in every run. The contexts share
// these const objects through the pointer rather than building keys of their own.
const auto kAlice = identity_from(0x11);  // initiator
const auto kBob = identity_from(0x22);    // responder
const ProbeNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Returns a new context on each call, so a case can alter its copy without affecting the next. As
// it stands it names Bob as the expected peer but holds no recorded key, which is enough for Sigma
// when the other end uses responder_context unchanged.
HandshakeContext initiator_context() {
    HandshakeContext context;
    context.identity_key = kAlice;
    context.expected_peer_id = device_id(*kBob);
    // Must stay equal to the bytes in responder_context: the SAS tag cases expect both ends to
    // agree, and the one case that changes the binding clears it on both.
    context.sas_binding = {0xB1, 0xB2, 0xB3};
    return context;
}

// Mirror of initiator_context with the identities swapped, so each end expects the id derived from
// the key the other really holds.
HandshakeContext responder_context() {
    HandshakeContext context;
    context.identity_key = kBob;
    context.expected_peer_id = device_id(*kAlice);
    context.sas_binding = {0xB1, 0xB2, 0xB3};
    return context;
}

struct SuccessCase {
    const char* name;
    // Called on both default contexts just before the run. An empty body leaves the defaults in
    // force.
    std::function<void(HandshakeContext& initiator, HandshakeContext& responder)> tweak;
    AuthMode mode;
    // Total over both ends, since one sink captures the whole run.
    int downgrade_warnings;
};

TEST(HandshakeTest, BothModesSecureTheChannelWithOneSessionKey) {
    const SuccessCase cases[] = {
        {"sigma with recorded keys and the same probe nonce",
         [](HandshakeContext& i, HandshakeContext& r) {
             // Each end records the key the other really presents, so the identity check is
             // settled by the record and the expected id is not needed for it.
             i.recorded_identity_key = kBob->public_key();
             r.recorded_identity_key = kAlice->public_key();
             // Wrapping the nonce makes the lambda return an optional, and both ends get the same
             // value.
             i.probe_nonce_source = [] { return std::optional(kNonce); };
             r.probe_nonce_source = [] { return std::optional(kNonce); };
         },
         AuthMode::Sigma, 0},
        {"sigma deriving the device ids, no probe nonce",
         [](HandshakeContext&, HandshakeContext&) {}, AuthMode::Sigma, 0},
        {"sas tag: the initiator has no expected id and sends the short form",
         [](HandshakeContext& i, HandshakeContext&) { i.expected_peer_id.clear(); },
         AuthMode::SasTag, 2},
        {"sas tag: the responder has no expected id and answers in the short form",
         [](HandshakeContext&, HandshakeContext& r) { r.expected_peer_id.clear(); },
         AuthMode::SasTag, 2},
        {"sas tag with an empty binding on both ends",
         [](HandshakeContext& i, HandshakeContext& r) {
             i.expected_peer_id.clear();
             i.sas_binding.clear();
             r.sas_binding.clear();
         },
         AuthMode::SasTag, 2},
    };
    // An ASSERT that fails in this body leaves the whole test, so later cases are then not run;
    // the trace names the case that stopped it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop and ahead of the run, so it sees every record of this case and
        // the count starts from nothing in the next.
        log::ScopedTestSink sink;
        asio::io_context io;
        const std::uint64_t session_id = crypto::random_u64();
        // The two ends start with different session ids: the initiator's is random, the
        // responder's is the fixed one. Only the handshake can bring them together, which the
        // check on session_id() below relies on.
        auto channels = crvn::testing::make_channel_pair(io, session_id, frame::kFixedSessionId);
        auto init = initiator_context();
        auto resp = responder_context();
        // Has to come before the runners are called, because they take their contexts by value and
        // would not see a later change.
        c.tweak(init, resp);

        auto [fi, fr] = crvn::testing::run_all(io, testing::run_initiator(channels.first, init),
                                               testing::run_responder(channels.second, resp));
        const auto initiator = fi.get();
        const auto responder = fr.get();
        // Both outcomes are dereferenced below, so a failure must stop here. The text of the error
        // is printed to show which step refused.
        ASSERT_TRUE(initiator.outcome) << initiator.outcome.error().to_string();
        ASSERT_TRUE(responder.outcome) << responder.outcome.error().to_string();
        EXPECT_EQ(initiator.outcome->mode, c.mode);
        EXPECT_EQ(responder.outcome->mode, c.mode);
        EXPECT_EQ(initiator.outcome->session_key.bytes(), responder.outcome->session_key.bytes());
        // Equality alone would also hold if both ends had left the key zeroed.
        EXPECT_NE(initiator.outcome->session_key.bytes(), crypto::Key32{});
        // Sigma proves an identity key, so each end must report the other's; an empty optional
        // compares unequal and fails too. The SAS tag proves no such key, and the field has to
        // stay empty so that a caller cannot take one for verified.
        if (c.mode == AuthMode::Sigma) {
            EXPECT_EQ(initiator.outcome->peer_identity_key, kBob->public_key());
            EXPECT_EQ(responder.outcome->peer_identity_key, kAlice->public_key());
        } else {
            EXPECT_FALSE(initiator.outcome->peer_identity_key);
            EXPECT_FALSE(responder.outcome->peer_identity_key);
        }
        // Iterates over pointers so that the channels themselves are inspected, not copies.
        for (const auto* channel : {&channels.first, &channels.second}) {
            EXPECT_TRUE(channel->control_cipher_enabled());
            EXPECT_TRUE(channel->session_id_locked());
            EXPECT_EQ(channel->session_id(), session_id);  // the responder adopted it
            // The count continues across the switch to sealed frames: two handshake frames and one
            // control frame per end make the next number 3. A restart after the handshake would
            // give 1.
            EXPECT_EQ(channel->next_send_sequence(), 3u);  // KeyExchange, AuthVerify, ping/pong
        }
        EXPECT_TRUE(initiator.control_frames_flowed);
        EXPECT_TRUE(responder.control_frames_flowed);

        // Counted rather than merely searched for, so that a stray warning in a Sigma case or a
        // repeated one in a SAS tag case fails the comparison below.
        int downgrades = 0;
        for (const auto& record : sink.records()) {
            if (record.message ==
                "downgrading to v2 SAS authentication (policy explicitly allows)") {
                ++downgrades;
                EXPECT_EQ(record.level, log::Level::Warn);
                EXPECT_EQ(record.field("event"), "transfer_auth_mode_downgraded");
                EXPECT_EQ(record.field("reason"), "peer_is_legacy");
            }
        }
        EXPECT_EQ(downgrades, c.downgrade_warnings);
    }
}

// Identities and binding are the same in both rounds, so a session key derived from those alone
// would come out equal and fail the last check.
TEST(HandshakeTest, SessionKeysDifferPerConnection) {
    std::vector<crypto::Key32> keys;
    for (int round = 0; round < 2; ++round) {
        asio::io_context io;
        auto channels =
            crvn::testing::make_channel_pair(io, crypto::random_u64(), frame::kFixedSessionId);
        auto [fi, fr] =
            crvn::testing::run_all(io, testing::run_initiator(channels.first, initiator_context()),
                                   testing::run_responder(channels.second, responder_context()));
        auto initiator = fi.get();
        fr.get();
        ASSERT_TRUE(initiator.outcome);
        keys.push_back(initiator.outcome->session_key.bytes());
    }
    EXPECT_NE(keys[0], keys[1]);
}

// The stage and completion events of both modes, with their fields, in order.
TEST(HandshakeTest, LogsEachStage) {
    struct Expected {
        // Compared by position, so the order of a list is the order in which that end must log.
        const char* message;
        const char* stage;  // nullptr: no stage field
    };
    struct Case {
        // When false, the initiator's expected id is cleared, which moves both ends to the SAS
        // tag.
        bool sigma;
        std::vector<Expected> initiator;
        std::vector<Expected> responder;
    };
    const Case cases[] = {
        {true,
         {{"starting encrypted channel key exchange", "key_exchange_send"},
          {"sending identity signature over the handshake transcript", "auth_verify_send"},
          {"encrypted channel established; full-frame encryption enabled", nullptr}},
         {{"peer identity signature verified", "auth_verify_reply"},
          {"encrypted channel established; full-frame encryption enabled", nullptr}}},
        {false,
         {{"starting encrypted channel key exchange", "key_exchange_send"},
          {"sending channel authentication", "auth_verify_send"},
          {"encrypted channel established; full-frame encryption enabled", nullptr}},
         {{"channel authentication verified", "auth_verify_reply"},
          {"encrypted channel established; full-frame encryption enabled", nullptr}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigma ? "sigma" : "sas tag");
        // Each end in its own run so that the two ends' events do not interleave.
        std::vector<log::Record> initiator_events;
        // Both lists live outside the inner block because the checks run after the sink and the
        // channels are gone.
        std::vector<log::Record> responder_events;
        const std::uint64_t session_id = 0xABCDEF0123456789ULL;
        {
            // One run fills both lists; its records are sorted by end further down.
            log::ScopedTestSink sink;
            asio::io_context io;
            auto channels =
                crvn::testing::make_channel_pair(io, session_id, frame::kFixedSessionId);
            auto init = initiator_context();
            if (!c.sigma) {
                init.expected_peer_id.clear();
            }
            auto [fi, fr] = crvn::testing::run_all(
                io, testing::run_initiator(channels.first, init),
                testing::run_responder(channels.second, responder_context()));
            ASSERT_TRUE(fi.get().outcome);
            ASSERT_TRUE(fr.get().outcome);
            for (const auto& record : sink.records()) {
                // Drops records of other components and other levels. The downgrade warnings of
                // the SAS tag case are at Warn level, and without this filter they would upset the
                // exact sizes expected below.
                if (record.target != kLogTarget || record.level != log::Level::Info) {
                    continue;
                }
                // Records that carry a role are sorted by it. Without one, the two "verified"
                // messages go to the responder and everything else to the initiator, so a new
                // responder event that has no role must be added to this condition or it lands in
                // the wrong list.
                const auto role = record.field("role");
                const bool from_responder =
                    role ? *role == "responder"
                         : record.message == "peer identity signature verified" ||
                               record.message == "channel authentication verified";
                (from_responder ? responder_events : initiator_events).push_back(record);
            }
        }
        // ASSERT inside a lambda returns from the lambda only. It protects the indexing in the
        // loop, but the test itself carries on after a size mismatch.
        const auto check = [&](const std::vector<log::Record>& got,
                               const std::vector<Expected>& want, const char* role) {
            ASSERT_EQ(got.size(), want.size()) << role;
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_EQ(got[i].message, want[i].message);
                // A null stage marks the completion event, which has its own event name and
                // carries the role and the mode instead.
                if (want[i].stage) {
                    EXPECT_EQ(got[i].field("event"), "transfer_handshake_stage");
                    EXPECT_EQ(got[i].field("stage"), want[i].stage);
                } else {
                    EXPECT_EQ(got[i].field("event"), "transfer_handshake_complete");
                    EXPECT_EQ(got[i].field("role"), role);
                    EXPECT_EQ(got[i].field("auth_mode"), c.sigma ? "Sigma" : "SasTag");
                }
            }
        };
        check(initiator_events, c.initiator, "initiator");
        check(responder_events, c.responder, "responder");
        // Needed although the sizes were compared already: a failed check above does not end the
        // test, and indexing an empty vector is undefined.
        ASSERT_FALSE(initiator_events.empty());
        // The id is expected as unsigned decimal text. Its top bit is set, so formatting it as a
        // signed number would give a minus sign and fail.
        EXPECT_EQ(initiator_events[0].field("session_id"), std::to_string(session_id));
    }
}

// The length decides the form. The long one is a version byte and two 32-byte keys, 1 + 32 + 32 =
// 65; the short one is a bare 32-byte key and counts as version 1.
TEST(HandshakeTest, ParseKeyExchange) {
    struct Case {
        std::size_t length;
        // The version in the 65-byte form, but part of the key in the 32-byte form, which is why
        // 0x77 is accepted there.
        std::uint8_t first_byte;
        const char* error;  // nullptr: parses
        // Not looked at in rows that expect an error; the same goes for has_identity.
        std::uint8_t version;
        bool has_identity;
    };
    // The two errors separate two faults: a wrong length is a version mismatch even when the first
    // byte is 2, while an unknown version byte in a payload of the right length is an auth mode
    // error. Lengths 31, 33, 64 and 66 sit directly beside the accepted ones.
    const Case cases[] = {
        {65, 2, nullptr, 2, true},
        {65, 1, nullptr, 1, true},
        {32, 0x77, nullptr, 1, false},
        {65, 0, "auth mode: unknown auth mode", 0, false},
        {65, 7, "auth mode: unknown auth mode", 0, false},
        {0, 0, "peer protocol version incompatible", 0, false},
        {31, 2, "peer protocol version incompatible", 0, false},
        {33, 2, "peer protocol version incompatible", 0, false},
        {40, 2, "peer protocol version incompatible", 0, false},
        {64, 2, "peer protocol version incompatible", 0, false},
        {66, 2, "peer protocol version incompatible", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::vector<std::uint8_t> payload(c.length);
        for (std::size_t i = 0; i < payload.size(); ++i) {
            // Each byte holds its own index, so a key read from a shifted offset does not match.
            // The longest payload is 66 bytes, so no value wraps.
            payload[i] = static_cast<std::uint8_t>(i);
        }
        // The zero-length case has no first byte to set.
        if (!payload.empty()) {
            payload[0] = c.first_byte;
        }
        const auto parsed = parse_key_exchange(payload);
        if (c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().to_string(), c.error);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->version, c.version);
        EXPECT_EQ(parsed->identity_key.has_value(), c.has_identity);
        // With an identity, the ephemeral key fills bytes 1 to 32 and the identity key bytes 33 to
        // 64. In the short form the ephemeral key starts at byte 0.
        const std::size_t eph_at = c.has_identity ? 1 : 0;
        EXPECT_TRUE(std::equal(parsed->ephemeral_key.begin(), parsed->ephemeral_key.end(),
                               payload.begin() + static_cast<std::ptrdiff_t>(eph_at)));
        if (c.has_identity) {
            EXPECT_TRUE(std::equal(parsed->identity_key->begin(), parsed->identity_key->end(),
                                   payload.begin() + 33));
        }
        // What is accepted writes back to the same bytes.
        EXPECT_EQ(encode_key_exchange(*parsed), payload);
    }
}

// Sigma needs a version 2 peer and an expected id. Anything less falls back to the SAS tag, but
// only if the policy allows it and no key is recorded for the peer.
TEST(HandshakeTest, SelectAuthMode) {
    struct Case {
        const char* name;
        std::uint8_t version;
        bool expected_id;
        bool recorded_key;
        bool downgrade_allowed;
        std::optional<AuthMode> mode;  // none: refused
    };
    // The recorded key outranks the policy: a version 1 peer with an expected id and downgrade
    // allowed gets the SAS tag, yet the same input with a recorded key is refused. Otherwise a
    // peer already known to sign could be moved to the weaker mode.
    const Case cases[] = {
        {"signing peer with an expected id", 2, true, false, true, AuthMode::Sigma},
        {"signing peer with a recorded key", 2, true, true, false, AuthMode::Sigma},
        {"signing peer, no expected id", 2, false, false, true, AuthMode::SasTag},
        {"legacy peer, downgrade allowed", 1, true, false, true, AuthMode::SasTag},
        {"legacy peer, downgrade not allowed", 1, true, false, false, std::nullopt},
        {"legacy form against a recorded key", 1, true, true, true, std::nullopt},
        {"no expected id against a recorded key", 2, false, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink sink;
        PeerKeyExchange peer;
        // Only the version is set; the key fields play no part in these expectations.
        peer.version = c.version;
        HandshakeContext context;
        if (c.expected_id) {
            context.expected_peer_id = device_id(*kBob);
        }
        if (c.recorded_key) {
            context.recorded_identity_key = kBob->public_key();
        }
        context.downgrade_allowed = c.downgrade_allowed;
        const auto mode = select_auth_mode(peer, context);
        if (c.mode) {
            ASSERT_TRUE(mode);
            EXPECT_EQ(*mode, *c.mode);
            // Compares two booleans, so the warning must appear on a fallback and must be absent
            // for Sigma.
            EXPECT_EQ(
                sink.contains("downgrading to v2 SAS authentication (policy explicitly allows)"),
                *c.mode == AuthMode::SasTag);
            continue;
        }
        ASSERT_FALSE(mode);
        // All refusals share one error text, whether the cause is the policy, the recorded key or
        // a missing expected id.
        EXPECT_EQ(mode.error().to_string(), "auth mode: peer only supports v2 SAS auth");
        const auto warning = sink.find("refusing to downgrade authentication to the v2 SAS tag");
        ASSERT_TRUE(warning);
        EXPECT_EQ(warning->level, log::Level::Warn);
        EXPECT_EQ(warning->target, kLogTarget);
        EXPECT_EQ(warning->field("event"), "transfer_auth_mode_rejected");
        EXPECT_EQ(warning->field("reason"), "peer_is_legacy");
        // A refusal must not also be reported as an accepted downgrade.
        EXPECT_FALSE(
            sink.contains("downgrading to v2 SAS authentication (policy explicitly allows)"));
    }
}

// The presented key is Bob's in every case; only what is known about the peer varies. A record
// decides by itself, the expected id counts only without one, and having neither is an error.
TEST(HandshakeTest, CheckPeerIdentity) {
    const auto bob = kBob->public_key();
    const auto alice = kAlice->public_key();
    struct Case {
        const char* name;
        std::optional<crypto::Key32> recorded;
        std::string expected_id;
        const char* error;   // nullptr: accepted
        const char* reason;  // of the mismatch warning
    };
    // The record wins in both directions: Bob's key passes against his record although the id is
    // Alice's, and fails against Alice's record although the id is his own.
    const Case cases[] = {
        {"matches the record", bob, "", nullptr, nullptr},
        {"the record wins over the id", bob, device_id(*kAlice), nullptr, nullptr},
        {"differs from the record", alice, device_id(*kBob),
         "identity mismatch: peer public key differs from the trusted record",
         "differs_from_record"},
        {"derives the expected id", std::nullopt, device_id(*kBob), nullptr, nullptr},
        {"derives another id", std::nullopt, device_id(*kAlice),
         "identity mismatch: peer public key differs from the trusted record",
         "key_does_not_derive_device_id"},
        {"neither record nor id", std::nullopt, "", "auth mode: v3-auth needs a trusted device id",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink sink;
        const auto checked = check_peer_identity(bob, c.recorded, c.expected_id);
        if (!c.error) {
            ASSERT_TRUE(checked);
            // On success the result is the accepted key itself, not just a flag.
            EXPECT_EQ(*checked, bob);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().to_string(), c.error);
        const auto records = sink.records();
        // A mismatch logs exactly one warning, whose reason tells apart two cases that share an
        // error text. With nothing to compare against there is no mismatch, so nothing may be
        // logged.
        if (c.reason) {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, log::Level::Warn);
            EXPECT_EQ(records[0].field("event"), "transfer_identity_mismatch");
            EXPECT_EQ(records[0].field("reason"), c.reason);
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
}

TEST(HandshakeTest, TransferErrorTexts) {
    // The expected text is taken from the error object, so the test does not depend on the wording
    // the library gives to end of file.
    const auto eof = session::IoError::from_code(asio::error::eof);
    // Session and I/O errors pass their inner text through without a prefix, while protocol and
    // auth mode errors put their own prefix before the detail.
    const std::pair<TransferError, std::string> cases[] = {
        {TransferError::untrusted(), "untrusted"},
        {TransferError::session(frame::SessionError::seq_rolled_back()),
         "frame seq rolled back (replay)"},
        {TransferError::session(frame::SessionError::io(eof)), eof.text},
        {TransferError::io(eof), eof.text},
        {TransferError::protocol("expect offer"), "protocol: expect offer"},
        {TransferError::handshake_timeout("auth_verify_request"),
         "handshake timed out while waiting for auth_verify_request"},
        {TransferError::aead(), "aead"},
        {TransferError::chunk_hash(), "chunk hash"},
        {TransferError::content_hash(), "content hash"},
        {TransferError::rejected(), "rejected"},
        {TransferError::rebind_required(),
         "rebind required: no SAS binding for this peer; re-pair once to upgrade"},
        {TransferError::auth_mode("unknown auth mode"), "auth mode: unknown auth mode"},
        {TransferError::version_incompatible(), "peer protocol version incompatible"},
        {TransferError::auth_signature(), "auth signature"},
        {TransferError::identity_mismatch(),
         "identity mismatch: peer public key differs from the trusted record"},
        {TransferError::idle_timeout(), "idle timeout: peer stopped responding"},
        {TransferError::paused(), "paused"},
        {TransferError::canceled(), "canceled"},
        {TransferError::disk_full(), "disk full"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
    }
    // Two levels of wrapping: a codec error inside a session error inside a transfer error. The
    // innermost text, including the number 51, must come out unchanged.
    const auto nested = TransferError::session(
        frame::SessionError::codec(proto::FrameError::unknown_frame_type(51)));
    // The pointer is dereferenced on the next line, so a null has to end the test here.
    ASSERT_NE(nested.session_error(), nullptr);
    EXPECT_EQ(nested.session_error()->kind(), frame::SessionError::Kind::Codec);
    EXPECT_EQ(nested.to_string(), "unknown frame type 51");
}

}  // namespace
}  // namespace crvn::tcp_transfer
