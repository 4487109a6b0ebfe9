#pragma once
// A time limit on each read of a stream that costs the reader a clock read
// per frame instead of a timer per frame. The reader arms the watchdog before
// a read and disarms it after; a read still pending at its deadline makes the
// watchdog run its expiry action (closing the stream, which ends the read).
// One timer serves every read: it is reset only when a deadline comes earlier
// than the one it waits for, and otherwise re-aimed when it fires.
//
// The watchdog and its reader must run on one strand.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

namespace crvn::tcp_transfer::detail {

class ReadWatchdog {
  public:
    using Clock = std::chrono::steady_clock;

    // Starts the watchdog coroutine on `strand`.
    ReadWatchdog(const asio::any_io_executor& strand, std::function<void()> on_expiry);
    // Stops it; the expiry action never runs afterwards.
    ~ReadWatchdog();
    ReadWatchdog(const ReadWatchdog&) = delete;
    ReadWatchdog& operator=(const ReadWatchdog&) = delete;

    void arm(Clock::duration limit);
    void disarm();
    // The deadline of an armed read passed.
    bool fired() const;

  private:
    struct State;
    static asio::awaitable<void> run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
};

}  // namespace crvn::tcp_transfer::detail
