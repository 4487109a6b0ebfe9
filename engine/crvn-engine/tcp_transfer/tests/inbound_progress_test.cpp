// Progress of a file being received, into the session record and the hub's
// mirror of its primary session.

#include <crvn/platform/clock.h>
#include <crvn/tcp_transfer/progress.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <gtest/gtest.h>

#include <limits>

namespace crvn::transfer_hub {
namespace {

using namespace std::chrono_literals;
using tcp_transfer::report_inbound_progress;

// Checks what one report_inbound_progress call leaves in the session's counters and in the hub.
// The first test uses a fake clock, so elapsed time and therefore the rate are exact, and passes
// no hub. The other two look at the hub: whose bytes it shows, and that a report without a session
// leaves it untouched. Cases build their own session and hub, so no counter carries over.
TEST(InboundProgress, CountersOfTheSessionRecord) {
    struct Case {
        const char* name;
        std::uint64_t base;
        std::uint64_t total;
        std::uint64_t bytes;
        std::uint64_t size;
        std::chrono::milliseconds elapsed;
        std::uint64_t want_done;
        std::uint64_t want_total;
        std::uint64_t want_rate;
        std::uint32_t want_chunks_done;
        std::uint32_t want_chunks_total;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // The first row traced: 1000 + 65537 gives 66537 bytes done, over two seconds a rate of 33268,
    // rounded down. With chunks of 65536 bytes, 65537 bytes touch 2 chunks and a size of 200000
    // needs 4.
    const Case cases[] = {
        {"a later file of a batch", 1000, 500000, 65537, 200000, 2000ms, 66537, 500000, 33268, 2,
         4},
        {"a total of 0 means this file's size", 0, 0, 10, 70000, 1000ms, 10, 70000, 10, 1, 2},
        {"a file of size 0 has no chunks", 7, 0, 0, 0, 1000ms, 7, 0, 7, 0, 0},
        {"no time elapsed counts as a millisecond", 0, 0, 5, 5, 0ms, 5, 5, 5000, 1, 1},
        {"chunks done never pass chunks total", 0, 0, 300000, 65536, 1000ms, 300000, 65536, 300000,
         1, 1},
        {"bytes done saturate", kMax - 1, 0, 10, 10, 1000ms, kMax, 10, kMax, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeClock clock;
        // The session gets the same fake clock that supplies start, so advancing it is the only
        // way time passes.
        auto session = TransferSession::create("peer", true, clock);
        const auto start = clock.now_steady();
        clock.advance(c.elapsed);

        report_inbound_progress({c.base, c.total, session, nullptr, start}, c.bytes, c.size);

        EXPECT_EQ(session->bytes_done.load(), c.want_done);
        EXPECT_EQ(session->bytes_total.load(), c.want_total);
        EXPECT_EQ(session->bytes_per_second.load(), c.want_rate);
        EXPECT_EQ(session->chunks_done.load(), c.want_chunks_done);
        EXPECT_EQ(session->chunks_total.load(), c.want_chunks_total);
    }
}

TEST(InboundProgress, TheHubMirrorsOnlyItsPrimarySession) {
    struct Case {
        const char* name;
        bool other_is_primary;
        std::uint64_t want_hub_bytes;
    };
    const Case cases[] = {
        {"no primary yet", false, 4096},
        {"another session is the primary", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto hub = HubShared::create("/tmp/inbox");
        auto session = TransferSession::create("peer", true);
        // Registering another session first makes that one the primary before the report arrives.
        if (c.other_is_primary) {
            hub->register_session(TransferSession::create("other", true));
        }

        report_inbound_progress({0, 0, session, hub, std::chrono::steady_clock::now()}, 4096, 8192);

        EXPECT_EQ(hub->bytes_done.load(), c.want_hub_bytes);
        // With no primary beforehand, the report itself makes its session the primary; an existing
        // primary is not displaced.
        EXPECT_EQ(hub->primary_session_id() == session->id(), !c.other_is_primary);
    }
}

TEST(InboundProgress, WithoutASessionNothingHappens) {
    auto hub = HubShared::create("/tmp/inbox");
    report_inbound_progress({0, 0, nullptr, hub, std::chrono::steady_clock::now()}, 4096, 8192);
    EXPECT_EQ(hub->bytes_done.load(), 0u);
    EXPECT_FALSE(hub->primary_session_id());
}

}  // namespace
}  // namespace crvn::transfer_hub
