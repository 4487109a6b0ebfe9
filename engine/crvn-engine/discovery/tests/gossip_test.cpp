/*
 * Tests both directions of neighbour gossip: turning known peers into a text to send, and merging
 * a received text into the peer table. Each test that needs a Discovery builds its own Rig, never
 * starts it, and calls its methods directly. The tests also read and edit the peer table, the
 * last-seen times and the second-hand set, since together these decide which peers are passed on.
 * Time moves only through the Rig's fake clock.
 */
#include <crvn/discovery/gossip.h>
#include <gtest/gtest.h>

#include "fake_carriers.h"

namespace crvn::discovery {
namespace {

using testing::fp_of;
using testing::Rig;

DiscoveredPeer peer(std::string id, std::string host, std::uint16_t port = 39551,
                    std::string name = "Peer") {
    // id is copied rather than moved because fp_of(id) reads it later in the same list, and braced
    // initialisers are evaluated left to right.
    return {id, std::move(name), std::move(host), fp_of(id), "windows", port};
}

TEST(NeighbourEntry, Format) {
    DiscoveredPeer p{"id1", "Lab:PC", "192.168.1.20", fp_of("id1"), "windows", 39551};
    // The colon in the name is escaped because colons separate the fields.
    EXPECT_EQ(neighbour_entry(p), "id1@192.168.1.20:39551:windows:" + fp_of("id1") + ":Lab%3APC");
    p.os = "";
    // The stored suffix does not reach the text: the entry carries the fingerprint computed from
    // the id.
    p.fingerprint_suffix = "abc";
    p.name = "Lab PC";
    EXPECT_EQ(neighbour_entry(p), "id1@192.168.1.20:39551:unknown:" + fp_of("id1") + ":Lab PC");
    EXPECT_EQ(encode_neighbour_name(""), "peer");
    EXPECT_EQ(encode_neighbour_name(std::string(100, 'a')), std::string(72, 'a'));
    std::string chinese;
    // Each character is three UTF-8 bytes and each byte is written as a percent sign and two
    // digits, so one character costs 9.
    for (int i = 0; i < 30; ++i) {
        chinese += "\xe5\x8e\xa8";
    }
    // 8 characters are 72 encoded characters: the ninth is not started.
    EXPECT_EQ(encode_neighbour_name(chinese).size(), 72u);
    EXPECT_EQ(decode_neighbour_name("Lab%3APC"), "Lab:PC");
    // A percent sign without two hex digits after it is kept as it stands.
    EXPECT_EQ(decode_neighbour_name("50%"), "50%");
    EXPECT_EQ(decode_neighbour_name("%zz"), "%zz");
}

TEST(NeighbourText, ThreeFreshFirstHandInOrder) {
    Rig rig;
    auto& d = rig.d();
    for (int i = 1; i <= 5; ++i) {
        d.upsert_peer(peer("p" + std::to_string(i), "10.0.0." + std::to_string(i)));
    }
    std::vector<DiscoveredPeer> fresh;
    for (const auto& p : d.peers) {
        // The clock has not moved since the upserts, so all five pass and the limit of three comes
        // from neighbour_text.
        if (d.fresh_first_hand(p, d.now())) {
            fresh.push_back(p);
        }
    }
    const auto text = d.neighbour_text(fresh);
    ASSERT_TRUE(text);
    EXPECT_EQ(std::count(text->begin(), text->end(), ';'), 2);
    EXPECT_TRUE(text->starts_with("p1@10.0.0.1:"));
    EXPECT_FALSE(d.neighbour_text({}));

    // Unusable peers are skipped, not counted.
    const auto skipped = d.neighbour_text({peer("a", "169.254.1.1"), peer("b", "10.0.0.2", 0),
                                           peer("", "10.0.0.3"), peer("c", "10.0.0.4")});
    // The first three are refused for a link-local host, port 0 and an empty id. Had they used up
    // the three places, c would be missing.
    ASSERT_TRUE(skipped);
    EXPECT_TRUE(skipped->starts_with("c@"));

    // An entry that would reach 480 characters ends the list.
    const std::string long_name(70, 'x');
    // The id and name alone take 490 characters. Peer e would fit after c, so the missing
    // separator shows that the list stops here instead of skipping the long entry.
    auto big = peer(std::string(420, 'i'), "10.0.0.9", 39551, long_name);
    const auto cut = d.neighbour_text({peer("c", "10.0.0.4"), big, peer("e", "10.0.0.5")});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->find(';'), std::string::npos);
}

TEST(FreshFirstHand, ThirtySecondsAndSecondHand) {
    Rig rig;
    auto& d = rig.d();
    d.upsert_peer(peer("p1", "10.0.0.1"));
    const auto p = d.peers.front();
    // The limit is exclusive: a peer heard 29,999 ms ago is fresh, one heard 30,000 ms ago is not.
    rig.advance_ms(29'999);
    EXPECT_TRUE(d.fresh_first_hand(p, d.now()));
    rig.advance_ms(1);
    EXPECT_FALSE(d.fresh_first_hand(p, d.now()));
    d.last_seen["p1"] = d.now() + std::chrono::seconds(5);  // in the future: counts as now
    EXPECT_TRUE(d.fresh_first_hand(p, d.now()));
    // A second-hand mark outweighs a recent last-seen time.
    d.second_hand.insert("p1");
    EXPECT_FALSE(d.fresh_first_hand(p, d.now()));
    EXPECT_FALSE(d.fresh_first_hand(peer("nobody", "10.0.0.2"), d.now()));
}

TEST(IngestGossip, AddsSecondHandPeers) {
    Rig rig;
    auto& d = rig.d();
    // With only id, host and port given, the name falls back to the id, the os stays empty and the
    // fingerprint is computed from the id.
    EXPECT_EQ(d.ingest_gossip("a@10.0.0.7:39551"), 1u);
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].name, "a");
    EXPECT_EQ(d.peers[0].os, "");
    EXPECT_EQ(d.peers[0].fingerprint_suffix, fp_of("a"));
    EXPECT_TRUE(d.second_hand.contains("a"));
    EXPECT_EQ(d.via_of("a"), "gossip");

    // Empty segments and surrounding spaces are passed over without being counted.
    EXPECT_EQ(d.ingest_gossip(" ;; b@10.0.0.8:39551:linux:" + fp_of("b") + ":Lab%3APC ; "), 1u);
    EXPECT_EQ(d.peers[1].name, "Lab:PC");
}

TEST(IngestGossip, RefusesBadEntries) {
    Rig rig;
    auto& d = rig.d();
    const std::string own = d.local_id;
    const std::string cases[] = {
        own + "@10.0.0.7:39551",                     // this device
        "@10.0.0.7:39551",                           // no id
        "a@224.0.0.251:39551",                       // multicast host
        "a@10.0.0.7:70000",                          // port out of range
        "a@10.0.0.7:0",                              // port 0
        "a@10.0.0.7:39551:linux:" + fp_of("other"),  // fingerprint of another id
        "a@10.0.0.7:39551:linux:0000",               // unknown fingerprint is no match
        "no-at-sign",
    };
    for (const std::string& c : cases) {
        EXPECT_EQ(d.ingest_gossip(c), 0u) << c;
    }
    // The cases share one table, so an entry added by any of them would still show here.
    EXPECT_TRUE(d.peers.empty());
}

TEST(IngestGossip, KnownPeerUpdatesOnlyHostNameOsAndFingerprint) {
    Rig rig;
    auto& d = rig.d();
    d.upsert_peer({"a", "192.168.1.5", "192.168.1.5", fp_of("a"), "", 39551});
    // The result counts an updated peer as well as a new one. The port 1234 is ignored, and a peer
    // already known first-hand does not become second-hand.
    EXPECT_EQ(d.ingest_gossip("a@10.0.0.7:1234:linux:" + fp_of("a") + ":Kitchen PC"), 1u);
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].host, "10.0.0.7");
    EXPECT_EQ(d.peers[0].name, "Kitchen PC");
    EXPECT_EQ(d.peers[0].os, "linux");
    EXPECT_EQ(d.peers[0].port, 39551);
    EXPECT_FALSE(d.second_hand.contains("a"));
}

}  // namespace
}  // namespace crvn::discovery
