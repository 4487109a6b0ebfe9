#pragma once
// Runs an awaitable against a deadline. When the deadline passes first the
// operation is cancelled (per-operation cancellation: socket reads, timers and
// our channels honour it) and the result is empty.

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace crvn {

// The operation's value, or none on time-out.
template <class T, class Rep, class Period>
    requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(std::chrono::duration<Rep, Period> timeout,
                                               asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    // Built as a named local: GCC 12 mishandles temporaries inside co_await.
    auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
    auto result = co_await std::move(race);
    if (result.index() == 0) {
        co_return std::optional<T>(std::move(std::get<0>(result)));
    }
    co_return std::nullopt;
}

// True when the operation finished in time.
template <class Rep, class Period>
asio::awaitable<bool> with_timeout(std::chrono::duration<Rep, Period> timeout,
                                   asio::awaitable<void> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(timeout);
    // Built as a named local: GCC 12 mishandles temporaries inside co_await.
    auto race = std::move(op) || timer.async_wait(asio::use_awaitable);
    auto result = co_await std::move(race);
    co_return result.index() == 0;
}

}  // namespace crvn
