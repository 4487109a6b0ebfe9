// The hub's runtime: tasks dealt out to the workers in turn, every step of a
// task on its own worker, and a stop that drops tasks parked with sockets
// and timers of other workers.

#include <crvn/transfer_hub/runtime_pool.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace crvn::transfer_hub {
namespace {

using namespace std::chrono_literals;

// Spawns `body(args...)` from a worker of `pool`, the way the hub's tasks
// spawn theirs. The coroutine gets its state as parameters: a lambda's
// captures would go with the lambda.
template <class Body, class... Args>
void spawn_from_worker(RuntimePool& pool, Body body, Args... args) {
    asio::post(pool.first(), [body, args...] {
        ASSERT_NE(RuntimePool::current(), nullptr);
        asio::co_spawn(task_executor(asio::any_io_executor{}), body(args...), asio::detached);
    });
}

TEST(RuntimePool, TasksGoToTheWorkersInTurnAndEachStaysOnItsOwn) {
    constexpr int kWorkers = 4;
    constexpr int kTasks = 12;
    RuntimePool pool(kWorkers);
    pool.start("crvn-test-pool");

    struct Seen {
        std::mutex mutex;
        std::vector<std::thread::id> first_step;
        int moved = 0;
        int done = 0;
    };
    auto seen = std::make_shared<Seen>();
    std::promise<void> all_done;
    auto finished = all_done.get_future();
    auto signal = std::make_shared<std::promise<void>>(std::move(all_done));

    for (int t = 0; t < kTasks; ++t) {
        spawn_from_worker(
            pool,
            [](std::shared_ptr<Seen> seen,
               std::shared_ptr<std::promise<void>> signal) -> asio::awaitable<void> {
                const auto me = std::this_thread::get_id();
                {
                    std::lock_guard lock(seen->mutex);
                    seen->first_step.push_back(me);
                }
                // Timers and a loopback connection: each completion resumes the
                // task, and every resumption must find it on the same thread.
                auto ex = co_await asio::this_coro::executor;
                bool moved = false;
                for (int step = 0; step < 5; ++step) {
                    asio::steady_timer timer(ex, 1ms);
                    // Named locals: GCC 12 mishandles temporaries inside co_await.
                    auto wait = timer.async_wait(asio::use_awaitable);
                    co_await std::move(wait);
                    moved = moved || std::this_thread::get_id() != me;
                }
                asio::ip::tcp::acceptor acceptor(ex, {asio::ip::address_v4::loopback(), 0});
                asio::ip::tcp::socket client(ex);
                auto connect = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
                co_await std::move(connect);
                moved = moved || std::this_thread::get_id() != me;
                auto accept = acceptor.async_accept(asio::use_awaitable);
                auto server = co_await std::move(accept);
                moved = moved || std::this_thread::get_id() != me;
                std::lock_guard lock(seen->mutex);
                seen->moved += moved ? 1 : 0;
                if (++seen->done == kTasks) {
                    signal->set_value();
                }
            },
            seen, signal);
    }
    ASSERT_EQ(finished.wait_for(30s), std::future_status::ready);
    pool.stop();
    pool.join();

    std::lock_guard lock(seen->mutex);
    EXPECT_EQ(seen->moved, 0);
    // Twelve tasks over four workers, dealt in turn: three each.
    std::multiset<std::thread::id> per_thread(seen->first_step.begin(), seen->first_step.end());
    std::set<std::thread::id> threads(seen->first_step.begin(), seen->first_step.end());
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(kWorkers));
    for (const auto& id : threads) {
        EXPECT_EQ(per_thread.count(id), static_cast<std::size_t>(kTasks / kWorkers));
    }
}

TEST(RuntimePool, OutsideAWorkerATaskGoesBesideTheGivenExecutor) {
    asio::io_context io;
    std::thread::id ran_on;
    auto body = [](std::thread::id* out) -> asio::awaitable<void> {
        *out = std::this_thread::get_id();
        co_return;
    };
    asio::co_spawn(task_executor(io.get_executor()), body(&ran_on), asio::detached);
    EXPECT_EQ(RuntimePool::current(), nullptr);
    io.run();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

// Stopping drops every parked task. A task parked on one worker may hold a
// socket and a timer of another (an accepted connection is handed to the
// worker of the task that serves it); dropping it must find that worker's
// services still in place, whatever the order the loops go in.
TEST(RuntimePool, AStopDropsTasksParkedWithObjectsOfOtherWorkers) {
    auto pool = std::make_unique<RuntimePool>(4);
    pool->start("crvn-test-pool");
    std::atomic<int> parked{0};
    for (int t = 0; t < 8; ++t) {
        // Two workers in turn: never the same one.
        auto own = pool->next();
        auto foreign = pool->next();
        auto body = [](asio::io_context::executor_type foreign, std::atomic<int>* parked,
                       bool on_own) -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::acceptor acceptor(foreign, {asio::ip::address_v4::loopback(), 0});
            asio::ip::tcp::socket client(ex);
            client.connect(acceptor.local_endpoint());
            asio::ip::tcp::socket accepted = acceptor.accept();
            asio::steady_timer foreign_timer(foreign, 1h);
            parked->fetch_add(1);
            // Parked on a read that never completes, on its own worker's
            // socket or on the other worker's, holding objects of both.
            char byte = 0;
            std::error_code ec;
            auto& parked_on = on_own ? client : accepted;
            auto read = parked_on.async_read_some(asio::buffer(&byte, 1),
                                                  asio::redirect_error(asio::use_awaitable, ec));
            co_await std::move(read);
            auto wait = foreign_timer.async_wait(asio::use_awaitable);
            co_await std::move(wait);
        };
        asio::co_spawn(asio::make_strand(own), body(foreign, &parked, t % 2 == 0), asio::detached);
    }
    const auto cap = std::chrono::steady_clock::now() + 30s;
    while (parked.load() < 8 && std::chrono::steady_clock::now() < cap) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(parked.load(), 8);
    pool.reset();
}

}  // namespace
}  // namespace crvn::transfer_hub
