/*
 * Exercises the peer table of a Discovery: which sightings are let in, when two of them become one
 * entry, and what survives the merge. Sightings, manual entries and rekeying all work on the same
 * peers list, and the tests follow the aliases, last-seen times and via tags that go with it.
 * Entries are matched by id, through aliases as well, or by address when a new id turns up at a
 * known one.
 */
#include <gtest/gtest.h>

#include "fake_carriers.h"

namespace crvn::discovery {
namespace {

using testing::fp_of;
using testing::Rig;

// The fingerprint is derived from the id, so the two agree by default; tests that need a mismatch
// overwrite it afterwards.
DiscoveredPeer sighting(std::string id, std::string host, std::uint16_t port = 39551,
                        std::string os = "") {
    return {id, "Name " + id, std::move(host), fp_of(id), std::move(os), port};
}

TEST(Discovery, FreshRecord) {
    Rig a;
    Rig b;
    EXPECT_NE(a.d().local_id, b.d().local_id);
    EXPECT_EQ(a.d().local_id.size(), 36u);
    // In the 36-character UUID form, index 14 holds the version digit, and 4 marks a random UUID.
    EXPECT_EQ(a.d().local_id[14], '4');
    EXPECT_FALSE(a.d().running);
    EXPECT_TRUE(a.d().limited);
    EXPECT_EQ(a.d().tcp_port, 39551);
    EXPECT_EQ(a.d().os, "windows");
    EXPECT_EQ(a.d().last_mdns_event, "");
    // The counter stops at its maximum; wrapping to 0 would make a long-running count look fresh.
    Counter c = UINT32_MAX;
    bump(c);
    EXPECT_EQ(c, UINT32_MAX);
}

TEST(UpsertPeer, RefusesSelfAndInvalidIdentity) {
    Rig rig;
    auto& d = rig.d();
    d.upsert_peer(sighting(d.local_id, "10.0.0.1"));
    auto under_other_id = sighting("other", "10.0.0.1");
    // The device's own fingerprint is refused even under a foreign id, so checking the id alone
    // wouldn't be enough.
    under_other_id.fingerprint_suffix = fp_of(d.local_id);
    d.upsert_peer(under_other_id);
    // Four characters are enough, as abcd shows below, but 0000 is refused despite its length.
    for (const char* fp : {"0000", "abc", ""}) {
        auto s = sighting("x", "10.0.0.2");
        s.fingerprint_suffix = fp;
        d.upsert_peer(s);
    }
    d.upsert_peer({"", "n", "10.0.0.3", "abcd", "", 1});
    EXPECT_TRUE(d.peers.empty());
    auto four = sighting("y", "10.0.0.4");
    four.fingerprint_suffix = "abcd";
    d.upsert_peer(four);
    EXPECT_EQ(d.peers.size(), 1u);
}

TEST(UpsertPeer, FreshIdFromSameAddressAdoptsEntryAndAlias) {
    Rig rig;
    auto& d = rig.d();
    // This entry takes index 0, so that finding B at index 1 shows it replaced A in place and
    // wasn't merely the only entry.
    d.upsert_peer(sighting("first", "10.0.0.9"));
    d.upsert_peer(sighting("A", "192.168.1.5"));
    d.set_via("A", "beacon");
    d.upsert_peer(sighting("B", "192.168.1.5"));
    ASSERT_EQ(d.peers.size(), 2u);
    EXPECT_EQ(d.peers[1].id, "B");  // same position
    EXPECT_EQ(d.id_aliases.at("A"), "B");
    EXPECT_EQ(d.via_of("B"), "beacon");
    EXPECT_FALSE(d.last_seen.contains("A"));

    // A later sighting under A is merged by id into B.
    auto again = sighting("A", "192.168.1.5");
    again.fingerprint_suffix = fp_of("B");
    d.upsert_peer(again);
    ASSERT_EQ(d.peers.size(), 2u);
    EXPECT_EQ(d.peers[1].id, "B");

    // Chains stay one step long.
    d.record_id_change("B", "C");
    // A pointed at B until now. Recording B to C also moves A to C, so one lookup resolves any old
    // id.
    EXPECT_EQ(d.id_aliases.at("A"), "C");
    EXPECT_EQ(d.id_aliases.at("B"), "C");
}

TEST(UpsertPeer, MergeKeepsLanHostAndOs) {
    Rig rig;
    auto& d = rig.d();
    d.upsert_peer(sighting("A", "10.0.0.7", 39551, "Windows "));
    EXPECT_EQ(d.peers[0].os, "windows");
    // A link-local IPv6 host doesn't displace the known LAN address, and an empty os doesn't erase
    // the stored one, while the newer name is taken.
    auto v6 = sighting("A", "fe80::1", 39551, "");
    v6.name = "New";
    d.upsert_peer(v6);
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].host, "10.0.0.7");
    EXPECT_EQ(d.peers[0].os, "windows");
    EXPECT_EQ(d.peers[0].name, "New");
}

TEST(ManualPeer, SameEntryBeforeAndAfterMerge) {
    Rig rig;
    auto& d = rig.d();
    const auto first = d.add_manual_peer("192.168.1.20", 39551);
    // Until the device's real id is known, host and port joined by a colon serve as the id, and
    // the fingerprint is derived from that string.
    EXPECT_EQ(first.id, "192.168.1.20:39551");
    EXPECT_EQ(first.fingerprint_suffix, fp_of("192.168.1.20:39551"));
    EXPECT_EQ(d.via_of(first.id), "manual");
    EXPECT_EQ(d.add_manual_peer("192.168.1.20", 39551), first);
    // The real id arrives from the same address and takes over the manual entry, so adding that
    // address again returns the real peer.
    d.upsert_peer(sighting("real", "192.168.1.20"));
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.add_manual_peer("192.168.1.20", 39551).id, "real");
    d.set_via("real", "mdns");
    EXPECT_EQ(d.via_of("real"), "manual");  // copied from the manual id; first tag wins
}

TEST(RekeyPeer, MovesOrFoldsEntries) {
    Rig rig;
    auto& d = rig.d();
    d.add_manual_peer("192.168.1.20", 39551);
    d.rekey_peer("192.168.1.20:39551", "dev", "  Desk  ", "abcd1234");
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].id, "dev");
    EXPECT_EQ(d.peers[0].name, "Desk");
    EXPECT_EQ(d.peers[0].fingerprint_suffix, "abcd1234");
    EXPECT_TRUE(d.last_seen.contains("dev"));

    d.add_manual_peer("192.168.1.30", 4000);
    // The id dev already exists, so the two entries fold into one: it takes the newer host and
    // port but keeps its name, and the name passed in is dropped.
    d.rekey_peer("192.168.1.30:4000", "dev", "ignored", "ignored");
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.peers[0].host, "192.168.1.30");
    EXPECT_EQ(d.peers[0].port, 4000);
    EXPECT_EQ(d.peers[0].name, "Desk");
}

TEST(NoteDiscoveredPeer, Filters) {
    Rig rig;
    auto& d = rig.d();
    d.note_discovered_peer(sighting("a", "fe80::1"));
    d.note_discovered_peer(sighting("b", "10.0.0.2", 0));
    d.note_discovered_peer(sighting(d.local_id, "10.0.0.3"));
    EXPECT_TRUE(d.peers.empty());
    // A global IPv6 address passes, so it is the link-local scope that stopped the first sighting,
    // not the address family.
    d.note_discovered_peer(sighting("c", "2001:db8::5"));
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.via_of("c"), "mdns");
}

TEST(NotePairingPeer, Filters) {
    Rig rig;
    auto& d = rig.d();
    auto zero = sighting("a", "10.0.0.1");
    // The ids are replaced by nothing else here: each of these two sightings differs from an
    // acceptable one only in its fingerprint.
    zero.fingerprint_suffix = "0000";
    auto three = sighting("b", "10.0.0.2");
    three.fingerprint_suffix = "abc";
    d.note_pairing_peer(zero);
    d.note_pairing_peer(three);
    d.note_pairing_peer(sighting(d.local_id, "10.0.0.3"));
    EXPECT_TRUE(d.peers.empty());
    d.note_pairing_peer(sighting("c", "10.0.0.4"));
    EXPECT_EQ(d.via_of("c"), "pairing");
}

}  // namespace
}  // namespace crvn::discovery
