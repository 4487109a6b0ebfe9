/*
 * Holds a transfer while its pause flag is set, by polling the flags on a timer and suspending the
 * coroutine between looks.
 */
#include <crvn/tcp_transfer/pause.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace crvn::tcp_transfer {

asio::awaitable<TransferResult<void>> wait_while_paused(session::SharedFlag pause,
                                                        session::SharedFlag cancel,
                                                        std::chrono::milliseconds poll_interval) {
    std::optional<asio::steady_timer> timer;
    for (;;) {
        // Cancel is tested before pause, so a transfer that is both paused and cancelled ends. A
        // null flag counts as not set.
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            co_return std::unexpected(TransferError::canceled());
        }
        if (!pause || !pause->load(std::memory_order_relaxed)) {
            co_return TransferResult<void>{};
        }
        // The timer is created on the first paused round and reused, so an unpaused call needs
        // none.
        if (!timer) {
            timer.emplace(co_await asio::this_coro::executor);
        }
        timer->expires_after(poll_interval);
        std::error_code ec;
        auto op = timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(op);
        if (ec) {
            // The wait itself was cancelled: the caller is giving up on the transfer.
            co_return std::unexpected(TransferError::canceled());
        }
    }
}

}  // namespace crvn::tcp_transfer
