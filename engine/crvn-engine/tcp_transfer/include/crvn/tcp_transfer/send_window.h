#pragma once
// The sender's pacing: a window of unacknowledged Data frames that doubles
// after every calm cycle of Acks once a round-trip time is known and halves
// after a cycle in which two Acks were far apart, and the round-trip estimate
// that sets how long the sender waits for the next Ack.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace crvn::tcp_transfer {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

class RttEstimator {
  public:
    // Both time-outs start at the base.
    explicit RttEstimator(Duration base_ack_timeout);

    // Smoothed = the first sample, then 0.75 x smoothed + 0.25 x sample; the
    // time-out becomes 3 x smoothed, clamped into [base / 2, base].
    void record_sample(Duration sample);

    std::optional<Duration> smoothed() const { return smoothed_; }
    Duration ack_timeout() const { return ack_timeout_; }
    Duration base_ack_timeout() const { return base_; }

  private:
    std::optional<Duration> smoothed_;
    Duration ack_timeout_;
    Duration base_;
};

class SendWindow {
  public:
    static constexpr std::uint32_t kInitial = 8;
    static constexpr std::uint32_t kMin = 4;
    static constexpr std::uint32_t kMax = 256;

    explicit SendWindow(Duration base_ack_timeout);

    std::uint32_t window() const { return window_; }
    std::size_t in_flight() const { return count_; }
    // Another Data frame may go out.
    bool has_room() const { return count_ < window_; }
    const RttEstimator& rtt() const { return rtt_; }

    // A Data frame was written at `t`. Only while has_room().
    void on_send(Instant t);
    // An accepting Ack arrived at `t`: it answers the oldest frame in flight
    // (Acks are matched by arrival order only), gives a round-trip sample and
    // may end the cycle, resizing the window.
    void on_ack(Instant t);

  private:
    void end_cycle();

    RttEstimator rtt_;
    std::uint32_t window_ = kInitial;
    // Send instants of the frames in flight, oldest first (never more than kMax).
    std::array<Instant, kMax> in_flight_{};
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    // The current cycle of Acks.
    std::uint32_t cycle_length_ = kInitial;
    std::uint32_t cycle_acks_ = 0;
    Duration cycle_largest_gap_{0};
    std::optional<Instant> cycle_previous_ack_;
};

// Halves a duration the way the time-out rules do: seconds and nanoseconds
// separately, half a second added for odd seconds (the whole-nanosecond half).
Duration half_of(Duration d);

}  // namespace crvn::tcp_transfer
