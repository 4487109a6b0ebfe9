#pragma once
// How worker threads wake the one coroutine that waits for their results,
// without allocating: an eventfd the coroutine reads through Asio, and a
// parked flag behind a mutex that also guards whatever the condition reads.
// A wake written before the coroutine starts reading stays in the counter, so
// none is lost; a stale one only makes the next wait look again.

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <system_error>

namespace crvn::tcp_transfer::detail {

class Wakeup {
  public:
    static std::expected<std::unique_ptr<Wakeup>, std::error_code> create(
        const asio::any_io_executor& executor);

    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;

    std::mutex& mutex() { return mutex_; }

    // With mutex() held: wakes the waiter if it is parked. Any thread.
    void wake_locked() noexcept;
    // Takes mutex() and wakes the waiter.
    void wake() noexcept;

    // Returns once pred(), evaluated with mutex() held, is true. False when
    // the wait itself failed or was cancelled. One waiter at a time.
    template <class Pred>
    asio::awaitable<bool> wait_until(Pred pred) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (pred()) {
                    parked_ = false;
                    co_return true;
                }
                parked_ = true;
            }
            auto op = read_once();
            const bool ok = co_await std::move(op);
            if (!ok) {
                std::lock_guard lock(mutex_);
                parked_ = false;
                co_return false;
            }
        }
    }

  private:
    explicit Wakeup(asio::posix::stream_descriptor fd);
    asio::awaitable<bool> read_once();

    std::mutex mutex_;
    bool parked_ = false;
    int fd_ = -1;
    std::uint64_t counter_ = 0;
    asio::posix::stream_descriptor descriptor_;
};

}  // namespace crvn::tcp_transfer::detail
