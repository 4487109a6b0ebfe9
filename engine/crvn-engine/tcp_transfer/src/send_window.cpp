/*
 * Paces a sender by its acknowledgements. Send times queue in a ring, each ack pairs with the
 * oldest for a round-trip sample, and each full cycle of acks resizes the window.
 */
#include <crvn/tcp_transfer/send_window.h>

#include <algorithm>
#include <cmath>

namespace crvn::tcp_transfer {

namespace {

// A real multiple of a duration, rounded to whole nanoseconds.
Duration scaled(Duration d, double factor) {
    return Duration(
        static_cast<Duration::rep>(std::llround(static_cast<double>(d.count()) * factor)));
}

}  // namespace

Duration half_of(Duration d) {
    return Duration(d.count() / 2);
}

RttEstimator::RttEstimator(Duration base_ack_timeout)
    : ack_timeout_(base_ack_timeout), base_(base_ack_timeout) {}

void RttEstimator::record_sample(Duration sample) {
    if (!smoothed_) {
        smoothed_ = sample;
    } else {
        smoothed_ = scaled(*smoothed_, 0.75) + scaled(sample, 0.25);
    }
    // With a 10 s base, a first sample of 1 s gives 3 s, which the lower bound raises to 5 s.
    ack_timeout_ = std::clamp(3 * *smoothed_, half_of(base_), base_);
}

SendWindow::SendWindow(Duration base_ack_timeout) : rtt_(base_ack_timeout) {}

void SendWindow::on_send(Instant t) {
    // In a full ring the next slot is the oldest unanswered send, so this one goes unrecorded.
    if (count_ >= in_flight_.size()) {
        return;
    }
    in_flight_[(head_ + count_) % in_flight_.size()] = t;
    ++count_;
}

void SendWindow::on_ack(Instant t) {
    if (count_ > 0) {
        const Instant sent = in_flight_[head_];
        head_ = (head_ + 1) % in_flight_.size();
        --count_;
        rtt_.record_sample(std::max(Duration(t - sent), Duration(0)));
    }
    if (cycle_previous_ack_) {
        cycle_largest_gap_ = std::max(cycle_largest_gap_, Duration(t - *cycle_previous_ack_));
    }
    cycle_previous_ack_ = t;
    ++cycle_acks_;
    if (cycle_acks_ >= cycle_length_) {
        end_cycle();
    }
}

void SendWindow::end_cycle() {
    // The time-out already includes this ack's sample. At 5 s, a gap above 2.5 s halves the
    // window.
    if (cycle_largest_gap_ > half_of(rtt_.ack_timeout())) {
        window_ = std::max(window_ / 2, kMin);
    } else if (rtt_.smoothed()) {
        window_ = std::min(window_ * 2, kMax);
    }
    cycle_length_ = window_;
    cycle_acks_ = 0;
    cycle_largest_gap_ = Duration(0);
    // The pause between two cycles counts in neither.
    cycle_previous_ack_.reset();
}

}  // namespace crvn::tcp_transfer
