#include "crvn/common/channel.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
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
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { co_await ch.recv(); }, asio::detached);
        io.run_one();  // the receiver parks
        io.stop();
    }  // the loop is destroyed with the receiver still parked
    EXPECT_TRUE(ch.send(1));  // must not post to the destroyed loop
    ch.close();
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
