/*
 * Feeds made-up mDNS events to the engine and checks what it learns from them, and checks the
 * records it publishes in return. Incoming events wait in the fake responder's queue until
 * pump_mdns() takes them, and their effect is read from the peer table, the counters, the pairing
 * events or the transfer invite. Outgoing records are read from the responder's registered and
 * unregistered lists, which only grow, so a replaced record shows up as one more entry in both.
 */
#include <crvn/common/log.h>
#include <gtest/gtest.h>

#include "fake_carriers.h"

namespace crvn::discovery {
namespace {

using testing::fp_of;
using testing::lan;
using testing::Rig;

using testing::kPeer;
using testing::kThird;

struct MdnsPump : ::testing::Test {
    Rig rig{"Kitchen PC"};
    // Bound to the engine inside rig, so rig has to stay declared before it.
    Discovery& d = rig.d();
    void SetUp() override {
        rig.interfaces = {lan("192.168.1.4", "255.255.255.0")};
        // An empty os is published as "unknown", as MainRecord expects.
        d.os = "";
        d.start();
    }
    MdnsResolved resolved(const std::string& id, std::vector<std::string> addresses,
                          TxtProperties extra = {}) {
        TxtProperties txt{
            {"id", id}, {"ver", "1"}, {"fp", fp_of(id)}, {"name", "Peer"}, {"os", "linux"}};
        // Extras go after the five standard keys, so these keep their positions; the fingerprint
        // test overwrites index 2 and relies on it.
        txt.insert(txt.end(), extra.begin(), extra.end());
        return {"peer-" + id.substr(0, 8) + "._corvane._tcp.local.", 39551, std::move(addresses),
                txt};
    }
    // Queues one event and pumps at once, so the caller can check the result on the next line.
    void deliver(MdnsEvent e) {
        rig.responder->events.push_back(std::move(e));
        d.pump_mdns();
    }
};

TEST_F(MdnsPump, MainRecord) {
    ASSERT_FALSE(rig.responder->registered.empty());
    const ServiceDescription& main = rig.responder->registered.front();
    // The space in the name becomes a dash, and eight hex digits of the id follow it.
    EXPECT_EQ(main.label, "Kitchen-PC-" + hex_prefix(d.local_id, 8));
    EXPECT_EQ(main.host_name, main.label + ".local.");
    EXPECT_EQ(main.port, 39551);
    EXPECT_EQ(main.txt, (TxtProperties{{"id", d.local_id},
                                       {"ver", "1"},
                                       {"fp", fp_of(d.local_id)},
                                       {"name", "Kitchen PC"},
                                       {"os", "unknown"}}));
    ASSERT_TRUE(d.mdns);
    EXPECT_EQ(d.mdns->full_name, main.label + "._corvane._tcp.local.");
}

TEST_F(MdnsPump, LongNameIsCappedInTxt) {
    // With "name=" the uncapped string would take 305 bytes; key, equals sign and value count
    // together against the limit.
    Rig rig2{std::string(300, 'n')};
    rig2.d().start();
    const auto& txt = rig2.responder->registered.front().txt;
    for (const auto& [k, v] : txt) {
        EXPECT_LE(k.size() + 1 + v.size(), kMaxTxtString) << k;
    }
}

TEST_F(MdnsPump, ResolvedAddsPeerPreferringLocalSubnet) {
    // The wanted address is second in the list, so taking the first one would fail here.
    deliver(resolved(kPeer, {"172.17.0.1", "192.168.1.7", "fe80::1"}));
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].host, "192.168.1.7");
    EXPECT_EQ(d.via_of(kPeer), "mdns");
    EXPECT_EQ(d.mdns_resolved, 1u);

    // Only IPv6: the known peer keeps its host; an unknown one is not added.
    deliver(resolved(kPeer, {"fe80::2"}));
    EXPECT_EQ(d.peers[0].host, "192.168.1.7");
    deliver(resolved(kThird, {"fe80::3"}));
    EXPECT_EQ(d.peers.size(), 1u);
}

TEST_F(MdnsPump, DropsRecordWhoseFingerprintIsNotTheIds) {
    auto r = resolved(kPeer, {"192.168.1.7"});
    // Index 2 is "fp": the record now claims one id with the fingerprint of another, and must be
    // counted as dropped without adding a peer.
    r.txt[2].second = fp_of(kThird);
    deliver(r);
    EXPECT_TRUE(d.peers.empty());
    EXPECT_EQ(d.mdns_dropped, 1u);
}

TEST_F(MdnsPump, OwnRecordsChangeNothing) {
    // The device's own record is known by its full name even when its TXT is empty. The next one
    // has a different instance name and is known by its id, and its near entry must not be taken
    // in either.
    deliver(MdnsResolved{d.mdns->full_name, 39551, {"192.168.1.4"}, {}});
    auto own = resolved(d.local_id, {"192.168.1.4"}, {{"near", "x@10.0.0.9:1"}});
    deliver(own);
    EXPECT_TRUE(d.peers.empty());
}

// A "pack" record is handed to the engine as the acknowledgement it
// stands for, with the record's address as its (claimed) source; one
// addressed to another device is not.
TEST_F(MdnsPump, PackIsHandedOnAsAnAcknowledgementWithTheRecordsAddress) {
    d.upsert_peer({kPeer, "Peer", "192.168.1.7", fp_of(kPeer), "", 39551});
    deliver(resolved(kPeer, {"192.168.1.7"}, {{"pack", "someone-else|482913"}}));
    EXPECT_TRUE(d.take_pairing_events().empty());
    deliver(resolved(kThird, {"192.168.1.8"}, {{"pack", d.local_id + "|482913"}}));
    // The code is passed on as it came, zeros included; the pump does not judge whether it fits an
    // offer.
    deliver(resolved(kPeer, {"192.168.1.7"}, {{"pack", d.local_id + "|000000"}}));
    const auto events = d.take_pairing_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].carrier, TextCarrier::DnsSd);
    EXPECT_EQ(events[0].source, "192.168.1.8");
    EXPECT_EQ(events[0].text, "CRVNPA|" + std::string(kThird) + "|" + d.local_id + "|482913");
    EXPECT_EQ(events[1].text, "CRVNPA|" + std::string(kPeer) + "|" + d.local_id + "|000000");
    EXPECT_EQ(d.last_mdns_event, "mdns_ack_rx from=" + std::string(kPeer));
}

TEST_F(MdnsPump, PullHintForThisDevice) {
    // The count "+2" reads as 2, the unreadable size "bad" as 0, and the bar in "a|b" stays part
    // of the file name. Host and port come from the record itself.
    deliver(resolved(kPeer, {"192.168.1.7"}, {{"xfer", d.local_id + "|+2|bad|a|b"}}));
    ASSERT_TRUE(d.xfer_invite);
    EXPECT_EQ(*d.xfer_invite, (XferInvite{kPeer, "192.168.1.7", "a|b", 0, 39551, 2}));
}

TEST_F(MdnsPump, FoundKeepsQuietPeerAliveAndRemovedRetains) {
    d.upsert_peer({kPeer, "Peer", "192.168.1.7", fp_of(kPeer), "", 39551});
    // No tick runs in this step: at 200 s the peer is past the 120 s limit and would be pruned
    // before the found event could renew it.
    rig.advance_ms(200'000);
    deliver(MdnsFound{std::string(kServiceType), "peer-11111111._corvane._tcp.local."});
    EXPECT_TRUE(d.mdns_seen.contains(kPeer));
    rig.advance_ms(100'000);
    d.tick();
    EXPECT_EQ(d.peers.size(), 1u);  // heard 300 s ago, found 100 s ago
    // A removal is counted but leaves the peer in the table.
    deliver(MdnsRemoved{std::string(kServiceType), "peer-11111111._corvane._tcp.local."});
    EXPECT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.mdns_removed, 1u);
}

TEST_F(MdnsPump, EventsPerTickAreBounded) {
    // Five more than one pump may take; they must stay queued for the next pump and not be lost.
    for (std::size_t i = 0; i < kMaxMdnsEventsPerTick + 5; ++i) {
        rig.responder->events.push_back(MdnsOther{"x"});
    }
    d.pump_mdns();
    EXPECT_EQ(rig.responder->events.size(), 5u);
}

TEST_F(MdnsPump, XferAndPackPublication) {
    d.publish_xfer_pull(kPeer, 2, 300, "my report/plan.pdf");
    // Publishing the same hint again keeps the existing record.
    d.publish_xfer_pull(kPeer, 2, 300, "my report/plan.pdf");
    const auto count_xfer = [&] {
        return std::count_if(rig.responder->registered.begin(), rig.responder->registered.end(),
                             [](const auto& r) { return r.label.starts_with("xfer-"); });
    };
    EXPECT_EQ(count_xfer(), 1);
    EXPECT_EQ(d.xfer_pack, std::string(kPeer) + "|2|300|my_report_plan.pdf");
    // A changed count makes a new text, so the old record is withdrawn and a second one
    // registered.
    d.publish_xfer_pull(kPeer, 3, 300, "x");
    EXPECT_EQ(count_xfer(), 2);
    EXPECT_EQ(rig.responder->unregistered.size(), 1u);
    d.clear_xfer_pull();
    EXPECT_FALSE(d.xfer_pack);
    EXPECT_EQ(d.last_mdns_event, "mdns_xfer_cleared");

    d.publish_pairing_ack(kPeer, "482913");
    const auto& pack = rig.responder->registered.back();
    EXPECT_TRUE(pack.label.starts_with("ack-" + hex_prefix(d.local_id, 8) + "-"));
    // The code must not appear in the instance label, only in the TXT value.
    EXPECT_EQ(pack.label.find("4829"), std::string::npos);
    EXPECT_EQ(txt_value(pack.txt, "pack"), std::string(kPeer) + "|482913");
    // The same answer again (copies of a request are answered once a
    // second) keeps its record, which would otherwise go and be probed and
    // announced anew each time; another answer replaces it.
    const auto count_pack = [&] {
        return std::count_if(rig.responder->registered.begin(), rig.responder->registered.end(),
                             [](const auto& r) { return r.label.starts_with("ack-"); });
    };
    // Taken as a baseline, since the transfer steps above have already withdrawn records.
    const std::size_t gone = rig.responder->unregistered.size();
    for (int i = 0; i < 5; ++i) {
        d.publish_pairing_ack(kPeer, "482913");
    }
    EXPECT_EQ(count_pack(), 1);
    EXPECT_EQ(rig.responder->unregistered.size(), gone);
    d.publish_pairing_ack(kPeer, "123456");
    EXPECT_EQ(count_pack(), 2);
    EXPECT_EQ(rig.responder->unregistered.size(), gone + 1);
    EXPECT_EQ(txt_value(rig.responder->registered.back().txt, "pack"),
              std::string(kPeer) + "|123456");
}

}  // namespace
}  // namespace crvn::discovery
