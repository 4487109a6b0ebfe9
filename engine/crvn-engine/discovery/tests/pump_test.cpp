#include <crvn/common/log.h>
#include <crvn/discovery/datagram.h>
#include <gtest/gtest.h>

#include <functional>

#include "fake_carriers.h"

namespace crvn::discovery {
namespace {

using testing::fp_of;
using testing::lan;
using testing::Rig;

using testing::kPeer;
using testing::kThird;

std::string beacon_from(const std::string& id, const std::string& fp,
                        const std::string& port = "39551", const std::string& name = "Peer") {
    return "CRVNB1|" + id + "|" + name + "|" + port + "|" + fp + "|linux";
}

struct Pump : ::testing::Test {
    Rig rig;
    Discovery& d = rig.d();
    void SetUp() override {
        rig.interfaces = {lan("192.168.1.5", "255.255.255.0")};
        d.start();
    }
    // An entry whose address a signed answer proved.
    void proved(const DiscoveredPeer& peer) {
        d.upsert_peer(peer);
        ASSERT_TRUE(d.confirm_address(peer.id, peer.host, peer.port));
    }
    // A device heard in two rounds, the way a genuine one beacons; what
    // that sent is cleared.
    void heard_in_two_rounds(const std::string& beacon, const std::string& host) {
        rig.arrive(beacon, host);
        d.pump_udp();
        rig.advance_ms(1000);
        rig.arrive(beacon, host);
        d.pump_udp();
        rig.socket->sent.clear();
    }
    std::size_t group_beacons() {
        std::size_t n = 0;
        for (const auto& s : rig.sent_to("224.0.0.251", kDiscoveryPort)) {
            n += s.starts_with("CRVNB1|") ? 1 : 0;
        }
        return n;
    }
};

TEST_F(Pump, BeaconPacing) {
    d.pump_udp();
    rig.advance_ms(400);
    d.pump_udp();
    EXPECT_EQ(group_beacons(), 1u);
    rig.advance_ms(800);
    d.pump_udp();
    EXPECT_EQ(group_beacons(), 2u);
    EXPECT_EQ(d.beacon_tx, 2u);
    // Every group: multicast, broadcast and the subnet broadcast.
    EXPECT_EQ(rig.sent_to("255.255.255.255", kDiscoveryPort).size(), 2u);
    EXPECT_EQ(rig.sent_to("192.168.1.255", kDiscoveryPort).size(), 2u);
}

TEST(PumpWithoutSocket, CountsBeaconsAndSendsNothing) {
    Rig rig;
    for (int i = 0; i < 5; ++i) {
        rig.d().pump_udp();
        rig.advance_ms(1000);
    }
    EXPECT_EQ(rig.d().beacon_tx, 5u);
    EXPECT_TRUE(rig.socket->sent.empty());
}

TEST_F(Pump, BeaconSightings) {
    rig.arrive(beacon_from(d.local_id, fp_of(d.local_id)), "192.168.1.9");
    d.pump_udp();
    EXPECT_EQ(d.beacon_rx, 0u);
    EXPECT_TRUE(d.peers.empty());

    rig.arrive(beacon_from(kPeer, "abc", "abc", "Lab/PC"), "192.168.1.9");
    d.pump_udp();
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].fingerprint_suffix, fp_of(kPeer));
    EXPECT_EQ(d.peers[0].port, d.tcp_port);
    EXPECT_EQ(d.peers[0].name, "Lab/PC");
    EXPECT_EQ(d.peers[0].os, "linux");
    EXPECT_EQ(d.via_of(kPeer), "beacon");
    EXPECT_EQ(d.last_mdns_event, "beacon Lab/PC@192.168.1.9");
}

TEST_F(Pump, FingerprintThatIsNotTheIdsIsDropped) {
    rig.arrive(beacon_from(kThird, fp_of(kPeer)), "192.168.1.9");
    rig.arrive(
        "CRVNP1|" + std::string(kThird) + "|N|" + d.local_id + "|123456|" + fp_of(kPeer) + "|39551",
        "192.168.1.9");
    d.pump_udp();
    EXPECT_TRUE(d.peers.empty());
    EXPECT_TRUE(d.pairing_requests.empty());
    EXPECT_EQ(d.datagrams_dropped, 2u);
}

TEST_F(Pump, ForwardedBeaconTakesPrivateOriginOnly) {
    rig.arrive(beacon_from(kPeer, fp_of(kPeer)) + "|R|10.1.2.3", "192.168.1.9");
    d.pump_udp();
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].host, "10.1.2.3");
    for (const auto& s : rig.socket->sent) {
        EXPECT_EQ(s.bytes.find("|R|10.1.2.3|R|"), std::string::npos);
    }
    rig.arrive(beacon_from(kThird, fp_of(kThird)) + "|R|8.8.8.8", "192.168.1.10");
    d.pump_udp();
    ASSERT_EQ(d.peers.size(), 2u);
    EXPECT_EQ(d.peers[1].host, "192.168.1.10");
}

TEST_F(Pump, ReflectsTowardsOtherSubnetsAndPrivatePeersOnly) {
    rig.interfaces = {lan("192.168.1.5", "255.255.255.0"), lan("10.0.5.7", "255.255.255.0")};
    proved({"pub", "P", "8.8.8.8", fp_of("pub"), "", 39551});
    proved({"bc", "B", "10.0.5.255", fp_of("bc"), "", 39551});
    proved({"far", "F", "10.9.9.9", fp_of("far"), "", 39551});
    d.pump_udp();  // beacon round out of the way
    heard_in_two_rounds(beacon_from(kPeer, fp_of(kPeer)), "192.168.1.9");
    rig.advance_ms(1000);
    d.pump_udp();
    rig.socket->sent.clear();
    rig.arrive(beacon_from(kPeer, fp_of(kPeer)), "192.168.1.9");
    d.pump_udp();
    const std::string reflected = beacon_from(kPeer, fp_of(kPeer)) + "|R|192.168.1.9";
    EXPECT_EQ(rig.sent_to("10.0.5.255", kDiscoveryPort), std::vector<std::string>{reflected});
    EXPECT_EQ(rig.sent_to("10.9.9.9", kDiscoveryPort), std::vector<std::string>{reflected});
    EXPECT_TRUE(rig.sent_to("192.168.1.255", kDiscoveryPort).empty());
    EXPECT_TRUE(rig.sent_to("8.8.8.8", kDiscoveryPort).empty());

    // Nor does the beacon round target a public or broadcast host.
    rig.socket->sent.clear();
    rig.advance_ms(1000);
    d.pump_udp();
    EXPECT_TRUE(rig.sent_to("8.8.8.8", kDiscoveryPort).empty());
    EXPECT_EQ(rig.sent_to("10.0.5.255", 39551).size(), 0u);
    EXPECT_FALSE(rig.sent_to("10.9.9.9", 39551).empty());
}

TEST_F(Pump, ReflectsEachDevicesBeaconOncePerRoundWhateverTheCopies) {
    proved({"far", "F", "192.168.1.30", fp_of("far"), "", 39551});
    d.pump_udp();  // beacon round out of the way
    heard_in_two_rounds(beacon_from(kPeer, fp_of(kPeer)), "192.168.1.9");
    heard_in_two_rounds(beacon_from(kThird, fp_of(kThird), "39560"), "192.168.1.9");
    rig.advance_ms(1000);
    rig.socket->sent.clear();
    const auto reflections = [&] {
        std::size_t n = 0;
        for (const auto& s : rig.sent_to("192.168.1.30", kDiscoveryPort)) {
            n += s.find("|R|") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    // One round of a device's beacon reaches this one by several routes
    // (group, broadcast, subnet broadcast, unicast): one reflection.
    for (int i = 0; i < 4; ++i) {
        rig.arrive(beacon_from(kPeer, fp_of(kPeer)), "192.168.1.9");
    }
    d.pump_udp();
    EXPECT_EQ(reflections(), 1u);
    // A replay of that beacon from the same host, each with another port,
    // costs nothing more until the device's next round is due.
    for (int i = 0; i < 10; ++i) {
        rig.advance_ms(40);
        rig.arrive(beacon_from(kPeer, fp_of(kPeer), std::to_string(20000 + i)), "192.168.1.9");
        d.pump_udp();
    }
    EXPECT_EQ(reflections(), 1u);
    // Another device at that host has a round of its own.
    rig.arrive(beacon_from(kThird, fp_of(kThird), "39560"), "192.168.1.9");
    d.pump_udp();
    EXPECT_EQ(reflections(), 2u);
    // The next round is reflected again.
    rig.advance_ms(1000);
    rig.arrive(beacon_from(kPeer, fp_of(kPeer)), "192.168.1.9");
    d.pump_udp();
    EXPECT_EQ(reflections(), 3u);
}

TEST_F(Pump, OneHostGetsOneBeaconPerPortARoundWhateverTheEntriesPlacedThere) {
    // Five devices claim one host (a source address is only a claim), each
    // with a port of its own, in two rounds.
    const std::string host = "192.168.1.99";
    const auto id_of = [](int i) {
        return "aaaaaaaa-2222-4333-8444-00000000000" + std::to_string(i);
    };
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 5; ++i) {
            rig.arrive(beacon_from(id_of(i), fp_of(id_of(i)), std::to_string(40001 + i)), host);
        }
        d.pump_udp();
        rig.advance_ms(1000);
    }
    ASSERT_EQ(d.peers.size(), 5u);
    const auto own = [&](std::uint16_t port) {
        std::size_t n = 0;
        for (const auto& s : rig.sent_to(host, port)) {
            n += s.starts_with("CRVNB1|" + d.local_id + "|") ? 1 : 0;
        }
        return n;
    };
    const auto round = [&] {
        rig.socket->sent.clear();
        rig.advance_ms(1000);
        d.pump_udp();
    };
    // The discovery port once; no port a datagram named.
    round();
    EXPECT_EQ(group_beacons(), 1u);
    EXPECT_EQ(own(kDiscoveryPort), 1u);
    for (std::uint16_t port = 40001; port <= 40005; ++port) {
        EXPECT_EQ(own(port), 0u) << port;
    }
    // Each port a probe proved once, and the discovery port still once.
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(d.confirm_address(id_of(i), host, static_cast<std::uint16_t>(40001 + i)));
    }
    round();
    EXPECT_EQ(own(kDiscoveryPort), 1u);
    for (std::uint16_t port = 40001; port <= 40005; ++port) {
        EXPECT_EQ(own(port), 1u) << port;
    }
}

// What three beacon rounds send one host, on the discovery port and on the
// entry's own port, after what came from its address: a source address is
// only a claim, so one datagram or one burst earns nothing; datagrams that
// keep coming earn the discovery port while they come; a signed answer from
// there, or the user's own entry, earns the entry's port as well.
TEST(PumpEvidence, UnicastGoesOnlyWhereTheEvidenceReaches) {
    const std::string host = "192.168.1.99";
    const auto heard = [&](Rig& r) {
        r.arrive(beacon_from(kPeer, fp_of(kPeer), "40001"), host);
        r.d().pump_udp();
    };
    const auto twice = [&](Rig& r) {
        heard(r);
        r.advance_ms(1000);
        heard(r);
    };
    struct Case {
        const char* what;
        std::function<void(Rig&)> before;
        bool keeps_coming;
        std::size_t discovery_port;
        std::size_t own_port;
    };
    const std::vector<Case> cases = {
        {"one datagram", heard, false, 0, 0},
        {"copies within one round",
         [&](Rig& r) {
             for (int i = 0; i < 4; ++i) {
                 heard(r);
                 r.advance_ms(100);
             }
         },
         false, 0, 0},
        {"datagrams every round", twice, true, 3, 0},
        {"datagrams that stopped",
         [&](Rig& r) {
             twice(r);
             r.advance_ms(1000 * (kUnicastFresh.count() + 1));
             r.d().pump_udp();
         },
         false, 0, 0},
        {"a probe answered there",
         [&](Rig& r) {
             heard(r);
             ASSERT_TRUE(r.d().confirm_address(kPeer, host, 40001));
         },
         false, 3, 3},
        {"the user's own entry", [&](Rig& r) { (void)r.d().add_manual_peer(host, 40001); }, false,
         3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.interfaces = {lan("192.168.1.5", "255.255.255.0")};
        rig.d().start();
        rig.d().pump_udp();
        c.before(rig);
        ASSERT_EQ(rig.d().peers.size(), 1u);
        rig.socket->sent.clear();
        for (int round = 0; round < 3; ++round) {
            rig.advance_ms(1000);
            if (c.keeps_coming) {
                rig.arrive(beacon_from(kPeer, fp_of(kPeer), "40001"), host);
            }
            rig.d().pump_udp();
        }
        const auto own = [&](std::uint16_t port) {
            std::size_t n = 0;
            for (const auto& s : rig.sent_to(host, port)) {
                n += s.starts_with("CRVNB1|" + rig.d().local_id + "|") ? 1 : 0;
            }
            return n;
        };
        EXPECT_EQ(own(kDiscoveryPort), c.discovery_port);
        EXPECT_EQ(own(40001), c.own_port);
    }
}

TEST_F(Pump, InboundOfferRules) {
    log::ScopedTestSink sink;
    const std::string offer = "CRVNP1|" + std::string(kPeer) + "|Lab/PC|" + d.local_id +
                              "|1234567|" + fp_of(kPeer) + "|39551";
    rig.arrive("CRVNP1|" + std::string(kPeer) + "|N|someone-else|123456|" + fp_of(kPeer) + "|1",
               "192.168.1.9");
    d.pump_udp();
    EXPECT_TRUE(sink.contains("pairing offer dropped: to_id != local_id (peer id churn?)"));
    EXPECT_TRUE(d.peers.empty());

    rig.arrive(offer, "192.168.1.9");
    d.pump_udp();
    ASSERT_EQ(d.pairing_requests.size(), 1u);
    const auto& request = d.pairing_requests.front();
    EXPECT_EQ(request.from_id, kPeer);
    EXPECT_EQ(request.sas, "123456");
    EXPECT_EQ(request.name, "Lab|PC");
    EXPECT_EQ(request.host, "192.168.1.9");
    EXPECT_EQ(request.port, 39551);
    EXPECT_EQ(request.received_at, d.now());
    EXPECT_EQ(d.pairing_offer_rx, 1u);
    EXPECT_EQ(d.via_of(kPeer), "pairing");

    // The carrier judges nothing (a repeat of a request turned away is the
    // pairing machine's to refuse) and sends nothing back; a repeat while
    // the first copy waits adds nothing, a new code does; the engine takes
    // what it heard.
    rig.tcp_sends.clear();
    rig.arrive(offer, "192.168.1.9");
    rig.arrive("CRVNP1|" + std::string(kPeer) + "|Lab/PC|" + d.local_id + "|654321|" +
                   fp_of(kPeer) + "|39551",
               "192.168.1.9");
    d.pump_udp();
    EXPECT_TRUE(rig.tcp_sends.empty());
    const auto taken = d.take_pairing_requests();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].sas, "123456");
    EXPECT_EQ(taken[1].sas, "654321");
    EXPECT_TRUE(d.pairing_requests.empty());
}

struct PendingOffer : Pump {
    void SetUp() override {
        Pump::SetUp();
        d.upsert_peer({kPeer, "Peer", "192.168.1.9", fp_of(kPeer), "", 39551});
        d.send_pairing_offer(kPeer, "482913", "192.168.1.9", 39551);
    }
    std::string ack(const std::string& from, const std::string& sas) {
        return "CRVNPA|" + from + "|" + d.local_id + "|" + sas;
    }
};

TEST_F(PendingOffer, SentToPeerGroupAndBroadcast) {
    EXPECT_EQ(rig.sent_to("192.168.1.9", kDiscoveryPort).size(), 1u);
    EXPECT_EQ(rig.sent_to("192.168.1.9", 39551).size(), 1u);
    EXPECT_EQ(d.pairing_offer_tx, 1u);
    EXPECT_EQ(d.last_mdns_event,
              "pairing_offer_tx to=" + std::string(kPeer) + "@192.168.1.9 unicast_ok=true");
}

// The datagram carrier judges no answer: each one addressed here is handed
// to the engine as it came, with the address it claims to come from, and
// nothing is sent back (only the engine's pairing machine answers or ends).
TEST_F(PendingOffer, AnswersAreHandedOnWithTheirClaimedSource) {
    rig.socket->sent.clear();
    rig.arrive(ack(kThird, "482913"), "192.168.1.10");
    rig.arrive(ack(kPeer, "000000"), "192.168.1.9");
    rig.arrive("CRVNPA|" + std::string(kPeer) + "|someone-else|482913", "192.168.1.9");
    rig.arrive("CRVNPR|" + std::string(kPeer) + "|" + d.local_id, "192.168.1.9");
    rig.arrive("CRVNPR|" + std::string(kPeer) + "|someone-else", "192.168.1.9");
    d.pump_udp();
    const auto events = d.take_pairing_events();
    ASSERT_EQ(events.size(), 3u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"192.168.1.10", ack(kThird, "482913")},
        {"192.168.1.9", ack(kPeer, "000000")},
        {"192.168.1.9", "CRVNPR|" + std::string(kPeer) + "|" + d.local_id}};
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].carrier, TextCarrier::Datagram);
        EXPECT_FALSE(events[i].proven);
        EXPECT_EQ(events[i].source, expected[i].first);
        EXPECT_EQ(events[i].text, expected[i].second);
    }
    EXPECT_TRUE(d.take_pairing_events().empty());
    EXPECT_EQ(rig.pairing_texts_sent(), 0u);
    EXPECT_TRUE(rig.tcp_sends.empty());
}

TEST_F(PendingOffer, AFloodOfAnswersIsBoundedBetweenTwoPumps) {
    for (std::size_t i = 0; i < kMaxPairingEvents + 10; ++i) {
        rig.arrive(ack("x" + std::to_string(i), "482913"), "192.168.1.10");
        if (i % 100 == 99) {
            d.pump_udp();
        }
    }
    d.pump_udp();
    EXPECT_EQ(d.take_pairing_events().size(), kMaxPairingEvents);
}

// The offer is resent when the engine's pairing machine finds it due, never
// by the pump on its own: two schedules would double every resend.
TEST_F(PendingOffer, ThePumpNeverResendsAnOfferOnItsOwn) {
    rig.socket->sent.clear();
    for (int second = 0; second < 3; ++second) {
        rig.advance_ms(1000);
        d.pump_udp();
    }
    EXPECT_EQ(rig.pairing_texts_sent(), 0u);
    EXPECT_EQ(d.pairing_offer_tx, 1u);
    d.send_pairing_offer(kPeer, "482913", "192.168.1.20", 40000);
    EXPECT_EQ(rig.sent_to("192.168.1.20", kDiscoveryPort).size(), 1u);
    EXPECT_EQ(rig.sent_to("192.168.1.20", 40000).size(), 1u);
    EXPECT_EQ(d.pairing_offer_tx, 2u);
}

TEST_F(PendingOffer, CodeNeverInLogsOrEvents) {
    log::ScopedTestSink sink;
    std::vector<std::string> events;
    const std::string offer =
        "CRVNP1|" + std::string(kPeer) + "|N|" + d.local_id + "|482913|" + fp_of(kPeer) + "|39551";
    for (const std::string& datagram :
         {ack(kThird, "482913"), ack(kPeer, "482914"), offer, ack(kPeer, "482913")}) {
        rig.arrive(datagram, "192.168.1.9");
        d.pump_udp();
        events.push_back(d.last_mdns_event);
    }
    d.send_pairing_ack(d.peers[0], "482913");
    events.push_back(d.last_mdns_event);
    d.send_pairing_reject("192.168.1.9", 39551, kPeer);
    events.push_back(d.last_mdns_event);
    for (const auto& record : sink.records()) {
        const std::string line = log::format(record);
        EXPECT_EQ(line.find("48291"), std::string::npos) << line;
    }
    for (const auto& e : events) {
        EXPECT_EQ(e.find("48291"), std::string::npos) << e;
    }
}

// A request's host counts as located when it was heard from first-hand
// before (the pairing machine puts such requests ahead of a flood of
// datagram-only ones); a flood from fresh sources is bounded per pump.
TEST_F(Pump, RequestsAreHandedWithWhetherTheirHostWasHeardBefore) {
    const auto request = [&](int i) {
        const std::string id = "f" + std::to_string(i) + "-1111-2222-3333-444444444444";
        return "CRVNP1|" + id + "|Flood|" + d.local_id + "|111111|" + fp_of(id) + "|39551";
    };
    for (int i = 0; i < static_cast<int>(kMaxPairingEvents) + 8; ++i) {
        rig.arrive(request(i), "192.168.1." + std::to_string(100 + (i % 100)));
    }
    d.pump_udp();
    ASSERT_EQ(d.pairing_requests.size(), kMaxPairingEvents);
    EXPECT_TRUE(std::none_of(d.pairing_requests.begin(), d.pairing_requests.end(),
                             [](const auto& r) { return r.located; }));
    (void)d.take_pairing_requests();
    rig.arrive(beacon_text(kThird, "Third", 39551, "linux", std::nullopt), "192.168.1.10");
    d.pump_udp();
    rig.arrive("CRVNP1|" + std::string(kThird) + "|Third|" + d.local_id + "|333333|" +
                   fp_of(kThird) + "|39551",
               "192.168.1.10");
    d.pump_udp();
    ASSERT_EQ(d.pairing_requests.size(), 1u);
    EXPECT_EQ(d.pairing_requests.front().from_id, kThird);
    EXPECT_TRUE(d.pairing_requests.front().located);
}

TEST_F(Pump, TransferInvitationForThisDevice) {
    rig.arrive("CRVNX1|" + std::string(kPeer) + "|" + d.local_id + "|39551|2|300|a.txt",
               "192.168.1.9");
    rig.arrive("CRVNX1|" + std::string(kPeer) + "|someone-else|39551|2|300|b.txt", "192.168.1.9");
    d.pump_udp();
    ASSERT_TRUE(d.xfer_invite);
    EXPECT_EQ(*d.xfer_invite, (XferInvite{kPeer, "192.168.1.9", "a.txt", 300, 39551, 2}));
    EXPECT_EQ(d.last_mdns_event,
              "xfer_invite_rx from=" + std::string(kPeer) + "@192.168.1.9:39551 n=2 name=a.txt");
}

TEST_F(Pump, DrainIsBoundedPerTick) {
    d.pump_udp();
    for (std::size_t i = 0; i < kMaxDatagramsPerTick + 44; ++i) {
        rig.arrive("junk", "192.168.1.9");
    }
    d.pump_udp();
    EXPECT_EQ(rig.socket->incoming.size(), 44u);
    EXPECT_EQ(d.datagrams_dropped, kMaxDatagramsPerTick);
    d.pump_udp();
    EXPECT_TRUE(rig.socket->incoming.empty());
}

TEST_F(Pump, OversizedDatagramEndsTheDrain) {
    rig.arrive(std::string(600, 'x'), "192.168.1.9");
    rig.arrive(beacon_from(kPeer, fp_of(kPeer)), "192.168.1.9");
    d.pump_udp();
    EXPECT_TRUE(d.peers.empty());
    d.pump_udp();
    EXPECT_EQ(d.peers.size(), 1u);
}

TEST_F(Pump, PairingAckCarriers) {
    DiscoveredPeer peer{kPeer, "Peer", "192.168.1.9", fp_of(kPeer), "", 39551};
    d.send_pairing_ack(peer, "482913");
    const std::string text = "CRVNPA|" + d.local_id + "|" + kPeer + "|482913";
    EXPECT_EQ(rig.sent_to("192.168.1.9", kDiscoveryPort), std::vector<std::string>{text});
    EXPECT_EQ(rig.sent_to("224.0.0.251", kDiscoveryPort).back(), text);
    ASSERT_EQ(rig.tcp_sends.size(), 1u);
    EXPECT_EQ(rig.tcp_sends[0], "ack|192.168.1.9|39551|" + d.local_id + "|" + kPeer + "|482913");
    EXPECT_EQ(d.last_mdns_event, "mdns_ack_tx to=" + std::string(kPeer));

    // A rejection to port 39552 whose first send failed is sent once.
    rig.socket->fail_sends = true;
    d.send_pairing_reject("192.168.1.9", kDiscoveryPort, kPeer);
    rig.socket->fail_sends = false;
    EXPECT_TRUE(rig.sent_to("192.168.1.9", kDiscoveryPort).size() == 1);
    d.send_pairing_reject("192.168.1.9", kDiscoveryPort, kPeer);
    EXPECT_EQ(rig.sent_to("192.168.1.9", kDiscoveryPort).size(), 3u);
}

}  // namespace
}  // namespace crvn::discovery
