/*
 * Runs posted jobs on detached threads that start on demand and end after idle_exit without work.
 * The pool and its threads share one State, whose mutex guards the queue and the counts. The
 * destructor only sets stopping and wakes the threads; it does not wait for them.
 */
#include <crvn/tcp_transfer/source_pool.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace crvn::tcp_transfer {

struct SourcePool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    std::size_t idle = 0;
    std::size_t alive = 0;
    bool stopping = false;
    std::chrono::milliseconds idle_exit;

    static void run(const std::shared_ptr<State>& state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            if (state->jobs.empty()) {
                // Looked at only when the queue is empty, so a running thread still finishes the
                // queued jobs after the pool is gone.
                if (state->stopping) {
                    break;
                }
                ++state->idle;
                const bool woken = state->wake.wait_for(lock, state->idle_exit, [&] {
                    return !state->jobs.empty() || state->stopping;
                });
                --state->idle;
                // False means the time ran out with no job and no stop. The predicate is checked
                // under the lock, so a job posted just at the timeout is still taken.
                if (!woken) {
                    break;  // idle for long enough: end
                }
                continue;
            }
            Job job = std::move(state->jobs.front());
            state->jobs.pop_front();
            // Unlocked while the job runs, so other threads can take jobs and the job itself may
            // call post.
            lock.unlock();
            job();
            job = nullptr;  // what it held goes before the next wait
            lock.lock();
        }
        --state->alive;
    }
};

SourcePool::SourcePool(std::chrono::milliseconds idle_exit) : state_(std::make_shared<State>()) {
    state_->idle_exit = idle_exit;
}

SourcePool::~SourcePool() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_all();
}

void SourcePool::post(Job job) {
    bool start = false;
    {
        std::lock_guard lock(state_->mutex);
        // The comparison below counts this job too: one idle thread and one job still queued give
        // 1 < 2, so a thread starts.
        state_->jobs.push_back(std::move(job));
        // Every idle thread may already be promised to a job queued before.
        if (state_->idle < state_->jobs.size()) {
            ++state_->alive;
            start = true;
        }
    }
    if (!start) {
        state_->wake.notify_one();
        return;
    }
    try {
        // Captures the shared state rather than this, because the detached thread may outlive the
        // pool.
        std::thread thread([state = state_] { State::run(state); });
        pthread_setname_np(thread.native_handle(), "crvn-source");
        thread.detach();
    } catch (const std::system_error&) {
        // No thread to be had: a thread alive takes the job when it is free.
        std::lock_guard lock(state_->mutex);
        --state_->alive;
    }
    // Also needed when no thread could be started: an idle one may be there to take the job.
    state_->wake.notify_one();
}

std::size_t SourcePool::threads() const {
    std::lock_guard lock(state_->mutex);
    return state_->alive;
}

}  // namespace crvn::tcp_transfer
