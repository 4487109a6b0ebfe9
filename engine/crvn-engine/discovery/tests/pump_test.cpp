#include <crvn/common/log.h>
#include <crvn/discovery/datagram.h>
#include <gtest/gtest.h>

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
    EXPECT_FALSE(d.inbound_pairing);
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
    d.upsert_peer({"pub", "P", "8.8.8.8", fp_of("pub"), "", 39551});
    d.upsert_peer({"bc", "B", "10.0.5.255", fp_of("bc"), "", 39551});
    d.upsert_peer({"far", "F", "10.9.9.9", fp_of("far"), "", 39551});
    d.pump_udp();  // beacon round out of the way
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
    ASSERT_TRUE(d.inbound_pairing);
    EXPECT_EQ(d.inbound_pairing->sas, "123456");
    EXPECT_EQ(d.inbound_pairing->name, "Lab|PC");
    EXPECT_EQ(d.pairing_offer_rx, 1u);
    EXPECT_EQ(d.via_of(kPeer), "pairing");

    // Rejected, then re-offered inside 30 s: rejected again, not stored.
    d.inbound_pairing.reset();
    d.send_pairing_reject("192.168.1.9", 39551, kPeer, "123456");
    rig.tcp_sends.clear();
    rig.advance_ms(29'000);
    rig.arrive(offer, "192.168.1.9");
    d.pump_udp();
    EXPECT_FALSE(d.inbound_pairing);
    EXPECT_EQ(rig.tcp_sends.size(), 1u);
    rig.advance_ms(31'000);
    rig.arrive(offer, "192.168.1.9");
    d.pump_udp();
    EXPECT_TRUE(d.inbound_pairing);
}

struct PendingOffer : Pump {
    void SetUp() override {
        Pump::SetUp();
        d.upsert_peer({kPeer, "Peer", "192.168.1.9", fp_of(kPeer), "", 39551});
        d.begin_pairing_offer(d.peers[0], "482913");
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

TEST_F(PendingOffer, AcknowledgementOnlyFromTheOfferedPeer) {
    rig.arrive(ack(kThird, "482913"), "192.168.1.10");  // a third device, right code
    rig.arrive(ack(kPeer, "000000"), "192.168.1.9");    // the peer, wrong code
    d.pump_udp();
    EXPECT_TRUE(d.pending_offer);
    EXPECT_FALSE(d.paired_ack_from);
    rig.arrive(ack(kPeer, "482913"), "192.168.1.9");
    d.pump_udp();
    EXPECT_EQ(d.paired_ack_from, kPeer);
    // Only a hint until the engine proved the sender: the offer stays out.
    EXPECT_TRUE(d.pending_offer);
    EXPECT_EQ(d.pairing_ack_rx, 1u);
}

TEST_F(PendingOffer, AnAliasNeverAnswersForTheOfferedPeer) {
    d.upsert_peer({kThird, "Peer", "192.168.1.9", fp_of(kThird), "", 39551});  // same host:port
    ASSERT_EQ(d.id_aliases.at(kPeer), kThird);
    rig.arrive(ack(kThird, "482913"), "192.168.1.9");
    d.pump_udp();
    EXPECT_FALSE(d.paired_ack_from);
    EXPECT_TRUE(d.pending_offer);
}

TEST_F(PendingOffer, RejectionOnlyFromTheOfferedPeer) {
    rig.arrive("CRVNPR|" + std::string(kThird) + "|" + d.local_id, "192.168.1.10");
    d.pump_udp();
    EXPECT_TRUE(d.pending_offer);
    EXPECT_FALSE(d.rejected_by);
    rig.arrive("CRVNPR|" + std::string(kPeer) + "|" + d.local_id, "192.168.1.9");
    d.pump_udp();
    EXPECT_EQ(d.rejected_by, kPeer);
    EXPECT_FALSE(d.pending_offer);
    EXPECT_FALSE(d.pending_offer_created);
    EXPECT_FALSE(d.pending_offer_sent);
}

// The peer sends its rejection on every carrier at once; the copies that
// come after the one that ended our offer (a datagram read after the peer's
// own request, the connection to our listener) are that rejection again and
// withdraw nothing. Rejections beyond those copies, or after the window, are
// the peer's own again.
TEST_F(PendingOffer, LateCopiesOfTheRejectionWithdrawNothingThatCameSince) {
    const std::string reject = "CRVNPR|" + std::string(kPeer) + "|" + d.local_id;
    const std::string request = "CRVNP1|" + std::string(kPeer) + "|Peer|" + d.local_id +
                                "|135790|" + fp_of(kPeer) + "|39551";
    struct Case {
        const char* name;
        int extra_datagrams;  // copies of a withdrawal after the rejection's own
        int wait_ms;          // before the datagrams after the request
        bool withdrawn;
    };
    const Case cases[] = {
        {"the rejection's second datagram", 0, 0, false},
        {"a withdrawal after all the copies", 1, 0, true},
        {"a datagram after the window", 0, 6'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        d.inbound_pairing.reset();
        d.inbound_withdrawn_by.reset();
        d.upsert_peer({kPeer, "Peer", "192.168.1.9", fp_of(kPeer), "", 39551});
        d.begin_pairing_offer(d.peers[0], "482913");
        rig.arrive(reject, "192.168.1.9");
        d.pump_udp();
        ASSERT_EQ(d.rejected_by, kPeer);
        ASSERT_FALSE(d.pending_offer);
        rig.arrive(request, "192.168.1.9");
        d.pump_udp();
        ASSERT_TRUE(d.inbound_pairing);
        rig.advance_ms(c.wait_ms);
        // Its connection to the listener, which the engine's pump asks about.
        EXPECT_EQ(d.is_copy_of_taken_rejection(kPeer, RejectCarrier::Listener), c.wait_ms == 0);
        EXPECT_FALSE(d.is_copy_of_taken_rejection(kPeer, RejectCarrier::Listener));
        for (int i = 0; i <= c.extra_datagrams; ++i) {
            rig.arrive(reject, "192.168.1.9");
        }
        d.pump_udp();
        EXPECT_EQ(!d.inbound_pairing, c.withdrawn);
        EXPECT_EQ(d.inbound_withdrawn_by.has_value(), c.withdrawn);
        d.rejected_by.reset();
    }
}

TEST_F(PendingOffer, RetransmitsEverySecondUntilItExpires) {
    rig.socket->sent.clear();
    rig.advance_ms(500);
    d.pump_udp();
    EXPECT_TRUE(rig.sent_to("192.168.1.9", 39551).size() == 0 ||
                !rig.sent_to("192.168.1.9", 39551).front().starts_with("CRVNP1"));
    rig.advance_ms(500);
    d.pump_udp();
    EXPECT_EQ(d.pairing_offer_tx, 2u);
    rig.advance_ms(119'000);  // 120 s after it was made
    d.pump_udp();
    EXPECT_TRUE(d.pending_offer);
    rig.advance_ms(1);
    d.pump_udp();
    EXPECT_FALSE(d.pending_offer);
    EXPECT_EQ(d.last_mdns_event, "pairing_offer_expired to=" + std::string(kPeer));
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
    d.send_pairing_reject("192.168.1.9", 39551, kPeer, "482913");
    events.push_back(d.last_mdns_event);
    for (const auto& record : sink.records()) {
        const std::string line = log::format(record);
        EXPECT_EQ(line.find("48291"), std::string::npos) << line;
    }
    for (const auto& e : events) {
        EXPECT_EQ(e.find("48291"), std::string::npos) << e;
    }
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
    EXPECT_EQ(d.ack_pack, std::string(kPeer) + "|482913");

    // A rejection to port 39552 whose first send failed is sent once.
    rig.socket->fail_sends = true;
    d.send_pairing_reject("192.168.1.9", kDiscoveryPort, kPeer, "1");
    rig.socket->fail_sends = false;
    EXPECT_TRUE(rig.sent_to("192.168.1.9", kDiscoveryPort).size() == 1);
    d.send_pairing_reject("192.168.1.9", kDiscoveryPort, kPeer, "1");
    EXPECT_EQ(rig.sent_to("192.168.1.9", kDiscoveryPort).size(), 3u);
}

}  // namespace
}  // namespace crvn::discovery
