/*
 * Drives transfer sessions through their public calls and checks what they report. Where time
 * matters, the session gets a FakeClock that the test moves with advance(), so rates can be
 * compared as exact numbers. Progress goes in through record_throughput as a running total of
 * bytes plus the start instant, phases through set_phase, and files through the push, begin,
 * deliver and drop calls. Results are read back from snapshot() and the single accessors: the
 * phase decides whether a rate and the files under way are visible, while the data behind them is
 * kept.
 */
#include <crvn/platform/clock.h>
#include <crvn/session/transfer_session.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>

namespace crvn::session {
namespace {

using namespace std::chrono_literals;

TEST(TransferSessionTest, FreshRecord) {
    auto out = TransferSession::create("peer-a", false);
    auto in = TransferSession::create("peer-b", true);
    // The pattern pins the version digit to 4 and the variant digit to 8, 9, a or b, which is a
    // random UUID in lower case.
    EXPECT_TRUE(std::regex_match(
        out->id(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(out->id(), in->id());
    EXPECT_EQ(out->peer_id(), "peer-a");
    EXPECT_EQ(out->direction(), kDirectionOutbound);
    EXPECT_EQ(in->direction(), kDirectionInbound);
    EXPECT_FALSE(out->pause_flag()->load());
    EXPECT_FALSE(out->cancel_flag()->load());
    // Compares the pointers, not the values: two sessions sharing one flag would pause together.
    EXPECT_NE(out->pause_flag(), in->pause_flag());

    const auto snap = in->snapshot();
    EXPECT_EQ(snap.direction, "inbound");
    EXPECT_EQ(out->snapshot().direction, "outbound");
    EXPECT_EQ(snap.peer, "peer-b");
    EXPECT_EQ(snap.phase, TransferPhase::Idle);
    EXPECT_EQ(snap.current_path, "");
    EXPECT_EQ(snap.peer_label, "");
    EXPECT_TRUE(snap.paths.empty());
    EXPECT_FALSE(snap.queued);
    EXPECT_EQ(snap.progress, 0.0);
}

TEST(TransferSessionTest, ThroughputFromTheStartInstant) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::uint64_t done;
        std::chrono::nanoseconds elapsed;  // negative: start lies in the future
        std::uint64_t rate;
    };
    // The expected rate is done divided by elapsed seconds, with elapsed raised to at least 1 ms:
    // 1234 bytes at 0 ns give 1234 / 0.001 = 1'234'000, and a start 3 s ahead counts as 1 ms too,
    // so 7 bytes give 7000. 10 bytes in 1.5 s are 6.67, cut to 6. The largest count times 1000
    // would overflow and must stay at the maximum instead of wrapping.
    const Case cases[] = {
        {"start is now: a millisecond at least", 1234, 0ns, 1'234'000},
        {"no bytes", 0, 5s, 0},
        {"whole seconds", 1000, 2s, 500},
        {"fraction truncated", 10, 1500ms, 6},
        {"nanoseconds count", 1'000'000, 250'000'000ns, 4'000'000},
        {"start in the future", 7, -3s, 7000},
        {"saturates", kMax, 0ns, kMax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeClock clock;
        auto session = TransferSession::create("p", false, clock);
        const auto start = clock.now_steady() - c.elapsed;
        // The total of 99 lies below several of the done counts; both numbers must be stored as
        // given, since limiting is left to the snapshot's progress.
        session->record_throughput(c.done, 99, start);
        EXPECT_EQ(session->bytes_per_second.load(), c.rate);
        EXPECT_EQ(session->bytes_done.load(), c.done);
        EXPECT_EQ(session->bytes_total.load(), 99u);
    }
}

TEST(TransferSessionTest, SnapshotProgressClamps) {
    struct Case {
        std::uint64_t done;
        std::uint64_t total;
        double progress;
    };
    // A total of 0 gives progress 0.0 even with 50 bytes done, so there is no division by zero. 50
    // of 200 is 0.25, and 300 of 200 is held at 1.0.
    const Case cases[] = {
        {0, 0, 0.0}, {50, 0, 0.0}, {50, 200, 0.25}, {300, 200, 1.0}, {200, 200, 1.0}};
    for (const auto& c : cases) {
        auto session = TransferSession::create("p", true);
        session->bytes_done = c.done;
        session->bytes_total = c.total;
        EXPECT_DOUBLE_EQ(session->snapshot().progress, c.progress) << c.done << "/" << c.total;
    }
}

TEST(TransferSessionTest, RateIsPublishedOnlyWhileMoving) {
    platform::FakeClock clock;
    auto session = TransferSession::create("p", false, clock);
    // 777 bytes over 1 s, recorded once before the loop. Idle and Preparing come before
    // Transferring, so those phases may hide the rate but must not discard it.
    session->record_throughput(777, 1000, clock.now_steady() - 1s);
    for (std::uint8_t byte = 0; byte <= 6; ++byte) {
        const auto phase = *phase_from_byte(byte);
        session->set_phase(phase);
        const bool moving = phase == TransferPhase::Transferring || phase == TransferPhase::Paused;
        const auto snap = session->snapshot();
        EXPECT_EQ(snap.bytes_per_second, moving ? 777u : 0u) << phase_name(phase);
        EXPECT_EQ(snap.phase, phase);
    }
    // The first byte past the last phase must give an empty result, not a phase cast from an
    // unknown number.
    EXPECT_FALSE(phase_from_byte(7));
}

// The rate shown is what moved over the last few seconds: it follows a
// link that slows down, and falls to zero once nothing moves, though no
// progress comes to say so (a link gone until the idle limit).
TEST(TransferSessionTest, RateFollowsTheLastSecondsAndFallsToZeroWhenNothingMoves) {
    platform::FakeClock clock;
    auto session = TransferSession::create("p", false, clock);
    session->set_phase(TransferPhase::Transferring);
    const auto start = clock.now_steady();
    std::uint64_t done = 0;
    // Feeds progress in steps of 100 ms. The total carries over from one run to the next because
    // record_throughput takes the bytes done so far, not the increase.
    auto run = [&](std::uint64_t bytes_per_tick, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            clock.advance(100ms);
            done += bytes_per_tick;
            session->record_throughput(done, 1'000'000'000, start);
        }
    };
    run(100'000, 100);  // 10 s at 1 MB/s
    EXPECT_EQ(session->snapshot().bytes_per_second, 1'000'000u);
    EXPECT_EQ(session->bytes_per_second.load(), 1'000'000u);
    run(10'000, 40);  // 4 s at 100 kB/s: the window holds only those
    // An average since the start would be 10'400'000 bytes over 14 s, about 742'857 per second, so
    // this value can come only from recent samples.
    EXPECT_EQ(session->snapshot().bytes_per_second, 100'000u);

    clock.advance(1500ms);  // half the window without a byte
    // No progress is recorded after the clock moves, so the snapshot itself has to age the rate.
    // The test accepts any value between the bounds and does not fix how the rate decays.
    const auto slowing = session->snapshot().bytes_per_second;
    EXPECT_GT(slowing, 0u);
    EXPECT_LT(slowing, 100'000u);
    // Together with the 1.5 s before, this puts the last recorded byte more than a whole window in
    // the past.
    clock.advance(kRateWindow);
    EXPECT_EQ(session->snapshot().bytes_per_second, 0u);
    EXPECT_EQ(session->current_rate(), 0u);

    // 30 ticks make 3 s, enough to fill the window again, so the idle gap must leave no trace in
    // the rate.
    run(100'000, 30);  // moving again
    EXPECT_EQ(session->snapshot().bytes_per_second, 1'000'000u);
}

// Chunks held from an earlier attempt count as done at once but did not
// cross the link: a resumed batch shows the speed of what moves now.
TEST(TransferSessionTest, ResumedBytesCountAsDoneButNotAsMoved) {
    platform::FakeClock clock;
    auto session = TransferSession::create("p", true, clock);
    session->set_phase(TransferPhase::Transferring);
    const auto start = clock.now_steady();
    constexpr std::uint64_t kHeld = 1'000'000'000;
    session->record_throughput(0, 2 * kHeld, start);
    // Announced before the record that includes these bytes. Otherwise the jump from 0 to
    // 1'000'000'000 within the next millisecond would be taken for link speed.
    session->note_resumed(kHeld);
    clock.advance(1ms);
    session->record_throughput(kHeld, 2 * kHeld, start);
    EXPECT_EQ(session->bytes_done.load(), kHeld);
    EXPECT_EQ(session->snapshot().bytes_per_second, 0u);
    std::uint64_t done = kHeld;
    for (int i = 0; i < 20; ++i) {
        clock.advance(100ms);
        done += 50'000;
        session->record_throughput(done, 2 * kHeld, start);
    }
    const auto rate = session->snapshot().bytes_per_second;
    // 20 ticks move 1'000'000 bytes in 2 s, which is 500'000 per second; the extra millisecond
    // before them stretches the span to 2.001 s and gives about 499'750, hence a range.
    EXPECT_GE(rate, 490'000u);
    EXPECT_LE(rate, 500'000u);

    // The next attempt counts from 0 again, its own held bytes apart.
    session->record_throughput(0, 2 * kHeld, clock.now_steady());
    session->note_resumed(kHeld / 2);
    session->record_throughput(kHeld / 2, 2 * kHeld, clock.now_steady());
    clock.advance(1s);
    // 300'000 bytes beyond the held half in 1 s give the rate below. The 1'000'000 bytes of the
    // first attempt also moved within the last 3 s, so they would distort it if the count's return
    // to 0 had not set them aside.
    session->record_throughput(kHeld / 2 + 300'000, 2 * kHeld, clock.now_steady() - 1s);
    EXPECT_EQ(session->snapshot().bytes_per_second, 300'000u);
}

TEST(TransferSessionTest, PhaseNames) {
    // The index is the phase's byte value, so the order here must match the numbering that
    // phase_from_byte uses.
    const char* names[] = {"idle",      "preparing", "transferring", "paused",
                           "completed", "failed",    "canceled"};
    for (std::uint8_t byte = 0; byte <= 6; ++byte) {
        EXPECT_EQ(phase_name(*phase_from_byte(byte)), names[byte]);
    }
}

TEST(TransferSessionTest, ClearListsKeepsBytesAndFileCount) {
    auto session = TransferSession::create("p", false);
    session->set_names({"a.txt", "b.txt"});
    session->push_name("c.txt");
    session->push_path("/tmp/a.txt");
    session->bytes_done = 10;
    session->bytes_total = 20;
    session->bytes_per_second = 30;
    session->file_count = 3;
    session->failed_files = 1;
    session->chunks_done = 4;
    session->chunks_total = 5;
    EXPECT_EQ(session->names(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

    // Besides the lists, this zeroes the failed-file and chunk counters. All counters were given
    // nonzero values first, so a reset one can be told from a kept one.
    session->clear_lists();
    EXPECT_TRUE(session->names().empty());
    EXPECT_TRUE(session->paths().empty());
    EXPECT_EQ(session->failed_files.load(), 0u);
    EXPECT_EQ(session->chunks_done.load(), 0u);
    EXPECT_EQ(session->chunks_total.load(), 0u);
    EXPECT_EQ(session->bytes_done.load(), 10u);
    EXPECT_EQ(session->bytes_total.load(), 20u);
    EXPECT_EQ(session->bytes_per_second.load(), 30u);
    EXPECT_EQ(session->file_count.load(), 3u);

    session->set_names({"x"});
    // A second set_names replaces the list, whereas push_name above added to it.
    session->set_names({"y", "z"});
    EXPECT_EQ(session->names(), (std::vector<std::string>{"y", "z"}));
}

// The path list holds the delivered files and those under way, in order;
// those under way show only while the session is under way itself, and
// every phase change that shows or hides them moves the lists' version on.
TEST(TransferSessionTest, FilesUnderWayAreListedOnlyWhileTheSessionIsUnderWay) {
    using Paths = std::vector<std::string>;
    auto session = TransferSession::create("p", true);
    session->set_phase(TransferPhase::Transferring);
    session->push_path("/a");
    session->begin_path("/b");
    session->begin_path("/c");
    session->deliver_path("/c", "/c-1");  // landed beside a file that appeared meanwhile
    session->begin_path("/d");
    session->drop_path("/d");           // skipped
    session->deliver_path("/x", "/y");  // no such file under way: nothing changes
    // /c-1 takes the place where /c was begun, not the end of the list. /b is still open, so
    // hiding open files leaves /a and /c-1.
    const Paths reached{"/a", "/b", "/c-1"};
    const Paths delivered{"/a", "/c-1"};

    // One phase change with the list expected after it. The list is held by reference, so the two
    // vectors above must outlive the steps.
    struct Step {
        TransferPhase phase;
        const Paths& listed;
        bool version_moves;
    };
    // The steps build on each other, starting from Transferring: the version moves when visibility
    // differs from the step before. Canceled hides /b and moves it, Failed finds /b already hidden
    // and does not, Preparing shows /b again and does.
    const Step steps[] = {
        {TransferPhase::Paused, reached, false},    {TransferPhase::Transferring, reached, false},
        {TransferPhase::Canceled, delivered, true}, {TransferPhase::Failed, delivered, false},
        {TransferPhase::Preparing, reached, true},  {TransferPhase::Completed, delivered, true},
        {TransferPhase::Idle, delivered, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(phase_name(step.phase)));
        const auto before = session->lists_version();
        session->set_phase(step.phase);
        EXPECT_EQ(session->lists_version() != before, step.version_moves);
        EXPECT_EQ(session->paths(), step.listed);
        const auto snap = session->snapshot();
        EXPECT_EQ(snap.phase, step.phase);
        EXPECT_EQ(snap.paths, step.listed);
    }
}

// Files may land in another order than they were begun (a receiver's
// commits), the same source twice among them.
TEST(TransferSessionTest, FilesUnderWaySettleInAnyOrder) {
    auto session = TransferSession::create("p", true);
    session->set_phase(TransferPhase::Transferring);
    session->begin_path("/a");
    session->begin_path("/b");
    session->begin_path("/a");
    session->begin_path("/c");
    session->deliver_path("/b", "/B");
    // Settles the earlier of the two open /a entries; the later delivery of /a takes the second.
    // That is why /A stands before /B and /A-1 after it.
    session->deliver_path("/a", "/A");
    session->drop_path("/c");
    session->begin_path("/d");
    session->deliver_path("/a", "/A-1");
    session->set_phase(TransferPhase::Completed);
    EXPECT_EQ(session->paths(), (std::vector<std::string>{"/A", "/B", "/A-1"}));
    session->set_phase(TransferPhase::Transferring);
    // /d was never settled: Completed hid it, and going back to Transferring lists it again in its
    // place.
    EXPECT_EQ(session->paths(), (std::vector<std::string>{"/A", "/B", "/A-1", "/d"}));
}

TEST(TransferSessionTest, PathsBecomeTextWithInvalidBytesReplaced) {
    struct Case {
        std::string raw;
        std::string text;
    };
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. ED A0 80 would encode a surrogate,
    // which UTF-8 forbids; A0 may not follow ED, so each of the three bytes is replaced
    // separately.
    const Case cases[] = {
        {"/inbox/photo.jpg", "/inbox/photo.jpg"},
        {"/inbox/\xE6\x96\x87\xE4\xBB\xB6.txt", "/inbox/\xE6\x96\x87\xE4\xBB\xB6.txt"},
        {"/inbox/bad\xFF.txt", "/inbox/bad\xEF\xBF\xBD.txt"},
        // A truncated sequence becomes one replacement character, not one per byte.
        {"/inbox/\xE6\x96.txt", "/inbox/\xEF\xBF\xBD.txt"},
        {"/inbox/\xED\xA0\x80", "/inbox/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        auto session = TransferSession::create("p", true);
        session->push_path(std::filesystem::path(c.raw));
        session->set_current_path(std::filesystem::path(c.raw));
        const auto snap = session->snapshot();
        ASSERT_EQ(snap.paths.size(), 1u);
        EXPECT_EQ(snap.paths[0], c.text);
        EXPECT_EQ(snap.current_path, c.text);
        // The replacement applies to the snapshot's text alone. The accessor must return the raw
        // path, since the replaced text would no longer name the same file.
        EXPECT_EQ(session->current_path(), std::filesystem::path(c.raw));
    }
}

}  // namespace
}  // namespace crvn::session
