// A third host on the LAN that only sends datagrams and DNS-SD records: what
// its hints may change in the peer table and the pending pairing, and how far
// a flood of them grows the table and what this device sends.
#include <crvn/discovery/datagram.h>
#include <crvn/pairing/pairing_machine.h>
#include <gtest/gtest.h>

#include <set>

#include "fake_carriers.h"

namespace crvn::discovery {
namespace {

using testing::fp_of;
using testing::lan;
using testing::Rig;

const std::string kCarol = "11111111-2222-4333-8444-555555555555";  // a device
const std::string kBob = "22222222-2222-4333-8444-555555555555";    // trusted
const std::string kDave = "33333333-2222-4333-8444-555555555555";   // trusted, away
const std::string kX = "99999999-2222-4333-8444-555555555555";      // the attacker
const std::string kCarolHost = "192.168.1.40";
const std::string kBobHost = "192.168.1.41";
const std::string kXHost = "192.168.1.66";

std::string beacon(const std::string& id, const std::string& name,
                   const std::string& port = "39551", const std::string& origin = "") {
    std::string text = "CRVNB1|" + id + "|" + name + "|" + port + "|" + fp_of(id) + "|linux";
    return origin.empty() ? text : text + "|R|" + origin;
}

struct HostileLan : ::testing::Test {
    Rig rig;
    Discovery& d = rig.d();
    std::set<std::string> trusted{kBob, kDave};
    void SetUp() override {
        rig.interfaces = {lan("192.168.1.5", "255.255.255.0")};
        d.set_trust_check(
            [this](std::string_view id) { return trusted.contains(std::string(id)); });
        d.start();
        d.upsert_peer({kCarol, "Carol", kCarolHost, fp_of(kCarol), "linux", 39551});
        d.upsert_peer({kBob, "Bob", kBobHost, fp_of(kBob), "linux", 39551});
    }
    const DiscoveredPeer* entry(const std::string& id) const {
        for (const auto& p : d.peers) {
            if (p.id == id) {
                return &p;
            }
        }
        return nullptr;
    }
    void resolved(const std::string& id, const std::string& host, TxtProperties extra = {}) {
        TxtProperties txt{{"id", id}, {"fp", fp_of(id)}, {"name", "Bob"}, {"os", "linux"}};
        txt.insert(txt.end(), extra.begin(), extra.end());
        rig.responder->events.push_back(
            MdnsResolved{"x-" + id + "._corvane._tcp.local", 39551, {host}, std::move(txt)});
    }
};

TEST_F(HostileLan, AForwardedBeaconNeverMovesAnEntryToTheForwardersId) {
    d.send_pairing_offer(kCarol, "482913", kCarolHost, 39551);
    rig.socket->sent.clear();
    rig.arrive(beacon(kX, "Carol", "39551", kCarolHost), kXHost);
    d.pump_udp();
    ASSERT_NE(entry(kCarol), nullptr);
    EXPECT_EQ(entry(kCarol)->host, kCarolHost);
    EXPECT_FALSE(d.id_aliases.contains(kCarol));
    // Answers go to the engine's pairing machine as they came, each with the
    // address it claims: X's own source, never the forwarded origin's.
    rig.arrive("CRVNPA|" + kX + "|" + d.local_id + "|482913", kXHost);
    rig.arrive("CRVNPA|" + kCarol + "|" + d.local_id + "|482913", kCarolHost);
    d.pump_udp();
    const auto events = d.take_pairing_events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source, kXHost);
    EXPECT_EQ(events[1].source, kCarolHost);
    EXPECT_EQ(rig.pairing_texts_sent(), 0u) << "the carrier answers nothing itself";
}

TEST_F(HostileLan, NoHintMovesATrustedDeviceToAnotherIdOrAddress) {
    // Under another id at Bob's address: forwarded beacon, DNS-SD record with
    // a pull hint, neighbour list, and a first-hand beacon from Bob's own
    // address (a spoofed source).
    rig.arrive(beacon(kX, "Bob", "39551", kBobHost), kXHost);
    rig.arrive(beacon(kX, "Bob"), kBobHost);
    rig.arrive("CRVNN1|" + kX + "|" + kX + "@" + kBobHost + ":39551:linux:" + fp_of(kX) + ":Bob",
               kXHost);
    resolved(kX, kBobHost, {{"xfer", d.local_id + "|1|10|f"}});
    resolved(kX, kBobHost, {{"near", kX + "@" + kBobHost + ":39551:linux:" + fp_of(kX) + ":Bob"}});
    d.tick();
    ASSERT_NE(entry(kBob), nullptr);
    EXPECT_EQ(entry(kBob)->host, kBobHost);
    EXPECT_FALSE(d.id_aliases.contains(kBob));
    // Nor does X get an entry of its own at Bob's address, which would
    // answer for Bob wherever an address is looked up.
    EXPECT_EQ(entry(kX), nullptr);
    // Bob's own beacons stay his.
    rig.arrive(beacon(kBob, "Bob"), kBobHost);
    d.pump_udp();
    EXPECT_EQ(entry(kBob)->host, kBobHost);
    EXPECT_EQ(entry(kBob)->name, "Bob");
    // An offer, a neighbour entry or a forwarded origin in Bob's name never
    // names an address this device would then probe: only the sender of a
    // beacon is asked to prove it is Bob.
    d.take_address_hints();
    rig.arrive("CRVNP1|" + kBob + "|Bob|" + d.local_id + "|123456|" + fp_of(kBob) + "|4444",
               kXHost);
    rig.arrive("CRVNN1|" + kX + "|" + kBob + "@192.168.1.99:4444:linux:" + fp_of(kBob) + ":Bob",
               kXHost);
    rig.arrive(beacon(kBob, "Bob", "4444", "192.168.1.99"), kXHost);
    d.pump_udp();
    EXPECT_TRUE(d.address_hints.empty());
    EXPECT_EQ(entry(kBob)->host, kBobHost);
}

TEST_F(HostileLan, AnAbsentTrustedDeviceIsNeverPlacedAtAnotherTrustedDevicesAddress) {
    // Dave is away: his id named at Bob's address by a forwarded beacon, a
    // neighbour list, a DNS-SD record, and a beacon from Bob's address with
    // Bob's port (a spoofed source).
    rig.arrive(beacon(kDave, "Dave", "39551", kBobHost), kXHost);
    rig.arrive(
        "CRVNN1|" + kX + "|" + kDave + "@" + kBobHost + ":39551:linux:" + fp_of(kDave) + ":Dave",
        kXHost);
    resolved(kDave, kBobHost);
    rig.arrive(beacon(kDave, "Dave"), kBobHost);
    d.tick();
    EXPECT_EQ(entry(kDave), nullptr);
    ASSERT_NE(entry(kBob), nullptr);
    EXPECT_EQ(entry(kBob)->host, kBobHost);
    // Dave's own beacon from his own address places him.
    rig.arrive(beacon(kDave, "Dave"), "192.168.1.42");
    d.pump_udp();
    ASSERT_NE(entry(kDave), nullptr);
    EXPECT_EQ(entry(kDave)->host, "192.168.1.42");
}

TEST_F(HostileLan, ATrustedIdSpoofedElsewhereForAMinuteKeepsItsAddress) {
    // 20 a second for 60 s, by beacon, pairing offer and neighbour entry,
    // while Bob beacons once a second from home.
    for (int ms = 0; ms < 60'000; ms += 50) {
        switch ((ms / 50) % 3) {
            case 0:
                rig.arrive(beacon(kBob, "Bob", "4444"), kXHost);
                break;
            case 1:
                rig.arrive(
                    "CRVNP1|" + kBob + "|Bob|" + d.local_id + "|123456|" + fp_of(kBob) + "|4444",
                    kXHost);
                break;
            default:
                rig.arrive("CRVNN1|" + kX + "|" + kBob + "@" + kXHost +
                               ":4444:linux:" + fp_of(kBob) + ":Bob",
                           kXHost);
        }
        if (ms % 1000 == 0) {
            rig.arrive(beacon(kBob, "Bob"), kBobHost);
        }
        d.tick();
        rig.advance_ms(50);
        ASSERT_EQ(entry(kBob)->host, kBobHost) << "at " << ms << " ms";
        ASSERT_EQ(entry(kBob)->port, 39551);
    }
    // What is left is a bounded list of addresses to prove.
    EXPECT_LE(d.address_hints.size(), kMaxHintsPerPeer);
    const auto hints = d.take_address_hints();
    EXPECT_NE(std::find(hints.begin(), hints.end(), AddressHint{kBob, kXHost, 4444}), hints.end());
    // A probe answered there with Bob's key: only then does the entry move,
    // once his home address, where he was heard a second ago, no longer
    // answers.
    EXPECT_TRUE(d.confirm_address(kBob, "192.168.1.77", 39551));
    EXPECT_EQ(entry(kBob)->host, kBobHost);
    EXPECT_EQ(d.take_address_rechecks(), (std::vector<AddressHint>{{kBob, kBobHost, 39551}}));
    d.address_unproved(kBob, kBobHost, 39551);
    EXPECT_EQ(entry(kBob)->host, "192.168.1.77");
}

TEST_F(HostileLan, ReplaysWithNewPortsHoldOneHintAndLeaveTheDevicesRealMove) {
    // Bob moves to a new address; X replays his beacon 50 a second, each
    // copy claiming another port.
    const std::string moved = "192.168.1.77";
    for (int i = 0; i < 200; ++i) {
        rig.arrive(beacon(kBob, "Bob", std::to_string(40000 + i)), kXHost);
        if (i % 50 == 25) {
            rig.arrive(beacon(kBob, "Bob"), moved);
        }
        d.pump_udp();
        rig.advance_ms(20);
    }
    const auto hints = d.take_address_hints();
    std::size_t from_x = 0;
    for (const auto& h : hints) {
        from_x += h.host == kXHost ? 1 : 0;
    }
    EXPECT_EQ(from_x, 1u);
    EXPECT_NE(std::find(hints.begin(), hints.end(), AddressHint{kBob, moved, 39551}), hints.end());
    EXPECT_EQ(hints.back(), (AddressHint{kBob, kXHost, 40199})) << "the newest claim comes last";
}

// X replays Bob's beacon under its own address and passes TCP from its port
// on to Bob, so a probe of "Bob at X" is answered with Bob's own key. Before
// his entry moves, his address is probed again; what answers there decides.
struct RelayedAnswer {
    std::string name;
    std::string at_home;  // whose key answers at Bob's address ("" none)
    bool home_beacons;    // Bob's own beacons still come from there
    std::string ends_at;
    std::size_t moves;
};

void PrintTo(const RelayedAnswer& row, std::ostream* os) {
    *os << row.name;
}

struct RelayedProbe : HostileLan, ::testing::WithParamInterface<RelayedAnswer> {
    // The engine's probe of one address: a proof when the key of the id
    // probed answers there, none otherwise (silence, or another key).
    void probe(const AddressHint& at, const std::string& answering) {
        if (answering == at.id) {
            d.confirm_address(at.id, at.host, at.port);
        } else {
            d.address_unproved(at.id, at.host, at.port);
        }
    }
};

TEST_P(RelayedProbe, MovesTheEntryOnlyWhenTheDeviceNoLongerAnswersWhereItIsKnown) {
    const RelayedAnswer& row = GetParam();
    // Through the forwarder X answers as Bob; at home, as the row says.
    const auto answering = [&](const std::string& host) {
        return host == kXHost ? kBob : host == kBobHost ? row.at_home : std::string();
    };
    std::size_t moves = 0;
    std::string last = entry(kBob)->host;
    for (int s = 0; s < 60; ++s) {
        rig.arrive(beacon(kBob, "Bob"), kXHost);
        if (row.home_beacons) {
            rig.arrive(beacon(kBob, "Bob"), kBobHost);
        }
        d.tick();
        for (const auto& hint : d.take_address_hints()) {
            probe(hint, answering(hint.host));
        }
        for (const auto& recheck : d.take_address_rechecks()) {
            probe(recheck, answering(recheck.host));
        }
        ASSERT_NE(entry(kBob), nullptr);
        if (entry(kBob)->host != last) {
            ++moves;
            last = entry(kBob)->host;
        }
        rig.advance_ms(1000);
    }
    EXPECT_EQ(moves, row.moves);
    EXPECT_EQ(entry(kBob)->host, row.ends_at);
}

INSTANTIATE_TEST_SUITE_P(
    HostileLan, RelayedProbe,
    ::testing::Values(RelayedAnswer{"BobAnswersAtHome", kBob, true, kBobHost, 0},
                      RelayedAnswer{"HomeIsSilent", "", false, kXHost, 1},
                      RelayedAnswer{"AnotherDeviceAnswersAtHome", kCarol, false, kXHost, 1}),
    [](const auto& info) { return info.param.name; });

TEST_F(HostileLan, ANewIdInEveryBeaconFromOneHostKeepsAFewAliases) {
    std::string previous;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = "c" + std::to_string(1000000 + i) + "-2222-4333-8444-555555555555";
        rig.arrive(beacon(id, "Churn"), kXHost);
        if (i % 200 == 199) {
            d.tick();
            rig.advance_ms(1000);
        }
        previous = id;
    }
    d.tick();
    EXPECT_LE(d.id_aliases.size(), kMaxAliasesPerPeer);
    std::size_t at_x = 0;
    for (const auto& p : d.peers) {
        at_x += p.host == kXHost ? 1 : 0;
    }
    EXPECT_EQ(at_x, 1u);
    // The newest earlier ids still lead to the entry.
    const std::string before_last =
        "c" + std::to_string(1000000 + 1998) + "-2222-4333-8444-555555555555";
    ASSERT_TRUE(d.id_aliases.contains(before_last));
    EXPECT_EQ(d.id_aliases.at(before_last), previous);
}

TEST_F(HostileLan, AnAddressOnlyATextNamedIsSentNothing) {
    // 16 forwarded beacons and a neighbour list name a bystander; for a
    // minute this device sends it nothing, while the devices heard
    // first-hand still get their unicast beacons.
    const std::string bystander = "192.168.1.90";
    for (int i = 0; i < 16; ++i) {
        const std::string id = "b" + std::to_string(1000000 + i) + "-2222-4333-8444-555555555555";
        rig.arrive(beacon(id, "Named", std::to_string(40000 + i), bystander), kXHost);
    }
    const std::string gossiped = "a1000000-2222-4333-8444-555555555555";
    rig.arrive("CRVNN1|" + kX + "|" + gossiped + "@" + bystander +
                   ":39551:linux:" + fp_of(gossiped) + ":Named",
               kXHost);
    const std::size_t before = rig.socket->sent.size();
    for (int s = 0; s < 60; ++s) {
        rig.arrive(beacon(kBob, "Bob"), kBobHost);
        rig.arrive(beacon(kCarol, "Carol"), kCarolHost);
        d.tick();
        rig.advance_ms(1000);
    }
    std::size_t to_bystander = 0;
    for (std::size_t i = before; i < rig.socket->sent.size(); ++i) {
        to_bystander += rig.socket->sent[i].host == bystander ? 1 : 0;
    }
    EXPECT_EQ(to_bystander, 0u);
    EXPECT_FALSE(rig.sent_to(kBobHost, kDiscoveryPort).empty());
    EXPECT_FALSE(rig.sent_to(kCarolHost, kDiscoveryPort).empty());
}

TEST_F(HostileLan, AnInboundRequestIsNeverSwappedForAnother) {
    const auto offer = [&](const std::string& from, const std::string& sas) {
        return "CRVNP1|" + from + "|Peer|" + d.local_id + "|" + sas + "|" + fp_of(from) + "|39551";
    };
    rig.arrive(offer(kCarol, "111111"), kCarolHost);
    for (int i = 0; i < 70; ++i) {
        rig.arrive(offer(kX, std::to_string(300000 + i)), kXHost);
    }
    rig.arrive(offer(kCarol, "111111"), kCarolHost);  // her next copy
    d.pump_udp();
    pairing::PairingMachine machine(rig.clock);
    for (auto& request : d.take_pairing_requests()) {
        (void)machine.take_request(std::move(request));
    }
    ASSERT_TRUE(machine.first_request());
    EXPECT_EQ(machine.first_request()->from_id, kCarol);
    EXPECT_EQ(machine.first_request()->sas, "111111");
}

// X forges datagrams from other hosts' addresses: every second, beacons of
// an absent trusted device "from" Bob's host with a port of its own, and
// once, beacons of made-up devices "from" a bystander. Neither adds a
// datagram to what this device sends those hosts: Bob's host gets its one
// beacon round on the discovery port, the bystander nothing, nor a copy of
// a beacon forwarded to other hosts.
TEST_F(HostileLan, ForgedSourcesAddNothingToWhatTheirHostsAreSent) {
    const std::string bystander = "192.168.1.77";
    for (int i = 0; i < 16; ++i) {
        const std::string id = "b" + std::to_string(1000000 + i) + "-2222-4333-8444-555555555555";
        rig.arrive(beacon(id, "Made up", std::to_string(40100 + i)), bystander);
    }
    const auto own = [&](const std::string& host, std::uint16_t port) {
        std::size_t n = 0;
        for (const auto& s : rig.sent_to(host, port)) {
            n += s.starts_with("CRVNB1|" + d.local_id + "|") ? 1 : 0;
        }
        return n;
    };
    const auto forwarded = [&](const std::string& host, const std::string& id) {
        std::size_t n = 0;
        for (const auto& s : rig.sent_to(host, kDiscoveryPort)) {
            n += s.starts_with("CRVNB1|" + id + "|") && s.find("|R|") != std::string::npos ? 1 : 0;
        }
        return n;
    };
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        rig.arrive(beacon(kBob, "Bob"), kBobHost);
        rig.arrive(beacon(kDave, "Dave", "40001"), kBobHost);
        rig.arrive(beacon(kCarol, "Carol"), kCarolHost);
        d.pump_udp();
        if (round == 1) {
            rig.socket->sent.clear();
        }
        rig.advance_ms(1000);
    }
    ASSERT_NE(entry(kDave), nullptr);
    EXPECT_EQ(entry(kDave)->host, kBobHost);
    // Rounds 2 to 9, after the first two made Bob's and Carol's datagrams
    // steady.
    EXPECT_EQ(own(kBobHost, kDiscoveryPort), kRounds - 2);
    EXPECT_EQ(own(kBobHost, 40001), 0u);
    EXPECT_EQ(own(kCarolHost, kDiscoveryPort), kRounds - 2);
    EXPECT_EQ(forwarded(kCarolHost, kBob), kRounds - 2) << "Bob's beacon, once a round";
    for (const auto& s : rig.socket->sent) {
        EXPECT_NE(s.host, bystander) << s.port << " " << s.bytes;
    }
}

TEST_F(HostileLan, AFloodOfBeaconsIsBoundedInTheTableAndInWhatThisDeviceSends) {
    // 5,000 fake devices at 200 a second, from many addresses.
    std::size_t sent_before = rig.socket->sent.size();
    std::size_t most_in_a_second = 0;
    for (int i = 0; i < 5000; ++i) {
        const std::string id = "f" + std::to_string(100000 + i) + "-2222-4333-8444-555555555555";
        const std::string host =
            "192.168." + std::to_string(2 + i / 250) + "." + std::to_string(1 + i % 250);
        rig.arrive(beacon(id, "Fake " + std::to_string(i)), host);
        if (i % 20 == 19) {
            d.tick();
            rig.advance_ms(100);
        }
        if (i % 200 == 199) {
            most_in_a_second = std::max(most_in_a_second, rig.socket->sent.size() - sent_before);
            sent_before = rig.socket->sent.size();
        }
    }
    EXPECT_LE(d.peers.size(), kMaxPeers);
    EXPECT_NE(entry(kBob), nullptr) << "a trusted device is never evicted";
    // Beacon rounds to the trusted device and a few others, plus the
    // forwarding budget: well under what was injected.
    EXPECT_LT(most_in_a_second, 200u);
    // One address stands for a handful of devices at most.
    for (int i = 0; i < 40; ++i) {
        rig.arrive(beacon("e" + std::to_string(100000 + i) + "-2222-4333-8444-555555555555", "E",
                          std::to_string(40000 + i)),
                   kXHost);
    }
    d.pump_udp();
    std::size_t at_x = 0;
    for (const auto& p : d.peers) {
        at_x += p.host == kXHost ? 1 : 0;
    }
    EXPECT_LE(at_x, kMaxPeersPerHost);
}

}  // namespace
}  // namespace crvn::discovery
