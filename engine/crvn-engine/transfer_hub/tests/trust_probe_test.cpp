// The trust probe between two hubs over loopback, and against a scripted
// responder whose status a test can spoil.

#include <crvn/crypto/hash.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/trust_probe.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "probe_pairing_support.h"

namespace crvn::transfer_hub {
namespace {

using namespace testing;

// Runs one probe from the prober's hub and hands back both the verdict and the nonce it sent. The
// host can be replaced so that a test can pass a blank one.
ProbeOutcome probe(const Device& prober, const std::string& peer_id, std::uint16_t port,
                   std::string host = "127.0.0.1") {
    return run(probe_peer_trust(std::move(host), peer_id, port, prober.hub));
}

// Both signatures cover fixed byte strings, so a moved byte would break them between devices. The
// probe message is a 20-byte prefix, a 36-character id, a bar at index 56 and a 16-byte nonce: 20
// + 36 + 1 + 16 = 73. In the status message the trust flag is the last byte, 112, after a bar at
// 111.
TEST(TrustProbe, SignedMessagesHaveTheirFixedForm) {
    const std::string id(36, 'a');
    const std::string other(36, 'b');
    ProbeNonce nonce{};
    nonce.fill(7);
    const auto probe_message = build_trust_probe_payload(id, nonce);
    ASSERT_EQ(probe_message.size(), 73u);
    EXPECT_EQ(std::string(probe_message.begin(), probe_message.begin() + 20),
              "CRVN-TRUST-PROBE-V1|");
    EXPECT_EQ(probe_message[56], '|');
    const auto status = build_trust_status_payload(id, other, nonce, true);
    ASSERT_EQ(status.size(), 113u);
    EXPECT_EQ(status[111], '|');
    EXPECT_EQ(status[112], 0x01);
    EXPECT_EQ(build_trust_status_payload(id, other, nonce, false)[112], 0x00);

    const ProbeNonce fresh = new_probe_nonce();
    // The nonce has the form of a random version 4 UUID: the high half of byte 6 is 4, and the top
    // two bits of byte 8 are binary 10, so byte 8 lies between 0x80 and 0xbf.
    EXPECT_EQ(fresh[6] >> 4, 4);
    EXPECT_EQ(fresh[8] >> 6, 2);
    EXPECT_NE(fresh, new_probe_nonce());
}

// A probe payload is key 0-31, nonce 32-47 and signature 48-111, 112 bytes in all. A status
// payload puts the flag at 48 and the signature at 49-112, which makes 113. Encoding what was
// parsed must give the same bytes back.
TEST(TrustProbe, PayloadsAreReadOnlyAtTheirExactSize) {
    std::vector<std::uint8_t> probe(kTrustProbeLen);
    std::vector<std::uint8_t> status(kTrustStatusLen);
    // The values change from one byte to the next, so a field read one place off gives another
    // value: probe[32] is 32 * 5 + 1 = 161, while its neighbours are 156 and 166.
    for (std::size_t i = 0; i < status.size(); ++i) {
        status[i] = static_cast<std::uint8_t>(i * 7 + 3);
        if (i < probe.size()) {
            probe[i] = static_cast<std::uint8_t>(i * 5 + 1);
        }
    }
    // The pattern left 83 here (48 * 7 + 3 = 339, less 256), which is no valid flag, so the parse
    // below would fail without this line.
    status[48] = 1;
    const auto read_probe = TrustProbeBody::parse(probe);
    ASSERT_TRUE(read_probe);
    EXPECT_EQ(read_probe->nonce[0], probe[32]);
    EXPECT_EQ(read_probe->signature[63], probe[111]);
    EXPECT_EQ(read_probe->encode(), probe);
    const auto read_status = TrustStatusBody::parse(status);
    ASSERT_TRUE(read_status);
    EXPECT_TRUE(read_status->trusted);
    EXPECT_EQ(read_status->signature[0], status[49]);
    EXPECT_EQ(read_status->encode(), status);

    struct Case {
        const char* name;
        std::size_t size;
        std::uint8_t flag;
    };
    // The rows of wrong size carry flag 0 and the rows with a bad flag have the exact size, so
    // each row has one thing wrong with it.
    const Case refused[] = {
        {"one byte short", kTrustStatusLen - 1, 0},
        {"one byte long", kTrustStatusLen + 1, 0},
        {"flag 2", kTrustStatusLen, 2},
        {"flag 255", kTrustStatusLen, 255},
        {"empty", 0, 0},
    };
    for (const auto& c : refused) {
        std::vector<std::uint8_t> bytes(c.size);
        // The empty row has no byte 48 to set.
        if (bytes.size() > 48) {
            bytes[48] = c.flag;
        }
        EXPECT_FALSE(TrustStatusBody::parse(bytes)) << c.name;
    }
    for (const std::size_t size : {kTrustProbeLen - 1, kTrustProbeLen + 1, std::size_t{0}}) {
        EXPECT_FALSE(TrustProbeBody::parse(std::vector<std::uint8_t>(size))) << size;
    }
}

// What each side's trust table says, and the verdict the prober gets.
TEST(TrustProbe, VerdictsBetweenTwoHubs) {
    // The responder's two trust fields set its own table, apart from the prober's. The last field
    // tells whether the responder's hub holds the prober's nonce afterwards.
    struct Case {
        const char* name;
        bool prober_trusts;
        bool prober_revoked;
        bool responder_trusts;
        bool responder_revoked;
        bool responder_identity;
        TrustVerdict verdict;
        bool responder_records_nonce;
    };
    // Untrusted needs an answer from the responder that says no. Where the prober refuses by
    // itself or gets no answer, the verdict is Unknown. The nonce is recorded even for a prober
    // that the responder distrusts or has revoked, so a recorded nonce proves who probed, not that
    // they are trusted.
    const Case cases[] = {
        {"mutual", true, false, true, false, true, TrustVerdict::Trusted, true},
        {"responder does not trust", true, false, false, false, true, TrustVerdict::Untrusted,
         true},
        {"responder revoked the prober", true, false, false, true, true, TrustVerdict::Untrusted,
         true},
        {"prober does not trust: never contacted", false, false, true, false, true,
         TrustVerdict::Unknown, false},
        {"prober revoked the peer: never contacted", false, true, true, false, true,
         TrustVerdict::Unknown, false},
        {"responder without identity", true, false, true, false, false, TrustVerdict::Unknown,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both devices are made anew for each row, so no recorded nonce or error can carry over
        // from the row before.
        Device a = make_device(1);
        Device b = make_device(2, platform::system_clock(), c.responder_identity);
        std::vector<const Device*> a_trusts, a_revoked, b_trusts, b_revoked;
        if (c.prober_trusts) {
            a_trusts.push_back(&b);
        } else if (c.prober_revoked) {
            a_revoked.push_back(&b);
        }
        if (c.responder_trusts) {
            b_trusts.push_back(&a);
        } else if (c.responder_revoked) {
            b_revoked.push_back(&a);
        }
        trust(a, a_trusts, a_revoked);
        trust(b, b_trusts, b_revoked);
        HubListener listener(b.hub);

        const ProbeOutcome outcome = probe(a, b.id, listener.port());
        EXPECT_EQ(outcome.verdict, c.verdict);
        const auto recorded = b.hub->authenticated_probe(a.id);
        EXPECT_EQ(recorded.has_value(), c.responder_records_nonce);
        if (recorded) {
            // Equal nonces tie the responder's record to this very probe, not just to this prober.
            EXPECT_EQ(*recorded, outcome.nonce);
        }
        if (!c.responder_identity) {
            // The prober can return before the responder has noted its own error, so the text is
            // waited for.
            EXPECT_TRUE(eventually([&] {
                return b.hub->last_error().ends_with("err=protocol: identity unavailable");
            }));
        }
    }
}

// Each of the first two calls spoils one argument and leaves the other usable. The last call, with
// both usable, shows that trust and listener were in order, so the earlier Unknowns came from the
// arguments alone.
TEST(TrustProbe, BlankHostOrPortZeroIsUnknownWithoutConnecting) {
    Device a = make_device(1);
    Device b = make_device(2);
    trust(a, {&b});
    trust(b, {&a});
    HubListener listener(b.hub);
    EXPECT_EQ(probe(a, b.id, listener.port(), " \t").verdict, TrustVerdict::Unknown);
    EXPECT_EQ(probe(a, b.id, 0).verdict, TrustVerdict::Unknown);
    EXPECT_FALSE(b.hub->authenticated_probe(a.id));
    EXPECT_EQ(probe(a, b.id, listener.port()).verdict, TrustVerdict::Trusted);
}

// A discovery entry at loopback. Every device in these tests shares that host, so only id and port
// tell entries apart.
discovery::DiscoveredPeer listed_at(const std::string& id, std::uint16_t port) {
    discovery::DiscoveredPeer p;
    p.id = id;
    p.host = "127.0.0.1";
    p.port = port;
    return p;
}

// Beacons with B's address forged as their source list four absent trusted
// devices there after B. A connection from that address must still be
// probed as B once B's own signed answer came from there (the device list
// probes every trusted device where it is listed); before that the forged
// listings fill every candidate place.
TEST(TrustProbe, ADeviceThatAnsweredFromItsAddressLeadsTheIdsListedThere) {
    Device a = make_device(1);
    Device b = make_device(2);
    std::vector<Device> absent;
    // Fills 3 to 6 make four devices that differ from A (1) and B (2).
    for (std::uint8_t fill = 3; fill < 7; ++fill) {
        absent.push_back(make_device(fill));
    }
    trust(a, {&b, &absent[0], &absent[1], &absent[2], &absent[3]});
    trust(b, {&a});
    HubListener listener(b.hub);
    std::vector<discovery::DiscoveredPeer> listed = {listed_at(b.id, listener.port())};
    for (std::size_t i = 0; i < absent.size(); ++i) {
        // The absent ids get ports 1 to 4 at B's host. B stays at index 0, so absent[i] is
        // listed[i + 1], which the later steps rely on.
        listed.push_back(listed_at(absent[i].id, static_cast<std::uint16_t>(1 + i)));
    }
    a.hub->set_peer_map(listed);
    a.hub->set_peer_endpoints(listed);

    const auto before = a.hub->probe_candidates("127.0.0.1");
    // B stands first in the list that was pushed and is still left out: a place in the list earns
    // no place among the candidates.
    EXPECT_TRUE(std::none_of(before.begin(), before.end(),
                             [&](const ProbeCandidate& c) { return c.peer_id == b.id; }));

    // This signed answer is what moves B to the front, so the rest of the test means nothing if it
    // fails.
    ASSERT_EQ(probe(a, b.id, listener.port()).verdict, TrustVerdict::Trusted);
    // Pushed again, as every sync does: what was proved stays.
    a.hub->set_peer_map(listed);
    const auto candidates = a.hub->probe_candidates("127.0.0.1");
    ASSERT_EQ(candidates.size(), kMaxProbeCandidates);
    EXPECT_EQ(candidates.front().peer_id, b.id);
    EXPECT_EQ(candidates.front().port, listener.port());

    // Where B never answered from, its answer gives it no place.
    a.hub->set_peer_map(std::vector{listed[1]});
    // listed[1] is absent[0], the only entry pushed this time. B has proved its address but is no
    // longer listed there, and the proof alone does not bring it back.
    EXPECT_EQ(a.hub->probe_candidates("127.0.0.1").front().peer_id, absent[0].id);
    // An answer under a forged id's name never comes: a probe of it at B's
    // address gets B's key and leaves nothing behind.
    a.hub->set_peer_map(listed);
    EXPECT_EQ(probe(a, absent[3].id, listener.port()).verdict, TrustVerdict::Unknown);
    EXPECT_EQ(a.hub->probe_candidates("127.0.0.1").front().peer_id, b.id);
}

// A responder that answers one probe with a status the test may spoil.
struct ScriptedResponder {
    using Spoil = std::function<void(std::vector<std::uint8_t>& status, proto::FrameType& type)>;

    // Port 0 lets the system choose a free port. The acceptor already listens when the constructor
    // returns, so a prober can connect before the thread reaches accept. The device is held by
    // reference and must outlive the responder; the spoil function is copied.
    ScriptedResponder(const Device& self, Spoil spoil)
        : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {
        served = std::async(std::launch::async, [this, &self, spoil] {
            asio::ip::tcp::socket socket = acceptor.accept();
            std::array<std::uint8_t, proto::FrameHeader::kSize> head{};
            asio::read(socket, asio::buffer(head));
            const auto header = proto::FrameHeader::decode(head);
            std::vector<std::uint8_t> probe(header->payload_len);
            asio::read(socket, asio::buffer(probe));
            ProbeNonce nonce{};
            // The answer has to echo the nonce the prober sent, at bytes 32-47 of its payload. The
            // probe's own signature is not checked here.
            std::copy_n(probe.begin() + 32, 16, nonce.begin());
            crypto::Key32 prober_key{};
            std::copy_n(probe.begin(), 32, prober_key.begin());
            // The signed message names the answering device first and the prober second. The
            // prober's id is derived from the key at the start of its payload, so the script needs
            // no knowledge of who calls.
            const auto message = build_trust_status_payload(
                self.id, crypto::device_id_from_key(prober_key), nonce, true);
            const auto signature = self.key->sign(message);
            std::vector<std::uint8_t> status(self.key->public_key().begin(),
                                             self.key->public_key().end());
            status.insert(status.end(), nonce.begin(), nonce.end());
            status.push_back(0x01);
            status.insert(status.end(), signature.begin(), signature.end());
            proto::FrameType type = proto::FrameType::TrustStatus;
            // Spoiling comes after signing, so a changed byte no longer agrees with the signature.
            // The frame is built afterwards, so its length follows a payload that was cut or
            // extended.
            spoil(status, type);
            asio::write(socket, asio::buffer(frame_bytes(type, status)));
        });
    }
    std::uint16_t port() const { return acceptor.local_endpoint().port(); }

    asio::io_context io;
    asio::ip::tcp::acceptor acceptor;
    // Declared last and so destroyed first: a future from std::async waits for its thread in the
    // destructor, and that thread still uses the acceptor and the io context. A test must
    // therefore connect once, or the wait in accept does not end.
    std::future<void> served;
};

TEST(TrustProbe, AStatusThatDoesNotCheckOutIsUnknown) {
    const Device impostor = make_device(9);
    struct Case {
        const char* name;
        ScriptedResponder::Spoil spoil;
        TrustVerdict verdict;
    };
    // The first row is the control: the scripted answer is accepted when left alone. In the
    // others, byte 40 lies in the nonce, 48 is the flag and 100 lies in the signature; the two
    // sizes are one off 113 on either side.
    const Case cases[] = {
        {"untouched", [](auto&, auto&) {}, TrustVerdict::Trusted},
        {"flag flipped after signing", [](auto& s, auto&) { s[48] = 0x00; }, TrustVerdict::Unknown},
        {"signature byte changed", [](auto& s, auto&) { s[100] ^= 1; }, TrustVerdict::Unknown},
        {"another nonce", [](auto& s, auto&) { s[40] ^= 1; }, TrustVerdict::Unknown},
        {"flag 2", [](auto& s, auto&) { s[48] = 2; }, TrustVerdict::Unknown},
        {"112 bytes", [](auto& s, auto&) { s.pop_back(); }, TrustVerdict::Unknown},
        {"114 bytes", [](auto& s, auto&) { s.push_back(0); }, TrustVerdict::Unknown},
        {"wrong frame type", [](auto&, auto& t) { t = proto::FrameType::TrustProbe; },
         TrustVerdict::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device a = make_device(1);
        Device b = make_device(2);
        trust(a, {&b});
        // The responder serves a single connection, so every row needs its own.
        ScriptedResponder responder(b, c.spoil);
        EXPECT_EQ(probe(a, b.id, responder.port()).verdict, c.verdict);
        // Waits for the script and rethrows what it threw, so a failure in the responder's thread
        // fails the test.
        responder.served.get();
    }
    // A status validly signed by another key is not the probed device's.
    Device a = make_device(1);
    Device b = make_device(2);
    trust(a, {&b});
    // The impostor's status is complete and correctly signed under its own id and key. It fails
    // because the prober asked for B.
    ScriptedResponder responder(impostor, [](auto&, auto&) {});
    EXPECT_EQ(probe(a, b.id, responder.port()).verdict, TrustVerdict::Unknown);
    responder.served.get();
}

TEST(TrustProbe, ResponderRefusesMalformedProbesAndSendsNothing) {
    Device a = make_device(1);
    Device b = make_device(2);
    // B trusts A, so the refusals below come from the payload and not from missing trust.
    trust(b, {&a});
    HubListener listener(b.hub);

    ProbeNonce nonce = new_probe_nonce();
    const auto signature = a.key->sign(build_trust_probe_payload(a.id, nonce));
    // Key, nonce and signature in payload order: 32 + 16 + 64 = 112 bytes. The malformed payloads
    // are copies of this one.
    std::vector<std::uint8_t> good(a.key->public_key().begin(), a.key->public_key().end());
    good.insert(good.end(), nonce.begin(), nonce.end());
    good.insert(good.end(), signature.begin(), signature.end());

    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        const char* error;
    };
    auto short_one = good;
    short_one.pop_back();
    auto long_one = good;
    long_one.push_back(0);
    auto forged = good;
    forged[40] ^= 1;  // the nonce no longer matches the signature
    // The size is judged before the signature: the first two rows stop at the parse, while the
    // forged one has the right size and gets as far as the signature check.
    const Case cases[] = {
        {"111 bytes", short_one, "protocol: invalid trust probe"},
        {"113 bytes", long_one, "protocol: invalid trust probe"},
        {"bad signature", forged, "protocol: invalid trust probe signature"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(listener.port());
        client.send(frame_bytes(proto::FrameType::TrustProbe, c.payload));
        EXPECT_TRUE(client.closed_without_reply());
        EXPECT_TRUE(eventually([&] {
            return b.hub->last_error() ==
                   "inbound_fail from=" + client.local_address() + " err=" + c.error;
        })) << b.hub->last_error();
        // A refused probe must leave no nonce behind. It also means that the nonce found at the
        // end came from the well-formed probe.
        EXPECT_FALSE(b.hub->authenticated_probe(a.id));
    }
    // The well-formed probe is answered with one signed status.
    RawClient client(listener.port());
    client.send(frame_bytes(proto::FrameType::TrustProbe, good));
    const auto status = client.read_frame();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->frame_type(), proto::FrameType::TrustStatus);
    EXPECT_EQ(status->payload().size(), kTrustStatusLen);
    EXPECT_EQ(status->session_id(), 0x43520001u);
    EXPECT_EQ(status->sequence(), 0u);
    // The hub closes after its one answer, with nothing more sent.
    EXPECT_TRUE(client.closed_without_reply());
    EXPECT_EQ(b.hub->authenticated_probe(a.id), nonce);
}

TEST(TrustProbe, TaskCachesTheVerdictFifteenSecondsAndClearsItsMark) {
    // Only A runs on the fake clock, since the age of a cached verdict is measured in the prober's
    // hub.
    platform::FakeClock clock;
    Device a = make_device(1, clock);
    Device b = make_device(2);
    trust(a, {&b});
    trust(b, {&a});
    // Optional, so that the listener can be taken down halfway through while its port number stays
    // in use for the second probe.
    std::optional<HubListener> listener(std::in_place, b.hub);
    const std::uint16_t port = listener->port();

    // The mark is set before the task runs, and the task clears it when it ends, whether the
    // verdict is known or not. That the second marking succeeds shows it was cleared.
    ASSERT_TRUE(a.hub->mark_probe_in_flight(b.id));
    run(trust_probe_task(b.id, "127.0.0.1", port, a.hub));
    EXPECT_FALSE(a.hub->probe_in_flight(b.id));
    EXPECT_EQ(a.hub->cached_probe_verdict(b.id), TrustVerdict::Trusted);

    // An unknown verdict later (the peer gone) leaves the cached one in place.
    listener.reset();
    ASSERT_TRUE(a.hub->mark_probe_in_flight(b.id));
    run(trust_probe_task(b.id, "127.0.0.1", port, a.hub));
    EXPECT_FALSE(a.hub->probe_in_flight(b.id));
    clock.advance(15s);
    // The limit is inclusive: at exactly 15 seconds the verdict still holds, at 16 it is gone. An
    // expired verdict reads as Unknown, the same as one that was never cached.
    EXPECT_EQ(a.hub->cached_probe_verdict(b.id), TrustVerdict::Trusted);
    clock.advance(1s);
    EXPECT_EQ(a.hub->cached_probe_verdict(b.id), TrustVerdict::Unknown);
}

TEST(TrustProbe, BackgroundProbeLeavesAHandshakeProbeAlone) {
    Device a = make_device(1);
    Device b = make_device(2);
    trust(a, {&b});
    trust(b, {&a});
    HubListener listener(b.hub);

    // The inbound session's own probe: its nonce is what b now holds for a.
    const ProbeOutcome own = probe(a, b.id, listener.port());
    ASSERT_EQ(own.verdict, TrustVerdict::Trusted);
    {
        // While the hold lives, a background task for this peer ends without probing. A new probe
        // would replace the nonce B keeps for A, and the handshake's own would no longer match.
        HandshakeProbeHold hold(a.hub, b.id);
        ASSERT_TRUE(a.hub->mark_probe_in_flight(b.id));
        run(trust_probe_task(b.id, "127.0.0.1", listener.port(), a.hub));
        EXPECT_FALSE(a.hub->probe_in_flight(b.id));
        // Unknown although the direct probe above got Trusted: calling the probe directly fills no
        // cache, and the held task adds nothing either.
        EXPECT_EQ(a.hub->cached_probe_verdict(b.id), TrustVerdict::Unknown);
        EXPECT_EQ(b.hub->authenticated_probe(a.id), own.nonce);
    }
    // Once the handshake is over, background probes go out again.
    const ProbeOutcome later =
        run(background_probe_peer_trust("127.0.0.1", b.id, listener.port(), a.hub));
    EXPECT_EQ(later.verdict, TrustVerdict::Trusted);
    // B keeps the latest nonce for a prober, so this one has taken the place of the handshake's.
    EXPECT_EQ(b.hub->authenticated_probe(a.id), later.nonce);
}

}  // namespace
}  // namespace crvn::transfer_hub
