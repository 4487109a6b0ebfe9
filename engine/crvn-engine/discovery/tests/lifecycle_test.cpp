/*
 * Runs one discovery engine through start, stop and tick on fake carriers, so that carrier
 * failures, joined addresses and elapsed time are set by the test and not by a real network. Where
 * start() is under test, the fakes are set up first, and the test then reads the engine's fields
 * or what the fake socket and responder recorded. The tick tests move the clock with advance_ms
 * and call tick() themselves, so an expiry shows only in the tick after the advance.
 */
#include <crvn/common/log.h>
#include <gtest/gtest.h>

#include "fake_carriers.h"

namespace crvn::discovery {
namespace {

using testing::fp_of;
using testing::lan;
using testing::Rig;

TEST(Start, CarrierFailures) {
    struct Case {
        bool udp_fails;
        bool mdns_fails;
        // Expected only in the row where both carriers fail: one working carrier is enough for
        // full service, and running is true even with none.
        bool limited;
    } cases[] = {
        {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
    for (const Case& c : cases) {
        // Sink and rig are new for each row, so a warning logged by an earlier row can't satisfy
        // or spoil this one.
        log::ScopedTestSink sink;
        Rig rig;
        rig.udp_fails = c.udp_fails;
        rig.mdns_fails = c.mdns_fails;
        rig.d().start();
        EXPECT_TRUE(rig.d().running);
        EXPECT_EQ(rig.d().limited, c.limited);
        EXPECT_EQ(rig.d().udp != nullptr, !c.udp_fails);
        EXPECT_EQ(rig.d().mdns.has_value(), !c.mdns_fails);
        EXPECT_EQ(sink.contains("mDNS start failed; trying UDP beacon"), c.mdns_fails);
        EXPECT_EQ(sink.contains("UDP beacon bind failed"), c.udp_fails);
    }
}

TEST(Start, RegistrationFailureFallsBackToUdp) {
    Rig rig;
    // Registration fails here, not the mDNS start, so the responder must be shut down again and
    // mdns left empty; UDP alone keeps the engine out of limited mode.
    rig.responder->fail_register = true;
    rig.d().start();
    EXPECT_FALSE(rig.d().mdns);
    EXPECT_TRUE(rig.responder->shut_down);
    EXPECT_FALSE(rig.d().limited);
}

TEST(Start, MulticastJoins) {
    Rig rig;
    rig.interfaces = {lan("192.168.1.5", "255.255.255.0")};
    rig.d().start();
    EXPECT_EQ(rig.socket->joined,
              (std::vector<Ipv4>{{0, 0, 0, 0}, {192, 168, 1, 5}, {192, 168, 1, 5}}));
    Rig bare;
    bare.d().start();  // no interface: the learned outbound address
    EXPECT_EQ(bare.socket->joined, (std::vector<Ipv4>{{0, 0, 0, 0}, {192, 168, 7, 7}}));
}

TEST(Start, RestartKeepsTableClearsPairingAndCounters) {
    Rig rig;
    auto& d = rig.d();
    d.start();
    d.upsert_peer({"a", "A", "10.0.0.1", fp_of("a"), "", 39551});
    // Raises the counter to 1, so that the zero after the restart proves a reset.
    d.send_pairing_offer("a", "123456", "10.0.0.1", 39551);
    ASSERT_EQ(d.pairing_offer_tx, 1u);
    d.pairing_requests.push_back(InboundPairingOffer{"a", "A", "1", "f", "10.0.0.1", d.now(), 1});
    // Port and name change while the engine runs; the second start must take 40000 into tcp_port
    // and keep the new name.
    d.bound_port = 40000;
    d.display_name = "New";
    d.stop();
    EXPECT_FALSE(d.running);
    EXPECT_FALSE(d.pairing_requests.empty());  // stop alone keeps it
    d.start();
    EXPECT_EQ(d.peers.size(), 1u);
    EXPECT_EQ(d.display_name, "New");
    EXPECT_TRUE(d.pairing_requests.empty());
    EXPECT_EQ(d.pairing_offer_tx, 0u);
    EXPECT_EQ(d.tcp_port, 40000);
}

TEST(Tick, PruneLimits) {
    Rig rig;
    auto& d = rig.d();
    d.upsert_peer({"first", "F", "10.0.0.1", fp_of("first"), "", 39551});
    d.ingest_gossip("second@10.0.0.2:39551");
    d.record_id_change("old", "first");
    ASSERT_EQ(d.peers.size(), 2u);
    // One millisecond short of the 45 s limit for a peer known only by gossip; the next advance
    // lands on it exactly, and the peer goes.
    rig.advance_ms(44'999);
    d.tick();
    EXPECT_EQ(d.peers.size(), 2u);
    rig.advance_ms(1);
    d.tick();
    ASSERT_EQ(d.peers.size(), 1u);
    EXPECT_FALSE(d.via.contains("second"));
    EXPECT_FALSE(d.second_hand.contains("second"));
    // 45 s + 75 s reaches the 120 s limit of the directly heard peer, which had outlived the
    // gossip one.
    rig.advance_ms(75'000);  // 120 s
    d.tick();
    EXPECT_TRUE(d.peers.empty());
    EXPECT_TRUE(d.id_aliases.empty());
}

TEST(Tick, NearRecordAtMostEveryThreeSecondsAndRetried) {
    Rig rig;
    auto& d = rig.d();
    d.start();
    d.upsert_peer({"a", "A", "10.0.0.1", fp_of("a"), "", 39551});
    const auto near_count = [&] {
        return std::count_if(rig.responder->registered.begin(), rig.responder->registered.end(),
                             [](const auto& r) { return r.label.starts_with("near-"); });
    };
    // Set after start(), so the main record is already registered and only the near record fails.
    rig.responder->fail_register = true;
    d.tick();
    EXPECT_EQ(near_count(), 0);
    rig.responder->fail_register = false;
    rig.advance_ms(1000);
    d.tick();
    EXPECT_EQ(near_count(), 1);  // the failed one is retried at once
    rig.advance_ms(1000);
    d.tick();
    EXPECT_EQ(near_count(), 1);
    // Now 3 s after the successful registration (at 1 s, now at 4 s). The new record replaces the
    // old one, hence the single unregistration.
    rig.advance_ms(2000);
    d.tick();
    EXPECT_EQ(near_count(), 2);
    EXPECT_EQ(rig.responder->unregistered.size(), 1u);
    const auto& near = rig.responder->registered.back();
    EXPECT_TRUE(txt_value(near.txt, "near")->starts_with("a@10.0.0.1:39551:"));
}

TEST(Tick, NearValueCutByWholeEntries) {
    Rig rig;
    auto& d = rig.d();
    d.start();
    int host = 1;
    for (const char* id : {"a", "b", "c"}) {
        d.upsert_peer(
            {id, std::string(70, 'n'), "10.0.0." + std::to_string(host++), fp_of(id), "", 39551});
    }
    d.tick();
    const auto& near = rig.responder->registered.back();
    const std::string value = *txt_value(near.txt, "near");
    // The 5 is the length of "near=", which shares the string's limit with the value.
    EXPECT_LE(value.size() + 5, kMaxTxtString);
    EXPECT_EQ(std::count(value.begin(), value.end(), ';') + 1, 2);  // three did not fit
    EXPECT_TRUE(value.ends_with(std::string(70, 'n')));
}

}  // namespace
}  // namespace crvn::discovery
