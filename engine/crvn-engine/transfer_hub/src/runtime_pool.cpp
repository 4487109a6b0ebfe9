/*
 * Runs one thread per io_context loop and hands out loop executors so that work spreads over the
 * threads. Work guards keep idle loops running until stop() drops them and stops the loops; join()
 * then waits for the threads. The destructor does both before it destroys parked tasks. A
 * thread-local pointer marks the pool's own threads, which is how task_executor() chooses between
 * the next loop and the executor it was given.
 */
#include <crvn/common/log.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/runtime_pool.h>
#include <pthread.h>

#include <algorithm>
#include <asio/strand.hpp>
#include <exception>
#include <string>

namespace crvn::transfer_hub {
namespace {

thread_local RuntimePool* this_threads_pool = nullptr;

}  // namespace

RuntimePool::RuntimePool(int workers) {
    // Zero or negative counts become one loop, so next() never divides by zero and first() has a
    // loop to return.
    const int n = std::max(workers, 1);
    loops_.reserve(static_cast<std::size_t>(n));
    keep_running_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        loops_.push_back(std::make_unique<Loop>());
        keep_running_.push_back(asio::make_work_guard(*loops_.back()));
    }
}

RuntimePool::~RuntimePool() {
    stop();
    join();
    // Every loop's parked tasks go first, while all loops still exist; only
    // then the loops themselves.
    for (auto& loop : loops_) {
        loop->shutdown();
    }
    keep_running_.clear();
    loops_.clear();
}

void RuntimePool::start(std::string_view name) {
    // Linux allows 15 characters plus the terminator and rejects longer names, so
    // "crvn-transfer-worker" becomes "crvn-transfer-w".
    const std::string thread_name(name.substr(0, 15));
    threads_.reserve(loops_.size());
    for (auto& loop : loops_) {
        Loop* mine = loop.get();
        threads_.emplace_back([this, mine] {
            this_threads_pool = this;
            for (;;) {
                try {
                    // A handler's exception leaves run() without stopping the loop, so it can be
                    // entered again at once.
                    mine->run();
                    return;
                } catch (const std::exception& e) {
                    log::error(kLogTarget, "transfer hub worker caught a failure",
                               {{"error", e.what()}});
                }
            }
        });
        pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
    }
}

void RuntimePool::stop() {
    for (auto& guard : keep_running_) {
        guard.reset();
    }
    for (auto& loop : loops_) {
        loop->stop();
    }
}

void RuntimePool::join() {
    for (auto& thread : threads_) {
        if (thread.joinable()) {
            thread.join();
        }
    }
    threads_.clear();
}

asio::io_context::executor_type RuntimePool::next() {
    // With three loops, counter values 3, 4 and 5 pick loops 0, 1 and 2.
    const unsigned i = turn_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
    return loops_[i]->get_executor();
}

asio::io_context::executor_type RuntimePool::first() {
    return loops_.front()->get_executor();
}

RuntimePool* RuntimePool::current() {
    return this_threads_pool;
}

asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
    if (RuntimePool* pool = RuntimePool::current()) {
        return asio::make_strand(pool->next());
    }
    using Plain = asio::io_context::executor_type;
    // Unwrapping gives the new task its own strand instead of queueing it behind the caller's.
    if (const auto* strand = ex.target<asio::strand<Plain>>()) {
        return asio::make_strand(strand->get_inner_executor());
    }
    if (const auto* plain = ex.target<Plain>()) {
        return asio::make_strand(*plain);
    }
    return asio::make_strand(ex);
}

}  // namespace crvn::transfer_hub
