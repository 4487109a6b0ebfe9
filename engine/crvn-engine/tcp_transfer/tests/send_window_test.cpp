// The window and round-trip rules with instants made up by the test.

#include <crvn/tcp_transfer/send_window.h>
#include <gtest/gtest.h>

#include <vector>

namespace crvn::tcp_transfer {
namespace {

using namespace std::chrono_literals;

// Runs whole cycles: each cycle sends `window` frames at once and receives
// their Acks `gap` apart, the first `rtt` after the sends. Returns the window
// after every cycle.
std::vector<std::uint32_t> run_cycles(SendWindow& w, Instant& now, int cycles, Duration rtt,
                                      Duration gap) {
    std::vector<std::uint32_t> windows;
    for (int c = 0; c < cycles; ++c) {
        const std::uint32_t n = w.window();
        for (std::uint32_t i = 0; i < n; ++i) {
            w.on_send(now);
        }
        now += rtt;
        for (std::uint32_t i = 0; i < n; ++i) {
            w.on_ack(now);
            now += gap;
        }
        windows.push_back(w.window());
    }
    return windows;
}

TEST(SendWindow, GrowsToItsCeilingOverCalmCycles) {
    SendWindow w(1s);
    Instant now{};
    EXPECT_EQ(w.window(), 8u);
    const auto windows = run_cycles(w, now, 7, 10ms, 100us);
    EXPECT_EQ(windows, (std::vector<std::uint32_t>{16, 32, 64, 128, 256, 256, 256}));
}

TEST(SendWindow, HalvesAfterABurstyCycleButNeverBelowItsFloor) {
    struct Case {
        const char* name;
        int calm_cycles;  // to reach the starting window
        std::vector<std::uint32_t> after_bursty;
    };
    // The Ack time-out settles at 0.5 s (a base of 1 s); a gap above its half
    // is bursty.
    const Case cases[] = {
        {"from 256", 5, {128, 64}},
        {"from 8", 0, {4, 4, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SendWindow w(1s);
        Instant now{};
        run_cycles(w, now, c.calm_cycles, 10ms, 100us);
        const auto windows =
            run_cycles(w, now, static_cast<int>(c.after_bursty.size()), 10ms, 600ms);
        EXPECT_EQ(windows, c.after_bursty);
    }
}

TEST(SendWindow, OnlyAGapAboveHalfTheTimeOutIsBursty) {
    struct Case {
        Duration gap;
        std::uint32_t want;
    };
    const Case cases[] = {{250ms, 32}, {250ms + 1ns, 8}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        SendWindow w(1s);
        Instant now{};
        run_cycles(w, now, 1, 10ms, 100us);
        ASSERT_EQ(w.window(), 16u);
        ASSERT_EQ(w.rtt().ack_timeout(), 500ms);
        // One frame at a time, each answered after 10 ms, so the time-out
        // stays at 0.5 s while the Acks come `gap` apart.
        for (int i = 0; i < 16; ++i) {
            w.on_send(now);
            now += 10ms;
            w.on_ack(now);
            now += c.gap - 10ms;
        }
        EXPECT_EQ(w.window(), c.want);
    }
}

TEST(SendWindow, StaysWithoutARoundTripSample) {
    // Acks with nothing recorded in flight give no sample, so no growth.
    SendWindow w(1s);
    Instant now{};
    for (int i = 0; i < 8; ++i) {
        w.on_ack(now);
        now += 1ms;
    }
    EXPECT_FALSE(w.rtt().smoothed());
    EXPECT_EQ(w.window(), 8u);
}

TEST(SendWindow, AcksAnswerTheOldestFrameInFlight) {
    SendWindow w(8s);
    const Instant t0{};
    w.on_send(t0);
    w.on_send(t0 + 100ms);
    EXPECT_EQ(w.in_flight(), 2u);
    w.on_ack(t0 + 400ms);  // pairs with the first send: 400 ms
    EXPECT_EQ(w.rtt().smoothed(), Duration(400ms));
    EXPECT_EQ(w.in_flight(), 1u);
}

TEST(RttEstimator, SmoothsAndClampsTheAckTimeOut) {
    struct Case {
        const char* name;
        Duration base;
        std::vector<Duration> samples;
        Duration smoothed;
        Duration timeout;
    };
    const Case cases[] = {
        {"steady 10 ms on a direct link settles at half the base", 1s,
         std::vector<Duration>(20, 10ms), 10ms, 500ms},
        {"one sample is taken as it is", 8s, {2s}, 2s, 6s},
        {"later samples weigh a quarter", 8s, {100ms, 200ms}, 125ms, 4s},
        {"slow round trips are capped at the base", 8s, {5s}, 5s, 8s},
        {"an odd number of seconds halves to the half second", 3s, {1ms}, 1ms, 1500ms},
        {"a zero sample", 1s, {0s}, 0s, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RttEstimator rtt(c.base);
        EXPECT_EQ(rtt.ack_timeout(), c.base);
        for (const auto s : c.samples) {
            rtt.record_sample(s);
        }
        ASSERT_TRUE(rtt.smoothed());
        EXPECT_EQ(*rtt.smoothed(), c.smoothed);
        EXPECT_EQ(rtt.ack_timeout(), c.timeout);
    }
}

}  // namespace
}  // namespace crvn::tcp_transfer
