/*
 * One coroutine sleeps on one timer and shares its State with the owning object, so the State
 * outlives that object until the coroutine ends. Arming moves the timer only for an earlier
 * deadline; a later one is noticed when the timer fires. Expiry ends the coroutine, so arming
 * after it has no effect.
 */
#include "read_watchdog.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace crvn::tcp_transfer::detail {

struct ReadWatchdog::State {
    explicit State(const asio::any_io_executor& strand, std::function<void()> action)
        : timer(strand), on_expiry(std::move(action)) {}

    asio::steady_timer timer;
    std::function<void()> on_expiry;
    Clock::time_point deadline{};
    // What the timer waits for; max while nothing is armed.
    Clock::time_point timer_deadline = Clock::time_point::max();
    bool armed = false;
    bool fired = false;
    bool stopped = false;
};

ReadWatchdog::ReadWatchdog(const asio::any_io_executor& strand, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(strand, std::move(on_expiry))) {
    asio::co_spawn(strand, run(state_), asio::detached);
}

ReadWatchdog::~ReadWatchdog() {
    // Set before the cancel, so the woken coroutine leaves its loop instead of waiting again.
    state_->stopped = true;
    state_->on_expiry = nullptr;
    state_->timer.cancel();
}

void ReadWatchdog::arm(Clock::duration limit) {
    auto& s = *state_;
    s.deadline = Clock::now() + limit;
    s.armed = true;
    // With the timer aimed at 10 s, arming at 9 s for 5 s leaves it alone; it fires at 10 s and is
    // re-aimed at 14 s.
    if (s.deadline < s.timer_deadline) {
        s.timer_deadline = s.deadline;
        // Ends the pending wait; the watchdog then waits for this deadline.
        s.timer.expires_at(s.timer_deadline);
    }
}

void ReadWatchdog::disarm() {
    state_->armed = false;
}

bool ReadWatchdog::fired() const {
    return state_->fired;
}

asio::awaitable<void> ReadWatchdog::run(std::shared_ptr<State> state) {
    auto& s = *state;
    while (!s.stopped) {
        s.timer.expires_at(s.timer_deadline);
        std::error_code ec;
        auto wait = s.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
        if (s.stopped) {
            break;
        }
        if (ec) {
            continue;  // re-aimed at an earlier deadline
        }
        if (s.armed && Clock::now() >= s.deadline) {
            s.fired = true;
            s.stopped = true;
            if (s.on_expiry) {
                s.on_expiry();
            }
            break;
        }
        // Parked at max when disarmed, so the next arm with a nearer deadline moves the timer.
        s.timer_deadline = s.armed ? s.deadline : Clock::time_point::max();
    }
}

}  // namespace crvn::tcp_transfer::detail
