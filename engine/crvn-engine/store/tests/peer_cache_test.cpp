/*
 * Checks how the peer cache prunes, orders, updates and persists its entries, against a fake clock
 * so that ages are exact to the second. Tests either write a peers file and open() it, or start
 * from an absent file and let record_success() build the rows; then they compare entries(), and in
 * places the file on disk. A prepared file has to be written before open(), which takes its rows
 * from disk at that moment. Each case works in a temporary folder of its own, so no rows carry
 * over.
 */
#include <crvn/platform/clock.h>
#include <crvn/store/peer_cache.h>
#include <gtest/gtest.h>

#include <limits>

#include "test_util.h"

namespace crvn::peer_cache {
namespace {

using store::testing::read_text;
using store::testing::TempDir;
using store::testing::write_text;

// Entry times are written relative to this start value, so the offset is the age: kCacheNow - 50
// is 50 seconds old.
constexpr std::uint64_t kCacheNow = 1'800'000'000;

// Takes last_ok ahead of kind, unlike the record's own field order, so rows that differ only in
// age can leave out kind and count.
PeerAddrRecord entry(std::string peer, std::string host, std::uint16_t port, std::uint64_t last_ok,
                     AddrKind kind = AddrKind::lan, std::uint32_t count = 1) {
    return PeerAddrRecord{std::move(peer), std::move(host), port, kind, last_ok, count};
}

// Sends the rows through a real file: they are serialized, parsed and then pruned by open(), so a
// mismatch can come from any of these steps.
std::vector<PeerAddrRecord> pruned(std::vector<PeerAddrRecord> in) {
    TempDir dir;
    write_text(dir / "peers.json", peer_file_to_pretty({1, std::move(in)}));
    platform::FakeClock clock(kCacheNow);
    PeerCache cache(clock);
    cache.open(dir / "peers.json");
    return cache.entries();
}

TEST(PeerCachePrune, AgeOrderAndLimits) {
    std::vector<PeerAddrRecord> many;
    // One row more than the overall limit. Each has its own peer id, so the limit per peer cannot
    // interfere; p0 is the oldest at 1000 seconds, p128 the newest at 872.
    for (int i = 0; i < 129; ++i) {
        many.push_back(entry("p" + std::to_string(i), "h", 1, kCacheNow - 1000 + i));
    }
    // Newest first without p0: rend() - 1 stops one element before the oldest, which leaves the
    // 128 rows p128 down to p1.
    std::vector<PeerAddrRecord> many_kept(many.rbegin(), many.rend() - 1);

    struct Case {
        const char* what;
        std::vector<PeerAddrRecord> in;
        std::vector<PeerAddrRecord> out;
    };
    // The age limit is exclusive: exactly kMaxAgeSeconds is already too old. In the limit per
    // peer, "a" has five rows and loses h1, 5 seconds old, while the row of "b" stays although it
    // is 9 seconds old, so the count is taken per peer and not over the whole list.
    const Case cases[] = {
        {"30 days old is dropped, a second younger is kept",
         {entry("a", "h1", 1, kCacheNow - kMaxAgeSeconds),
          entry("a", "h2", 1, kCacheNow - kMaxAgeSeconds + 1)},
         {entry("a", "h2", 1, kCacheNow - kMaxAgeSeconds + 1)}},
        {"a time in the future counts as age 0",
         {entry("a", "h1", 1, kCacheNow + 5000)},
         {entry("a", "h1", 1, kCacheNow + 5000)}},
        {"newest first, ties keep their order",
         {entry("a", "h1", 1, 10 + kCacheNow - 100), entry("b", "h2", 1, kCacheNow - 50),
          entry("c", "h3", 1, kCacheNow - 50), entry("d", "h4", 1, kCacheNow)},
         {entry("d", "h4", 1, kCacheNow), entry("b", "h2", 1, kCacheNow - 50), entry("c", "h3", 1, kCacheNow - 50),
          entry("a", "h1", 1, 10 + kCacheNow - 100)}},
        {"at most four per peer, the least recent goes",
         {entry("a", "h1", 1, kCacheNow - 5), entry("a", "h2", 1, kCacheNow - 4),
          entry("b", "h", 1, kCacheNow - 9), entry("a", "h3", 1, kCacheNow - 3),
          entry("a", "h4", 1, kCacheNow - 2), entry("a", "h5", 1, kCacheNow - 1)},
         {entry("a", "h5", 1, kCacheNow - 1), entry("a", "h4", 1, kCacheNow - 2),
          entry("a", "h3", 1, kCacheNow - 3), entry("a", "h2", 1, kCacheNow - 4),
          entry("b", "h", 1, kCacheNow - 9)}},
        {"at most 128 in all, the oldest goes", many, many_kept},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pruned(c.in), c.out) << c.what;
    }
}

// Members are initialized in declaration order: cache needs clock, and file needs dir, to be
// constructed first.
struct CacheFixture {
    TempDir dir;
    platform::FakeClock clock{kCacheNow};
    PeerCache cache{clock};
    std::filesystem::path file = dir / "peers.json";

    // Sets where saves go without loading anything, so a test starts with no rows and no file.
    CacheFixture() { cache.set_path(file); }
    // A file that fails to load reads as an empty list, so only a comparison with a non-empty list
    // proves that it was written.
    std::vector<PeerAddrRecord> on_disk() const {
        return PeerCache::load(file).value_or(std::vector<PeerAddrRecord>{});
    }
};

TEST(PeerCacheRecordSuccess, IgnoresUnusableEndpoints) {
    CacheFixture f;
    f.cache.record_success("", "10.0.0.1", 1, AddrKind::lan);
    f.cache.record_success("p", "  \t ", 1, AddrKind::lan);
    f.cache.record_success("p", "", 1, AddrKind::lan);
    f.cache.record_success("p", "10.0.0.1", 0, AddrKind::lan);
    EXPECT_TRUE(f.cache.entries().empty());
    // A rejected endpoint must not trigger a save either, not even one of an empty list.
    EXPECT_FALSE(std::filesystem::exists(f.file));
}

TEST(PeerCacheRecordSuccess, TrimsAndUpdatesTheSameEndpoint) {
    CacheFixture f;
    f.cache.record_success("p", " 10.0.0.1 ", 39551, AddrKind::lan);
    f.clock.advance(std::chrono::seconds(5));
    f.cache.record_success("p", "10.0.0.1", 39551, AddrKind::srflx);
    // The leading multi-byte sequence is trimmed as white space like the newline at the end. The
    // literal is split because a hex escape would otherwise swallow the digits "10" that follow
    // it.
    f.cache.record_success("p",
                           "\xe3\x80\x80"
                           "10.0.0.1\n",
                           39551, AddrKind::srflx);
    f.cache.record_success("p", "10.0.0.1", 39552, AddrKind::lan);

    // Three spellings of one endpoint give one row with count 3, the latest time and the latest
    // kind. The other port makes a second row; both are at kCacheNow + 5, and the tie keeps the
    // first one ahead.
    const std::vector<PeerAddrRecord> expected = {
        entry("p", "10.0.0.1", 39551, kCacheNow + 5, AddrKind::srflx, 3),
        entry("p", "10.0.0.1", 39552, kCacheNow + 5, AddrKind::lan, 1),
    };
    EXPECT_EQ(f.cache.entries(), expected);
    EXPECT_EQ(f.on_disk(), expected);
}

TEST(PeerCacheRecordSuccess, CountSaturates) {
    CacheFixture f;
    const auto max = std::numeric_limits<std::uint32_t>::max();
    write_text(f.file, peer_file_to_pretty({1, {entry("p", "h", 1, kCacheNow, AddrKind::lan, max)}}));
    f.cache.open(f.file);
    // One more success on a full counter must leave it at the maximum; plain unsigned addition
    // would wrap to 0.
    f.cache.record_success("p", "h", 1, AddrKind::lan);
    EXPECT_EQ(f.cache.entries().at(0).ok_count, max);
}

TEST(PeerCacheRecordSuccess, FifthEndpointDropsTheLeastRecent) {
    CacheFixture f;
    for (int i = 1; i <= 5; ++i) {
        f.cache.record_success("p", "10.0.0." + std::to_string(i), 1, AddrKind::lan);
        f.clock.advance(std::chrono::seconds(1));
    }
    ASSERT_EQ(f.cache.entries().size(), kMaxPerPeer);
    for (const auto& e : f.cache.entries()) {
        EXPECT_NE(e.host, "10.0.0.1");
    }
    EXPECT_EQ(f.on_disk(), f.cache.entries());
}

TEST(PeerCacheRecordSuccess, UpdateBeyond128DropsTheOldest) {
    CacheFixture f;
    std::vector<PeerAddrRecord> full;
    // Exactly at the limit, so open() drops nothing: p0 is 128 seconds old, p127 one second.
    for (int i = 0; i < 128; ++i) {
        full.push_back(entry("p" + std::to_string(i), "h", 1, kCacheNow - 128 + i));
    }
    write_text(f.file, peer_file_to_pretty({1, full}));
    f.cache.open(f.file);
    // The 129th row is stamped with the current time and goes to the front; p0 falls out, which
    // leaves p1 last.
    f.cache.record_success("new", "h", 1, AddrKind::relay);
    ASSERT_EQ(f.cache.entries().size(), kMaxEntries);
    EXPECT_EQ(f.cache.entries().front().peer_id, "new");
    EXPECT_EQ(f.cache.entries().back().peer_id, "p1");
}

TEST(PeerCacheAddressesFor, BestFirstThenHostThenPort) {
    CacheFixture f;
    // z.host wins by being 1 second old, although it is a relay and last by name. The other three
    // rows of "p" tie at 10 seconds, so host decides, then port: 2 before 9.
    write_text(f.file, peer_file_to_pretty(
                           {1,
                            {entry("p", "b.host", 9, kCacheNow - 10), entry("q", "a.host", 1, kCacheNow),
                             entry("p", "a.host", 9, kCacheNow - 10), entry("p", "a.host", 2, kCacheNow - 10),
                             entry("p", "z.host", 5, kCacheNow - 1, AddrKind::relay)}}));
    f.cache.open(f.file);
    const std::vector<CachedAddr> expected = {
        {"z.host", 5, AddrKind::relay},
        {"a.host", 2, AddrKind::lan},
        {"a.host", 9, AddrKind::lan},
        {"b.host", 9, AddrKind::lan},
    };
    EXPECT_EQ(f.cache.addresses_for("p"), expected);
    EXPECT_TRUE(f.cache.addresses_for("unknown").empty());
}

TEST(PeerCacheRemovePeer, KeepsTheOrderOfTheRest) {
    CacheFixture f;
    write_text(f.file, peer_file_to_pretty(
                           {1,
                            {entry("a", "h1", 1, kCacheNow), entry("b", "h", 1, kCacheNow - 1),
                             entry("a", "h2", 1, kCacheNow - 2), entry("c", "h", 1, kCacheNow - 3)}}));
    f.cache.open(f.file);
    f.cache.remove_peer("a");
    EXPECT_EQ(f.cache.entries(), (std::vector<PeerAddrRecord>{entry("b", "h", 1, kCacheNow - 1),
                                                              entry("c", "h", 1, kCacheNow - 3)}));
    // Removing a peer that has no rows leaves the list unchanged.
    f.cache.remove_peer("unknown");
    EXPECT_EQ(f.cache.entries().size(), 2u);
}

TEST(PeerCacheOpen, FallsBackToTheBackupSilentlyAndWritesNothing) {
    const std::string good = peer_file_to_pretty({1, {entry("b", "h", 1, kCacheNow)}});
    const std::string primary = peer_file_to_pretty({1, {entry("p", "h", 1, kCacheNow)}});
    // Parses well, but its only row is exactly at the age limit. The result is an empty cache and
    // not the backup's row: the fallback depends on whether the file is usable, not on whether
    // rows survive.
    const std::string old = peer_file_to_pretty({1, {entry("p", "h", 1, kCacheNow - kMaxAgeSeconds)}});
    struct Case {
        const char* what;
        std::optional<std::string> main;
        std::optional<std::string> backup;
        std::string expect_peer;  // "" = empty
    };
    const Case cases[] = {
        {"valid file", primary, good, "p"},
        {"missing file, backup", std::nullopt, good, "b"},
        {"corrupt file, backup", "{\"version\":1,", good, "b"},
        {"version 2, backup", peer_file_to_pretty({2, {entry("p", "h", 1, kCacheNow)}}), good, "b"},
        {"version 2, no backup", peer_file_to_pretty({2, {entry("p", "h", 1, kCacheNow)}}), std::nullopt,
         ""},
        {"entries pruned at open", old, good, ""},
    };
    for (const auto& c : cases) {
        CacheFixture f;
        if (c.main) {
            write_text(f.file, *c.main);
        }
        if (c.backup) {
            write_text(f.dir / "peers.json.bak", *c.backup);
        }
        log::ScopedTestSink sink;
        f.cache.open(f.file);
        EXPECT_EQ(f.cache.path(), f.file);
        if (c.expect_peer.empty()) {
            EXPECT_TRUE(f.cache.entries().empty()) << c.what;
        } else {
            ASSERT_EQ(f.cache.entries().size(), 1u) << c.what;
            EXPECT_EQ(f.cache.entries()[0].peer_id, c.expect_peer) << c.what;
        }
        EXPECT_TRUE(sink.records().empty()) << c.what;
        // Both sides are optional, so this also proves that a missing file was not created by
        // open().
        EXPECT_EQ(read_text(f.file), c.main) << c.what;
        EXPECT_EQ(read_text(f.dir / "peers.json.bak"), c.backup) << c.what;
    }
}

}  // namespace
}  // namespace crvn::peer_cache
