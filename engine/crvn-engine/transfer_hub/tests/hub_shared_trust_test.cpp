/*
 * Drives one HubShared object through its in-memory state: trust tables, probe verdicts, nonces,
 * pairing slots, peer tables and the cancellation memory. Tests write through the hub's setters
 * and read back through its lookups, with a fake clock that is advanced by hand so that expiry can
 * be checked to the nanosecond. The peer and trust tables meet in probe_candidates, and the peer
 * address cache feeds dial_candidates. Table-driven tests either give each case its own id or
 * build a new hub, so that cases do not see one another's entries. The last groups check that a
 * broken registry reads as empty and that the cancellation table is bounded.
 */
#include <crvn/crypto/hex.h>
#include <crvn/crypto/keys.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "hub_test_support.h"

namespace crvn::transfer_hub {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Registry = HubSharedTestAccess::Registry;

// 64 hex digits decode to the 32 bytes that a binding or a public key needs. The two values differ
// so that a lookup returning the wrong column of a row is noticed.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// Builds a record that is live unless revoked_at is given. Binding and key are passed through
// unchecked, so a test can hand the hub malformed text and see which table drops it.
trust_store::TrustRecord row(std::string id, std::string binding, std::string pubkey,
                             std::optional<std::uint64_t> revoked_at = std::nullopt) {
    trust_store::TrustRecord r;
    r.id = std::move(id);
    // Reads r.id and not the parameter, which has already been moved from at this point.
    r.name = r.id;
    r.fingerprint_suffix = "abcd";
    r.sas_binding = std::move(binding);
    r.identity_pubkey = std::move(pubkey);
    r.revoked_at = revoked_at;
    return r;
}

// The clock is declared before the hub because members are built in that order and the hub is
// created with the clock. GoogleTest makes a new fixture for each test, so the tables filled by
// one test are not seen by the next.
class HubTrustTest : public ::testing::Test {
  protected:
    platform::FakeClock clock;
    HubSharedPtr hub = HubShared::create("/tmp/crvn-inbox", clock);
};

TEST_F(HubTrustTest, TrustTablesLeaveRevokedRowsOut) {
    // Each row after the first spoils one property: 63 and 65 digits sit on either side of the
    // valid 64, an empty key has no digits, and 'g' is not a hex digit. The last row is well
    // formed but revoked.
    const std::vector<trust_store::TrustRecord> records = {
        row("good", kHexA, kHexB),
        row("short-binding", std::string(63, 'a'), kHexB),
        row("long-binding", std::string(65, 'a'), kHexB),
        row("no-key", kHexA, ""),
        row("bad-key", kHexA, std::string(64, 'g')),
        row("revoked", kHexA, kHexB, 1'700'000'000),
    };
    // The three setters get the same rows and filter them separately. A malformed binding costs a
    // device its binding but not its trust or its key, and a malformed key leaves trust and
    // binding in place.
    hub->set_trusted_ids(records);
    hub->set_sas_bindings(records);
    hub->set_trusted_identity_keys(records);

    struct Case {
        const char* id;
        bool trusted;
        bool binding;
        bool key;
    };
    const Case cases[] = {
        {"good", true, true, true},
        {"short-binding", true, false, true},
        {"long-binding", true, false, true},
        {"no-key", true, true, false},
        {"bad-key", true, true, false},
        // A revoked device stops counting everywhere: no transfer, no probe.
        {"revoked", false, false, false},
        {"stranger", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(hub->is_trusted_id(c.id), c.trusted);
        // A missing binding is reported as an empty byte string, while a missing key is an empty
        // optional. An id that was never listed reads the same as a dropped one.
        EXPECT_EQ(hub->sas_binding(c.id).size(), c.binding ? 32u : 0u);
        EXPECT_EQ(hub->trusted_identity_key(c.id).has_value(), c.key);
    }
    // The loop above looks only at sizes and presence. These two lines compare the content, which
    // shows that binding and key were taken from the right fields.
    EXPECT_EQ(crypto::to_hex(hub->sas_binding("good")), kHexA);
    EXPECT_EQ(crypto::public_key_hex(*hub->trusted_identity_key("good")), kHexB);
}

TEST_F(HubTrustTest, IdentityKeyComesFromTheFirstLiveRowOfTheTrustList) {
    // The two-list form uses the first list to say which ids are live and the second to supply the
    // key. For "dev" the revoked 'b' row is passed over, the 'a' row is taken, and the later 'c'
    // row is not reached.
    const std::vector<trust_store::TrustRecord> records = {row("dev", "", kHexA)};
    const std::vector<trust_store::TrustRecord> list = {
        row("dev", "", kHexB, 5),  // revoked: skipped
        row("dev", "", kHexA),
        row("dev", "", std::string(64, 'c')),
    };
    hub->set_trusted_identity_keys(records, list);
    EXPECT_EQ(crypto::public_key_hex(*hub->trusted_identity_key("dev")), kHexA);

    // A live record whose list rows are all revoked gets no key.
    hub->set_trusted_identity_keys(records, std::vector{row("dev", "", kHexA, 9)});
    // The record itself carries kHexA, yet no key results, so the record's own key is not a
    // fallback when the trust list offers no live row.
    EXPECT_FALSE(hub->trusted_identity_key("dev"));
}

TEST_F(HubTrustTest, TablesAreReplacedWholesale) {
    hub->set_trusted_ids(std::vector{row("a", "", ""), row("b", "", "")});
    // Setting the ids is a replacement, not a merge: "a" disappears though nobody revoked it. A
    // caller must pass the full list every time.
    hub->set_trusted_ids(std::vector{row("c", "", "")});
    EXPECT_FALSE(hub->is_trusted_id("a"));
    EXPECT_TRUE(hub->is_trusted_id("c"));
}

TEST_F(HubTrustTest, VerdictCacheLastsFifteenSecondsInclusive) {
    hub->set_probe_verdict("peer", TrustVerdict::Trusted);
    EXPECT_EQ(hub->cached_probe_verdict("peer"), TrustVerdict::Trusted);
    // An age of exactly 15 s is still valid, and one nanosecond more turns the answer into
    // Unknown. The next verdict stored for the peer takes the expired one's place.
    clock.advance(15s);
    EXPECT_EQ(hub->cached_probe_verdict("peer"), TrustVerdict::Trusted);
    clock.advance(1ns);
    EXPECT_EQ(hub->cached_probe_verdict("peer"), TrustVerdict::Unknown);

    hub->set_probe_verdict("peer", TrustVerdict::Untrusted);
    EXPECT_EQ(hub->cached_probe_verdict("peer"), TrustVerdict::Untrusted);
    EXPECT_EQ(hub->cached_probe_verdict("other"), TrustVerdict::Unknown);
}

TEST_F(HubTrustTest, UnknownVerdictClearsTheMarkAndKeepsAnOlderEntry) {
    hub->set_probe_verdict("peer", TrustVerdict::Trusted);
    // The mark doubles as a lock: the first caller gets true and should probe, a second caller
    // gets false while that probe runs.
    EXPECT_TRUE(hub->mark_probe_in_flight("peer"));
    EXPECT_FALSE(hub->mark_probe_in_flight("peer"));
    clock.advance(10s);
    // Unknown means the probe gave no answer, so it removes the mark but neither overwrites nor
    // renews the stored Trusted. That entry is 10 s old here, and the later 5 s + 1 ns brings it
    // to 15 s + 1 ns, just past its lifetime.
    hub->set_probe_verdict("peer", TrustVerdict::Unknown);
    EXPECT_FALSE(hub->probe_in_flight("peer"));
    EXPECT_EQ(hub->cached_probe_verdict("peer"), TrustVerdict::Trusted);
    // The entry still expires from its own storage time.
    clock.advance(5s + 1ns);
    EXPECT_EQ(hub->cached_probe_verdict("peer"), TrustVerdict::Unknown);
}

// A device list shows an answer past its lifetime only while a new probe of
// that device runs: a peer that trusts us does not read as distrusting for
// as long as each probe takes, and one whose probe fails reads as unknown.
TEST_F(HubTrustTest, ADeviceListKeepsAnExpiredAnswerOnlyWhileItsProbeRuns) {
    hub->set_probe_verdict("peer", TrustVerdict::Trusted);
    clock.advance(15s + 1ns);
    // With no probe running, the shown verdict expires like the cached one. Setting the mark in
    // the next step is what brings the old answer back for display.
    EXPECT_EQ(hub->shown_probe_verdict("peer"), TrustVerdict::Unknown);
    ASSERT_TRUE(hub->mark_probe_in_flight("peer"));
    EXPECT_EQ(hub->shown_probe_verdict("peer"), TrustVerdict::Trusted);
    // What a send decides on still expires.
    EXPECT_EQ(hub->cached_probe_verdict("peer"), TrustVerdict::Unknown);
    EXPECT_EQ(hub->shown_probe_verdict("other"), TrustVerdict::Unknown);

    // The probe fails: nothing is known any more.
    hub->set_probe_verdict("peer", TrustVerdict::Unknown);
    EXPECT_EQ(hub->shown_probe_verdict("peer"), TrustVerdict::Unknown);

    // The next one answers that the peer no longer trusts us.
    ASSERT_TRUE(hub->mark_probe_in_flight("peer"));
    // A definite answer replaces the stored verdict and starts a new lifetime, so Untrusted is
    // shown at once.
    hub->set_probe_verdict("peer", TrustVerdict::Untrusted);
    EXPECT_EQ(hub->shown_probe_verdict("peer"), TrustVerdict::Untrusted);
}

// A device list four times a second for a minute, each call asking for a
// probe before it reads the answer, as the engine's does: a device that
// answered once that it trusts us, then went away (or revoked us and went
// away), stops being shown as trusting us within one probe's time of the
// answer's lifetime, however its probes end; one that keeps answering is
// shown as trusting us in every sample.
TEST_F(HubTrustTest, AShownAnswerEndsWithItsLifetimeWhenNoProbeRenewsIt) {
    struct Case {
        const char* name;
        // How long each probe runs; none: it never ends.
        std::optional<std::chrono::milliseconds> probe_takes;
        TrustVerdict probe_ends_with;
        // Samples, out of 240, shown as trusting us: the answer's 15 s
        // are the first 60.
        int trusted;
    };
    // Samples are 250 ms apart, so the 60th falls at 15.00 s and the answer is still valid. The
    // 61st, at 15.25 s, finds it expired and starts a probe. A refusal is seen at 15.50 s, giving
    // 61. A 3 s probe ends at 18.25 s, which adds 12 samples and gives 72. The stuck probe adds 36
    // samples, or 9 s, and gives 96.
    const Case cases[] = {
        // Refused at once: shown only until the first renewal fails.
        {"gone, refused", 0ms, TrustVerdict::Unknown, 61},
        // Each probe waits out its connect time-out.
        {"gone, silent", 3s, TrustVerdict::Unknown, 72},
        // A probe that never ends is bounded by a probe's own time-out.
        {"probe stuck", std::nullopt, TrustVerdict::Unknown, 96},
        // Still there and still trusting us, however long each probe takes.
        {"answers slowly", 8s, TrustVerdict::Trusted, 240},
        {"answers", 10ms, TrustVerdict::Trusted, 240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hub and the clock carry on from case to case, so each case needs its own id to start
        // without an earlier verdict or mark.
        const std::string id = std::string("peer-") + c.name;
        hub->set_probe_verdict(id, TrustVerdict::Trusted);
        std::optional<std::chrono::steady_clock::time_point> probe_since;
        int trusted = 0;
        for (int sample = 0; sample < 240; ++sample) {
            clock.advance(250ms);
            const auto now = clock.now_steady();
            // A probe's end is handled before anything is read, so its result counts in the same
            // sample. With 0 ms the probe still ends one sample after it began, because this check
            // runs ahead of the mark below.
            if (probe_since && c.probe_takes && now - *probe_since >= *c.probe_takes) {
                hub->set_probe_verdict(id, c.probe_ends_with);
                probe_since.reset();
            }
            // The mark is asked for only once the cached answer has expired, and the start time is
            // noted only when the hub grants it. After a failed probe a new one starts in the same
            // sample, yet the old answer must not reappear, or "gone, refused" would count past
            // 61.
            if (hub->cached_probe_verdict(id) == TrustVerdict::Unknown &&
                hub->mark_probe_in_flight(id)) {
                probe_since = now;
            }
            // Read after the mark is set, since an expired answer is shown only while a probe
            // runs. Reading it first would lose the sample in which the renewal starts.
            if (hub->shown_probe_verdict(id) == TrustVerdict::Trusted) {
                ++trusted;
            }
        }
        EXPECT_EQ(trusted, c.trusted);
        // Ends a probe that the last sample left open, as the stuck case does.
        if (probe_since) {
            hub->set_probe_verdict(id, TrustVerdict::Unknown);
        }
    }

    // An answer that came meanwhile by another road (an inbound session's own
    // probe) is newer than the renewal that then fails: it is shown as any
    // answer is, its renewal included.
    hub->set_probe_verdict("raced", TrustVerdict::Trusted);
    // 16 s is past the 15 s lifetime, so a renewal is due. Trusted is then stored before the
    // renewal reports Unknown, and that late failure must not count against the newer answer.
    // Another 16 s later the answer has expired again and is shown while its own renewal runs.
    clock.advance(16s);
    ASSERT_TRUE(hub->mark_probe_in_flight("raced"));
    hub->set_probe_verdict("raced", TrustVerdict::Trusted);
    hub->set_probe_verdict("raced", TrustVerdict::Unknown);
    clock.advance(16s);
    ASSERT_TRUE(hub->mark_probe_in_flight("raced"));
    EXPECT_EQ(hub->shown_probe_verdict("raced"), TrustVerdict::Trusted);
}

TEST_F(HubTrustTest, ProbeNonceIsTakenOnce) {
    const ProbeNonce first{1, 2, 3};
    const ProbeNonce second{9, 9, 9};
    hub->record_authenticated_probe("prober", first);
    // authenticated_probe only looks, so the nonce is still there afterwards. A second record for
    // the same id replaces the first, and take removes what it returns.
    EXPECT_EQ(hub->authenticated_probe("prober"), first);
    hub->record_authenticated_probe("prober", second);
    EXPECT_EQ(hub->take_authenticated_probe("prober"), second);
    // A nonce authenticates one handshake only.
    EXPECT_FALSE(hub->take_authenticated_probe("prober"));
    EXPECT_FALSE(hub->authenticated_probe("prober"));
}

TEST_F(HubTrustTest, HandshakeProbeHoldsNestAndRelease) {
    {
        HandshakeProbeHold outer(hub, "peer");
        EXPECT_TRUE(hub->handshake_probe_held("peer"));
        {
            HandshakeProbeHold inner(hub, "peer");
            // Both inner and moved are destroyed at the closing brace, but they stand for one
            // hold. If the moved-from object released too, the outer hold would be lost and the
            // next check would fail.
            HandshakeProbeHold moved = std::move(inner);
        }
        EXPECT_TRUE(hub->handshake_probe_held("peer"));
        EXPECT_FALSE(hub->handshake_probe_held("other"));
    }
    EXPECT_FALSE(hub->handshake_probe_held("peer"));
}

TEST_F(HubTrustTest, ObservedIdentitiesAreDrained) {
    crypto::Key32 key{};
    key[0] = 7;
    hub->record_observed_identity("a", key);
    hub->record_observed_identity("b", key);
    // Draining hands over the whole table and empties it in one call, so an observed identity is
    // delivered once.
    const auto drained = hub->drain_observed_ids();
    EXPECT_EQ(drained.size(), 2u);
    EXPECT_EQ(drained.at("a"), key);
    EXPECT_TRUE(hub->drain_observed_ids().empty());
}

TEST_F(HubTrustTest, LocalIdentityIsACopy) {
    EXPECT_FALSE(hub->local_identity());
    const auto key = crypto::generate_identity_key();
    hub->set_local_identity(key);
    const auto copy = hub->local_identity();
    ASSERT_TRUE(copy);
    // The key pair is compared through its public half. Before one is set, local_identity gives an
    // empty optional.
    EXPECT_EQ(copy->public_key(), key.public_key());
    hub->set_local_device_id("me");
    EXPECT_EQ(hub->local_device_id(), "me");
}

TEST(CanonicalIpText, Table) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"192.168.1.5", "192.168.1.5"},
        {"fe80::1%12", "fe80::1"},
        {"fe80::1%eth0", "fe80::1"},
        {"::ffff:192.168.1.5", "192.168.1.5"},
        {"::FFFF:C0A8:0105", "192.168.1.5"},
        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},
        {"2001:0:0:1:0:0:0:0", "2001:0:0:1::"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
        {"::1", "::1"},
        {"::", "::"},
        {"::1.2.3.4", "::102:304"},
        {"host.local", std::nullopt},
        {"", std::nullopt},
        {"192.168.1.5:80", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical_ip_text(c.in), c.out) << c.in;
    }
}

// A port of 0 stands for a peer whose port is not known; the lookup then uses the default transfer
// port.
discovery::DiscoveredPeer peer(std::string id, std::string host, std::uint16_t port) {
    discovery::DiscoveredPeer p;
    p.id = std::move(id);
    p.host = std::move(host);
    p.port = port;
    return p;
}

TEST_F(HubTrustTest, PeerTablesKeepAddressHostsOnly) {
    hub->set_peer_map(std::vector{
        peer("a", "::ffff:10.0.0.5", 40000),
        peer("b", "laptop.local", 40001),
        peer("c", "", 40002),
        peer("d", "10.0.0.5", 0),  // a later peer at the same address wins the map
        peer("e", "fe80::1%3", 40004),
    });
    hub->set_peer_endpoints(std::vector{
        peer("a", "::ffff:10.0.0.5", 40000),
        peer("b", "laptop.local", 40001),
        peer("d", "10.0.0.5", 0),
        peer("e", "fe80::1%3", 40004),
    });
    // "a" and "d" fall under one key because the mapped form is reduced to 10.0.0.5. "d" was
    // listed later and wins, and its port 0 becomes the default. The host name and the empty host
    // are not addresses and match nothing.
    EXPECT_THAT(hub->probe_candidates("10.0.0.5"),
                ElementsAre(ProbeCandidate{"d", "10.0.0.5", kDefaultTransferPort}));
    EXPECT_THAT(hub->probe_candidates("fe80::1"),
                ElementsAre(ProbeCandidate{"e", "fe80::1", 40004}));
}

TEST_F(HubTrustTest, ProbeCandidatesFallBackToFourTrustedIds) {
    hub->set_trusted_ids(std::vector{row("t1", "", ""), row("t2", "", ""), row("t3", "", ""),
                                     row("t4", "", ""), row("t5", "", "")});
    hub->set_peer_endpoints(std::vector{peer("t2", "10.0.0.2", 40002)});
    EXPECT_THAT(hub->probe_candidates("10.9.9.9"),
                ElementsAre(ProbeCandidate{"t1", "10.9.9.9", 39551},
                            ProbeCandidate{"t2", "10.9.9.9", 40002},
                            ProbeCandidate{"t3", "10.9.9.9", 39551},
                            ProbeCandidate{"t4", "10.9.9.9", 39551}));
}

TEST_F(HubTrustTest, ProbeCandidatesTryEveryTrustedIdListedAtTheAddress) {
    // B connects from its address, where a forged listing put D, an absent
    // trusted device, after B: B is still among the ids probed.
    hub->set_trusted_ids(std::vector{row("b", "", ""), row("d", "", "")});
    const std::vector listed{peer("b", "10.0.0.2", 40002), peer("x", "10.0.0.2", 40009),
                             peer("d", "10.0.0.2", 40004)};
    hub->set_peer_map(listed);
    hub->set_peer_endpoints(listed);
    // "d" comes first as the last peer listed at the address, then the other trusted id there. "x"
    // shares the address but is not trusted, so it is left out.
    EXPECT_THAT(hub->probe_candidates("10.0.0.2"),
                ElementsAre(ProbeCandidate{"d", "10.0.0.2", 40004},
                            ProbeCandidate{"b", "10.0.0.2", 40002}));
}

void cache_addresses(HubShared& hub, const std::vector<std::pair<std::string, std::uint16_t>>& a) {
    hub.peer_cache()->with([&](peer_cache::PeerCache& cache) {
        for (const auto& [host, port] : a) {
            cache.record_success("peer", host, port, peer_cache::AddrKind::lan);
        }
    });
}

TEST_F(HubTrustTest, DialCandidates) {
    using D = DialCandidate;
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::uint16_t>> cached;
        bool cross_network;
        std::string host;
        std::uint16_t port;
        std::vector<DialCandidate> expected;
    };
    // Cached addresses come first and the requested endpoint last, unless it is already present.
    // The list stops at four, so a full cache leaves no room for the request. The ban on public
    // hosts outside cross-network mode covers cached entries, not an endpoint the caller asked
    // for.
    const Case cases[] = {
        {"nothing cached: the requested endpoint",
         {},
         false,
         "192.168.1.7",
         39551,
         {D{"192.168.1.7", 39551}}},
        {"requested host is trimmed",
         {},
         false,
         "  192.168.1.7 ",
         39551,
         {D{"192.168.1.7", 39551}}},
        {"no port: nothing requested", {}, false, "192.168.1.7", 0, {}},
        {"blank host: nothing requested", {}, false, "   ", 39551, {}},
        {"requested endpoint may be public", {}, false, "8.8.4.4", 5, {D{"8.8.4.4", 5}}},
        {"public cached host skipped on the LAN",
         {{"8.8.8.8", 1}},
         false,
         "10.0.0.1",
         2,
         {D{"10.0.0.1", 2}}},
        {"public cached host kept cross-network",
         {{"8.8.8.8", 1}},
         true,
         "10.0.0.1",
         2,
         {D{"8.8.8.8", 1}, D{"10.0.0.1", 2}}},
        {"requested endpoint not repeated",
         {{"10.0.0.1", 2}},
         false,
         "10.0.0.1",
         2,
         {D{"10.0.0.1", 2}}},
        {"four cached drop the requested",
         {{"10.0.0.1", 1}, {"10.0.0.2", 1}, {"10.0.0.3", 1}, {"10.0.0.4", 1}},
         false,
         "10.0.0.9",
         9,
         {D{"10.0.0.4", 1}, D{"10.0.0.3", 1}, D{"10.0.0.2", 1}, D{"10.0.0.1", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new hub for each case keeps addresses cached by earlier cases out of the result.
        auto h = HubShared::create("/tmp/x", clock);
        h->cross_network = c.cross_network;
        cache_addresses(*h, c.cached);
        const auto out = h->dial_candidates("peer", c.host, c.port);
        // One side is a string_view so that the text is compared; two plain char pointers would be
        // compared by address.
        if (c.name == std::string_view("four cached drop the requested")) {
            // The cache orders its entries itself; only the set and the cut matter.
            EXPECT_THAT(out, ::testing::UnorderedElementsAreArray(c.expected));
        } else {
            EXPECT_EQ(out, c.expected);
        }
    }
}

TEST_F(HubTrustTest, RecordDialSuccess) {
    struct Case {
        std::string_view address;
        bool recorded;
        std::string host;
        std::uint16_t port;
        peer_cache::AddrKind kind;
    };
    using K = peer_cache::AddrKind;
    // The split is at the last colon, so "2001:db8::1:+80" gives the host 2001:db8::1. A leading
    // '+' is accepted, and brackets stay part of the host. The port must be all digits after that
    // and fit 16 bits: 65536 is one too many, and "8o" ends in a letter. A rejected address leaves
    // the cache empty.
    const Case cases[] = {
        {"192.168.1.5:39551", true, "192.168.1.5", 39551, K::lan},
        {"[::1]:39551", true, "[::1]", 39551, K::srflx},
        {"2001:db8::1:+80", true, "2001:db8::1", 80, K::lan},
        {"203.0.113.5:40000", true, "203.0.113.5", 40000, K::lan},
        {"no-colon", false, "", 0, K::lan},
        {"host:", false, "", 0, K::lan},
        {"host:+", false, "", 0, K::lan},
        {"host:-1", false, "", 0, K::lan},
        {"host:65536", false, "", 0, K::lan},
        {"host:8o", false, "", 0, K::lan},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        auto h = HubShared::create("/tmp/x", clock);
        h->record_dial_success("peer", c.address);
        const auto entries = h->peer_cache()->read(
            [](const peer_cache::PeerCache& cache) { return cache.entries(); });
        // Must be an ASSERT: entries[0] below would be out of range on an empty list.
        ASSERT_EQ(entries.size(), c.recorded ? 1u : 0u);
        if (c.recorded) {
            EXPECT_EQ(entries[0].host, c.host);
            EXPECT_EQ(entries[0].port, c.port);
            EXPECT_EQ(entries[0].kind, c.kind);
        }
    }
}

TEST_F(HubTrustTest, ParkedPairingDecision) {
    auto [first, first_rx] = OneShotSender<bool>::make();
    auto [second, second_rx] = OneShotSender<bool>::make();
    EXPECT_TRUE(hub->park_pairing_decision(std::move(first)));
    EXPECT_TRUE(hub->pairing_decision_parked());
    // One decision can wait at a time. The second sender is refused and the first stays in place,
    // as the answer arriving at first_rx shows.
    EXPECT_FALSE(hub->park_pairing_decision(std::move(second)));
    hub->resolve_pairing_decision(true);
    // A zero wait means that the answer must already have been sent when resolve_pairing_decision
    // returns.
    EXPECT_EQ(first_rx.recv_blocking(0ms), true);
    EXPECT_FALSE(hub->pairing_decision_parked());
    // Nothing parked: nothing happens.
    hub->resolve_pairing_decision(false);

    auto [third, third_rx] = OneShotSender<bool>::make();
    EXPECT_TRUE(hub->park_pairing_decision(std::move(third)));
    // Clearing empties the slot without giving an answer, so the receiver gets nullopt and not
    // false. Waiting code can tell a dropped request from a refusal.
    hub->clear_pairing_decision();
    EXPECT_EQ(third_rx.recv_blocking(0ms), std::nullopt);
}

TEST_F(HubTrustTest, PairingSlotsAreTakenEmpty) {
    // The acknowledgement slot holds one value and the newest wins, so "b" replaces "a".
    // has_pairing_ack leaves the slot alone, while take empties it; the texts and the offer below
    // are likewise gone after one take.
    hub->set_pairing_ack("a");
    hub->set_pairing_ack("b");
    EXPECT_TRUE(hub->has_pairing_ack());
    EXPECT_EQ(hub->take_pairing_ack(), "b");
    EXPECT_FALSE(hub->take_pairing_ack());
    const discovery::PairingEvent reject{discovery::TextCarrier::Listener,
                                         discovery::TextKind::Reject, "192.168.1.5", false,
                                         "CRVNPR|r|x"};
    EXPECT_TRUE(hub->post_pairing_text(reject));
    EXPECT_EQ(hub->take_pairing_texts(), std::vector{reject});
    EXPECT_TRUE(hub->take_pairing_texts().empty());
    InboundPairingOffer offer;
    offer.from_id = "x";
    hub->set_inbound_pairing_offer(offer);
    EXPECT_EQ(hub->take_inbound_pairing_offer(), offer);
    EXPECT_FALSE(hub->take_inbound_pairing_offer());
}

TEST_F(HubTrustTest, BrokenRegistriesReadEmpty) {
    struct Case {
        const char* name;
        Registry registry;
        std::function<void(HubShared&)> check;
    };
    // Each case writes to a poisoned registry and then reads it. The write must be harmless and
    // the read must look like an empty table, so a broken trust registry denies trust instead of
    // granting it.
    const Case cases[] = {
        {"trusted ids", Registry::trusted_ids,
         [](HubShared& h) {
             h.set_trusted_ids(std::vector{row("a", "", "")});
             EXPECT_FALSE(h.is_trusted_id("a"));
             // Trusted ids are the fallback for an address with no listed peer, so losing them
             // leaves no candidate.
             EXPECT_TRUE(h.probe_candidates("10.0.0.1").empty());
         }},
        {"sas bindings", Registry::sas_bindings,
         [](HubShared& h) {
             h.set_sas_bindings(std::vector{row("a", kHexA, "")});
             EXPECT_TRUE(h.sas_binding("a").empty());
         }},
        {"identity keys", Registry::identity_keys,
         [](HubShared& h) {
             h.set_trusted_identity_keys(std::vector{row("a", "", kHexA)});
             EXPECT_FALSE(h.trusted_identity_key("a"));
         }},
        {"verdicts", Registry::probe_verdicts,
         [](HubShared& h) {
             h.set_probe_verdict("a", TrustVerdict::Trusted);
             EXPECT_EQ(h.cached_probe_verdict("a"), TrustVerdict::Unknown);
             EXPECT_EQ(h.shown_probe_verdict("a"), TrustVerdict::Unknown);
         }},
        {"nonces", Registry::probe_nonces,
         [](HubShared& h) {
             h.record_authenticated_probe("a", ProbeNonce{1});
             EXPECT_FALSE(h.authenticated_probe("a"));
             EXPECT_FALSE(h.take_authenticated_probe("a"));
         }},
        {"ack slot", Registry::pairing_ack,
         [](HubShared& h) {
             h.set_pairing_ack("a");
             EXPECT_FALSE(h.has_pairing_ack());
             EXPECT_FALSE(h.take_pairing_ack());
         }},
        {"decision slot", Registry::pairing_decision,
         [](HubShared& h) {
             auto [tx, rx] = OneShotSender<bool>::make();
             // A refused sender is not kept, so the receiver gets no answer. Resolving afterwards
             // must also do nothing.
             EXPECT_FALSE(h.park_pairing_decision(std::move(tx)));
             EXPECT_EQ(rx.recv_blocking(0ms), std::nullopt);
             h.resolve_pairing_decision(true);
         }},
        {"device id", Registry::local_device_id,
         [](HubShared& h) {
             h.set_local_device_id("me");
             EXPECT_EQ(h.local_device_id(), "");
         }},
        {"peer map", Registry::peer_host_map,
         [](HubShared& h) {
             h.set_peer_map(std::vector{peer("a", "10.0.0.1", 1)});
             EXPECT_TRUE(h.probe_candidates("10.0.0.1").empty());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = HubShared::create("/tmp/x", clock);
        // Poisoning comes before the check so that the setter meets the broken registry too. The
        // hub is not reused, since the damage would reach later cases.
        HubSharedTestAccess::poison(*h, c.registry);
        c.check(*h);
    }
}

// A batch canceled here is remembered per sender and batch for the window
// (its end included), and the table keeps only the newest batches.
TEST_F(HubTrustTest, ACanceledReceiveIsRememberedPerSenderAndBatchForItsWindow) {
    using namespace std::chrono_literals;
    // The key depends on the name and on the numbers: changing the name, 900 to 901, or 3 to 2
    // each gives a batch that does not count as canceled.
    const std::string batch = canceled_receive_key("a.bin", 400, 3, 900);
    EXPECT_NE(batch, canceled_receive_key("a.bin", 400, 3, 901));
    EXPECT_NE(batch, canceled_receive_key("b.bin", 400, 3, 900));
    hub->note_canceled_receive("peer-a", batch);
    EXPECT_TRUE(hub->receive_canceled_recently("peer-a", batch));
    EXPECT_FALSE(hub->receive_canceled_recently("peer-b", batch));
    EXPECT_FALSE(
        hub->receive_canceled_recently("peer-a", canceled_receive_key("a.bin", 400, 2, 900)));
    clock.advance(kCanceledReceiveWindow);
    EXPECT_TRUE(hub->receive_canceled_recently("peer-a", batch));
    clock.advance(1ns);
    EXPECT_FALSE(hub->receive_canceled_recently("peer-a", batch));

    // The loop runs one time more than the limit, with a different key each time, so batch 0 has
    // to make room. The clock stands still here, so batch 0 is gone because of the limit and not
    // because its window ended.
    for (std::size_t i = 0; i <= kCanceledReceiveLimit; ++i) {
        hub->note_canceled_receive("peer-a", canceled_receive_key("f", i, 1, i));
    }
    EXPECT_FALSE(hub->receive_canceled_recently("peer-a", canceled_receive_key("f", 0, 1, 0)));
    EXPECT_TRUE(hub->receive_canceled_recently(
        "peer-a", canceled_receive_key("f", kCanceledReceiveLimit, 1, kCanceledReceiveLimit)));
}

}  // namespace
}  // namespace crvn::transfer_hub
