#pragma once
// The hub's runtime: kRuntimeWorkers worker threads, each running an event
// loop of its own. A task is placed on one worker when it is spawned and all
// its steps, its sockets and its timers stay there; tasks are dealt out to
// the workers in turn, so different tasks run in parallel. A connection's
// reads, writes and resumptions then never hop between threads: on one
// shared loop every completion could wake another worker, and those wakes
// cost more than the transfer's own work per chunk.

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

namespace crvn::transfer_hub {

class RuntimePool {
  public:
    explicit RuntimePool(int workers);
    // Stops the loops if they still run, joins the threads, then drops every
    // task still parked, with all loops still in place: a parked task may
    // hold a socket or timer of another worker.
    ~RuntimePool();

    RuntimePool(const RuntimePool&) = delete;
    RuntimePool& operator=(const RuntimePool&) = delete;

    // Starts the worker threads, each named `name`. Throws std::system_error
    // when a thread cannot be made; the ones made are joined by the destructor.
    void start(std::string_view name);
    // Lets the loops return at once, leaving what is still queued.
    void stop();
    void join();

    // The executor of the next worker in turn.
    asio::io_context::executor_type next();
    // The first worker's executor (the hub's main task runs there).
    asio::io_context::executor_type first();

    // The pool whose worker runs the calling thread; null elsewhere.
    static RuntimePool* current();

  private:
    // One event loop that can drop its parked tasks before it goes.
    struct Loop : asio::io_context {
        Loop() : asio::io_context(1) {}
        using asio::io_context::shutdown;
    };

    std::vector<std::unique_ptr<Loop>> loops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;
    std::vector<std::thread> threads_;
    std::atomic<unsigned> turn_{0};
};

// Where a new task of the hub runs, on a strand of its own (the branches of
// a race inside it then take turns): the next worker when called on a worker
// of the hub's runtime, else beside `ex` (a loop a test runs itself).
asio::any_io_executor task_executor(const asio::any_io_executor& ex);

}  // namespace crvn::transfer_hub
