#pragma once
// Threads for the calls that touch a file being sent: opening it, reading
// and hashing it. On a stalled network or FUSE mount such a call may not
// return for minutes, or until the mount comes back; it must then hold up
// neither the batch that gave up on it nor any other transfer. So a job
// never waits behind a held-up one: an idle thread takes it, or a new one
// is started. Threads left idle for a while end; one still held up when
// the pool goes away ends once its call returns.

#include <chrono>
#include <functional>
#include <memory>

namespace crvn::tcp_transfer {

class SourcePool {
  public:
    using Job = std::move_only_function<void()>;

    explicit SourcePool(std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
    // Idle threads end at once; busy ones when their job returns. Jobs not
    // yet started still run.
    ~SourcePool();
    SourcePool(const SourcePool&) = delete;
    SourcePool& operator=(const SourcePool&) = delete;

    // Runs `job` on a thread of its own as soon as one is free or made.
    // Whatever the job touches it must own (or share): it may outlive the
    // caller's wait and the pool.
    void post(Job job);

    // Threads alive now, busy or idle (tests).
    std::size_t threads() const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace crvn::tcp_transfer
