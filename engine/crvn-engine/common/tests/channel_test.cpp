#include "crvn/common/channel.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "crvn/common/with_timeout.h"

namespace crvn {
namespace {

using namespace std::chrono_literals;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.run();
    io.restart();
    return fut.get();
}

TEST(UnboundedChannel, DeliversInOrderFromManyThreadsThenEndsWhenClosed) {
    asio::io_context io;
    UnboundedChannel<int> ch;
    constexpr int kPerThread = 1000;
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ch.send(t * kPerThread + i);
            }
        });
    }
    std::thread closer([&] {
        for (auto& s : senders) {
            s.join();
        }
        ch.close();
    });
    auto got = run(io, [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> v;
        while (auto x = co_await ch.recv()) {
            v.push_back(*x);
        }
        co_return v;
    }());
    closer.join();
    ASSERT_EQ(got.size(), 4u * kPerThread);
    // Per sender, order is kept.
    std::vector<int> last(4, -1);
    for (int x : got) {
        EXPECT_GT(x, last[x / kPerThread]);
        last[x / kPerThread] = x;
    }
    EXPECT_FALSE(ch.send(1));
}

TEST(UnboundedChannel, RecvUnderTimeoutIsCancelledCleanlyAndChannelStaysUsable) {
    asio::io_context io;
    UnboundedChannel<int> ch;
    auto first = run(io, with_timeout(20ms, ch.recv()));
    EXPECT_FALSE(first.has_value());  // timed out, no value
    ch.send(7);
    auto second = run(io, with_timeout(5s, ch.recv()));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(**second, 7);
}

TEST(UnboundedChannel, OutlivesTheEventLoopItsReceiverWaitedOn) {
    UnboundedChannel<int> ch;
    {
        asio::io_context io;
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { co_await ch.recv(); }, asio::detached);
        io.run_one();  // the receiver parks
        io.stop();
    }                         // the loop is destroyed with the receiver still parked
    EXPECT_TRUE(ch.send(1));  // must not post to the destroyed loop
    ch.close();
}

// A strand whose copies, on a thread that asked for it, take a while to go
// away: it widens the moment in which a waking sender still holds the
// receiver's executor after handing it the completion.
thread_local bool t_linger = false;

class LingeringStrand : public asio::strand<asio::io_context::executor_type> {
  public:
    using Base = asio::strand<asio::io_context::executor_type>;
    explicit LingeringStrand(Base base) : Base(std::move(base)) {}
    LingeringStrand(const LingeringStrand&) = default;
    LingeringStrand(LingeringStrand&&) = default;
    LingeringStrand& operator=(const LingeringStrand&) = default;
    LingeringStrand& operator=(LingeringStrand&&) = default;
    ~LingeringStrand() {
        if (t_linger) {
            std::this_thread::sleep_for(5ms);
        }
    }
};

TEST(UnboundedChannel, ASenderOnAnotherThreadNeverOutlivesTheLoopItWoke) {
    // The loop is torn down as soon as its receiver has run, while the waking
    // sender on its own thread is still finishing the wake-up. The parked
    // receiver is a plain handler on the strand, so the strand is what the
    // sender holds.
    for (int round = 0; round < 20; ++round) {
        auto list = std::make_shared<detail::WaitList>();
        bool ready = false;
        auto io = std::make_unique<asio::io_context>(1);
        auto work = asio::make_work_guard(*io);
        std::thread loop([&] { io->run(); });
        OneShot<bool> woken;
        list->async_wait([&] { return ready; },
                         asio::bind_executor(LingeringStrand(asio::make_strand(*io)),
                                             [&](std::error_code ec) { woken.send(!ec); }));
        std::thread sender([&] {
            t_linger = true;
            std::vector<std::unique_ptr<detail::ParkedWaiter>> waiters;
            {
                std::lock_guard lock(list->mutex);
                ready = true;
                waiters = list->take_waiters();
            }
            detail::WaitList::wake(std::move(waiters));
        });
        EXPECT_EQ(woken.recv_blocking(), true);
        work.reset();
        loop.join();
        io.reset();
        sender.join();
    }
}

TEST(UnboundedChannel, AWakerOnAnotherThreadLeavesTheCancellationSlotToTheHandlersExecutor) {
    // The slot belongs to the handler's owner (a parallel group, say), which
    // may be emitting a cancellation on it on its own strand while another
    // thread wakes the waiter: the waker must not touch it. The loop does not
    // run until the wake-up is over, so what the waker did is seen alone.
    asio::io_context io(1);
    asio::cancellation_signal signal;
    auto list = std::make_shared<detail::WaitList>();
    bool ready = false;
    std::optional<std::error_code> result;
    list->async_wait([&] { return ready; },
                     asio::bind_cancellation_slot(
                         signal.slot(), asio::bind_executor(asio::make_strand(io),
                                                            [&](std::error_code ec) { result = ec; })));
    ASSERT_TRUE(signal.slot().has_handler());
    std::thread sender([&] {
        std::vector<std::unique_ptr<detail::ParkedWaiter>> waiters;
        {
            std::lock_guard lock(list->mutex);
            ready = true;
            waiters = list->take_waiters();
        }
        detail::WaitList::wake(std::move(waiters));
    });
    sender.join();
    EXPECT_TRUE(signal.slot().has_handler());
    // A cancellation between the wake-up and the completion finds nothing to
    // cancel; the completion clears the slot on the handler's executor.
    signal.emit(asio::cancellation_type::terminal);
    io.run();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    EXPECT_FALSE(signal.slot().has_handler());
}

TEST(OneShot, ValueReachesAPlainThreadOrACoroutineOnce) {
    OneShot<std::string> ready;
    std::thread worker([&] { EXPECT_TRUE(ready.send("up")); });
    EXPECT_EQ(ready.recv_blocking(), "up");
    worker.join();
    EXPECT_FALSE(ready.send("again"));

    asio::io_context io;
    OneShot<int> closed;
    closed.close();
    EXPECT_FALSE(run(io, closed.recv()).has_value());
}

TEST(Watch, ChangedWaitsForANewerVersion) {
    asio::thread_pool pool(2);
    Watch<int> w(0);
    auto fut = asio::co_spawn(pool, w.changed(w.version()), asio::use_future);
    EXPECT_EQ(fut.wait_for(10ms), std::future_status::timeout);
    w.set(5);
    auto [value, version] = fut.get();
    EXPECT_EQ(value, 5);
    EXPECT_EQ(version, 1u);
    pool.join();
}

}  // namespace
}  // namespace crvn
