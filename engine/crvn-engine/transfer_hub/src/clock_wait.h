#pragma once
// Waits measured on the hub's clock rather than on the machine's, so the
// long time rules (the 120 s pairing windows) follow a test clock.

#include <crvn/platform/clock.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace crvn::transfer_hub::detail {

// Completes once the clock reads `deadline` or later, or when cancelled.
// Sleeps in steps of at most `poll`, so a clock moved forward by a test is
// noticed within one step; on the real clock the last step ends on time.
inline asio::awaitable<void> wait_until(const platform::Clock& clock,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds poll) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
        const auto now = clock.now_steady();
        if (now >= deadline) {
            co_return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
        timer.expires_after(std::min<std::chrono::nanoseconds>(left, poll));
        std::error_code ec;
        auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
        if (ec) {
            co_return;  // cancelled: the operation raced against this one won
        }
    }
}

// The operation's value, or none when the clock reached the deadline first
// (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> until_deadline(const platform::Clock& clock,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::milliseconds poll,
                                                 asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    auto waiter = wait_until(clock, deadline, poll);
    // Named locals: GCC 12 mishandles temporaries inside co_await.
    auto race = std::move(op) || std::move(waiter);
    auto result = co_await std::move(race);
    if (result.index() == 0) {
        co_return std::optional<T>(std::move(std::get<0>(result)));
    }
    co_return std::nullopt;
}

// Runs `op` on a strand of its own and waits for it. The two branches of a
// race (`||`, with_timeout) are spawned on the current executor, and on a
// loop run by several threads the winner's cancellation of the loser could
// meet the loser still setting up on another thread. On a strand the
// branches take turns, whoever runs the loop.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> op) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    T result = co_await std::move(spawned);
    co_return result;
}

inline asio::awaitable<void> on_own_strand(asio::awaitable<void> op) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto spawned = asio::co_spawn(strand, std::move(op), asio::use_awaitable);
    co_await std::move(spawned);
}

// Sleeps for `pause` of real time.
inline asio::awaitable<void> pause_for(std::chrono::milliseconds pause) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(pause);
    std::error_code ec;
    auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_await std::move(wait);
}

}  // namespace crvn::transfer_hub::detail
