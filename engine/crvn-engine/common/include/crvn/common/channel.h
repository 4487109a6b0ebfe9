#pragma once
// Thread-safe channels for Asio coroutines: senders may be on any thread
// (or no event loop at all); receivers co_await on their own executor.
//
//   UnboundedChannel<T>  multi-producer queue; recv() gives none once closed and drained
//   OneShot<T>           one value, sent once; also waitable from a plain thread
//   Watch<T>             latest value with a version; changed() waits for a newer one
//
// A waiting receiver is woken by posting its completion to its own executor,
// with a work guard held so the event loop stays alive while it waits.

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace crvn {
namespace detail {

class WaitList;
class ParkedWaiter;

// What the waiters parked for one execution context share with that
// context's shutdown. A channel can outlive the event loop its receivers ran
// on, and a sender on another thread can be in the middle of waking one of
// them when that loop goes away. So every wake-up runs under this record's
// lock while the loop is alive, and the loop's shutdown waits for wake-ups
// under way, then drops what is still parked (as Asio drops its own pending
// operations): nothing of a loop is touched after it is gone.
struct LoopWaiters {
    struct Entry {
        std::weak_ptr<WaitList> list;
        const WaitList* raw = nullptr;
        std::uint64_t id = 0;
    };

    std::mutex mutex;
    std::condition_variable idle;
    bool alive = true;
    // Waiters taken out of their list and not yet woken.
    int in_flight = 0;
    std::vector<Entry> parked;
    // Waiters whose wake-up came after the loop had begun to shut down; the
    // shutdown destroys them on its own thread.
    std::vector<std::unique_ptr<ParkedWaiter>> orphans;

    void forget_locked(const WaitList* list, std::uint64_t id) {
        for (auto it = parked.begin(); it != parked.end(); ++it) {
            if (it->id == id && it->raw == list) {
                parked.erase(it);
                return;
            }
        }
    }
};

class ParkedWaiterService final : public asio::execution_context::service {
  public:
    using key_type = ParkedWaiterService;
    static inline asio::execution_context::id id;

    explicit ParkedWaiterService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx), waiters_(std::make_shared<LoopWaiters>()) {}

    const std::shared_ptr<LoopWaiters>& waiters() const { return waiters_; }

    void shutdown() override;

  private:
    std::shared_ptr<LoopWaiters> waiters_;
};

// A parked completion handler, type-erased and move-only.
class ParkedWaiter {
  public:
    virtual ~ParkedWaiter() = default;
    std::uint64_t id = 0;
    const WaitList* list = nullptr;
    std::shared_ptr<LoopWaiters> loop;

    // Completes the waiter through its own executor, or hands it to its
    // loop's shutdown when that loop is going away. Call after the waiter was
    // taken out of its list with the flight mark set (WaitList::take*).
    static void wake(std::unique_ptr<ParkedWaiter> waiter, std::error_code ec) {
        const auto loop = waiter->loop;
        std::unique_lock lock(loop->mutex);
        loop->forget_locked(waiter->list, waiter->id);
        if (loop->alive) {
            // Posting and letting go of every copy of the executor both
            // happen before the loop may finish shutting down.
            waiter->complete(ec);
            waiter.reset();
        } else {
            loop->orphans.push_back(std::move(waiter));
        }
        --loop->in_flight;
        lock.unlock();
        loop->idle.notify_all();
    }

  protected:
    // Posts the completion and releases the handler and its executor.
    virtual void complete(std::error_code ec) = 0;
};

template <class Handler>
class ParkedWaiterImpl final : public ParkedWaiter {
  public:
    explicit ParkedWaiterImpl(Handler h)
        : handler_(std::move(h)), work_(asio::get_associated_executor(*handler_)) {}

  protected:
    void complete(std::error_code ec) override {
        {
            // The work guard travels with the completion: released after the
            // handler ran, never after the loop may already have finished.
            auto ex = asio::get_associated_executor(*handler_);
            asio::post(ex, [h = std::move(*handler_), ec, work = std::move(*work_)]() mutable {
                // The slot is cleared here, on the handler's own executor:
                // the waker may be on any thread, and the handler's owner can
                // be emitting a cancellation on that same slot right now (a
                // parallel group whose other branch just finished). A
                // cancellation that comes before this finds the waiter gone
                // from its list and does nothing. On cancellation the slot's
                // own handler is what is running: leave it be.
                if (!ec) {
                    auto slot = asio::get_associated_cancellation_slot(h);
                    if (slot.is_connected()) {
                        slot.clear();
                    }
                }
                std::move(h)(ec);
            });
        }
        handler_.reset();
        work_.reset();
    }

  private:
    std::optional<Handler> handler_;
    std::optional<asio::executor_work_guard<asio::associated_executor_t<Handler>>> work_;
};

// Waiters of one channel, with the channel's mutex and a condition variable
// for waiters outside any event loop. Owned through a shared_ptr so that a
// cancellation arriving late never touches freed memory.
class WaitList : public std::enable_shared_from_this<WaitList> {
  public:
    std::mutex mutex;
    std::condition_variable cv;

    // Parks the handler unless ready() (checked under the mutex) already holds,
    // in which case it completes at once (through its executor). A parked wait
    // honours per-operation cancellation (so it composes with time-outs) and
    // then completes with operation_aborted.
    template <class Ready, class Token>
    auto async_wait(Ready ready, Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [self = shared_from_this(), ready](auto handler) {
                std::unique_lock lock(self->mutex);
                if (ready()) {
                    lock.unlock();
                    auto ex = asio::get_associated_executor(handler);
                    asio::post(ex, [h = std::move(handler)]() mutable {
                        std::move(h)(std::error_code{});
                    });
                    return;
                }
                const std::uint64_t id = ++self->next_id_;
                auto slot = asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    std::weak_ptr<WaitList> weak = self;
                    slot.assign([weak, id](asio::cancellation_type) {
                        if (auto list = weak.lock()) {
                            list->cancel(id);
                        }
                    });
                }
                auto& context =
                    asio::query(asio::get_associated_executor(handler), asio::execution::context);
                const auto& loop = asio::use_service<ParkedWaiterService>(context).waiters();
                auto waiter =
                    std::make_unique<ParkedWaiterImpl<decltype(handler)>>(std::move(handler));
                waiter->id = id;
                waiter->list = self.get();
                waiter->loop = loop;
                {
                    std::lock_guard loop_lock(loop->mutex);
                    loop->parked.push_back({self, self.get(), id});
                }
                self->waiters_.push_back(std::move(waiter));
            },
            token);
    }

    // Call with the mutex held; the returned waiters are woken after unlocking.
    std::vector<std::unique_ptr<ParkedWaiter>> take_waiters() {
        auto taken = std::exchange(waiters_, {});
        for (auto& w : taken) {
            mark_in_flight(*w);
        }
        return taken;
    }

    static void wake(std::vector<std::unique_ptr<ParkedWaiter>> waiters) {
        for (auto& w : waiters) {
            ParkedWaiter::wake(std::move(w), std::error_code{});
        }
    }

    // The event loop of this waiter is going away: destroy it unwoken.
    void drop(std::uint64_t id) {
        std::unique_ptr<ParkedWaiter> found;
        {
            std::lock_guard lock(mutex);
            found = take_locked(id);
        }
        // `found` is destroyed here, outside the lock: its handler may own a
        // coroutine whose destructors touch other channels.
    }

  private:
    // With the mutex held: removes one parked waiter, if it is still here.
    std::unique_ptr<ParkedWaiter> take_locked(std::uint64_t id) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if ((*it)->id == id) {
                auto found = std::move(*it);
                waiters_.erase(it);
                return found;
            }
        }
        return nullptr;
    }

    // With the mutex held: the waiter's loop now waits for its wake-up
    // before it may shut down.
    static void mark_in_flight(ParkedWaiter& w) {
        std::lock_guard loop_lock(w.loop->mutex);
        ++w.loop->in_flight;
    }

    void cancel(std::uint64_t id) {
        std::unique_ptr<ParkedWaiter> found;
        {
            std::lock_guard lock(mutex);
            found = take_locked(id);
            if (found) {
                mark_in_flight(*found);
            }
        }
        if (found) {
            ParkedWaiter::wake(std::move(found), asio::error::operation_aborted);
        }
    }

    std::vector<std::unique_ptr<ParkedWaiter>> waiters_;
    std::uint64_t next_id_ = 0;
};

inline void ParkedWaiterService::shutdown() {
    const std::shared_ptr<LoopWaiters> loop = waiters_;
    // Repeated, because destroying one waiter's coroutine can wake or park
    // others of this loop.
    for (;;) {
        std::vector<LoopWaiters::Entry> parked;
        std::vector<std::unique_ptr<ParkedWaiter>> orphans;
        {
            std::unique_lock lock(loop->mutex);
            loop->alive = false;
            loop->idle.wait(lock, [&] { return loop->in_flight == 0; });
            parked.swap(loop->parked);
            orphans.swap(loop->orphans);
        }
        if (parked.empty() && orphans.empty()) {
            return;
        }
        orphans.clear();
        for (auto& e : parked) {
            if (auto list = e.list.lock()) {
                list->drop(e.id);
            }
        }
    }
}

}  // namespace detail

template <class T>
class UnboundedChannel {
  public:
    UnboundedChannel() : state_(std::make_shared<State>()) {}

    // False when the channel is closed (the value is dropped).
    bool send(T value) const {
        std::vector<std::unique_ptr<detail::ParkedWaiter>> waiters;
        {
            std::lock_guard lock(state_->list.mutex);
            if (state_->closed) {
                return false;
            }
            state_->queue.push_back(std::move(value));
            waiters = state_->list.take_waiters();
        }
        state_->list.cv.notify_all();
        detail::WaitList::wake(std::move(waiters));
        return true;
    }

    // After close() no send succeeds; receivers drain what is queued, then get none.
    void close() const {
        std::vector<std::unique_ptr<detail::ParkedWaiter>> waiters;
        {
            std::lock_guard lock(state_->list.mutex);
            state_->closed = true;
            waiters = state_->list.take_waiters();
        }
        state_->list.cv.notify_all();
        detail::WaitList::wake(std::move(waiters));
    }

    bool closed() const {
        std::lock_guard lock(state_->list.mutex);
        return state_->closed;
    }

    std::optional<T> try_recv() const {
        std::lock_guard lock(state_->list.mutex);
        return pop_locked();
    }

    asio::awaitable<std::optional<T>> recv() const {
        const auto keep_alive = state_;
        for (;;) {
            {
                std::lock_guard lock(state_->list.mutex);
                if (!state_->queue.empty() || state_->closed) {
                    co_return pop_locked();
                }
            }
            // Named locals, not temporaries, inside co_await: GCC 12 can destroy
            // temporaries of a co_await expression twice.
            State* state = state_.get();
            auto ready = [state] { return !state->queue.empty() || state->closed; };
            auto wait = state->list.async_wait(ready, asio::use_awaitable);
            co_await std::move(wait);
        }
    }

    // For a plain thread: waits up to `timeout` for a value.
    std::optional<T> recv_blocking(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->list.mutex);
        state_->list.cv.wait_for(lock, timeout,
                                 [&] { return !state_->queue.empty() || state_->closed; });
        return pop_locked();
    }

  private:
    struct State {
        std::shared_ptr<detail::WaitList> list_ptr = std::make_shared<detail::WaitList>();
        detail::WaitList& list = *list_ptr;
        std::deque<T> queue;
        bool closed = false;
    };

    std::optional<T> pop_locked() const {
        if (state_->queue.empty()) {
            return std::nullopt;
        }
        T v = std::move(state_->queue.front());
        state_->queue.pop_front();
        return v;
    }

    std::shared_ptr<State> state_;
};

// One value from one sender to one receiver. Copies share the same slot.
// Dropping all senders without a value is modelled by close().
template <class T>
class OneShot {
  public:
    OneShot() : state_(std::make_shared<State>()) {}

    // False if a value was already sent or the slot was closed.
    bool send(T value) const {
        std::vector<std::unique_ptr<detail::ParkedWaiter>> waiters;
        {
            std::lock_guard lock(state_->list.mutex);
            if (state_->done) {
                return false;
            }
            state_->value = std::move(value);
            state_->done = true;
            waiters = state_->list.take_waiters();
        }
        state_->list.cv.notify_all();
        detail::WaitList::wake(std::move(waiters));
        return true;
    }

    void close() const {
        std::vector<std::unique_ptr<detail::ParkedWaiter>> waiters;
        {
            std::lock_guard lock(state_->list.mutex);
            if (state_->done) {
                return;
            }
            state_->done = true;
            waiters = state_->list.take_waiters();
        }
        state_->list.cv.notify_all();
        detail::WaitList::wake(std::move(waiters));
    }

    // The value, or none when closed without one.
    asio::awaitable<std::optional<T>> recv() const {
        auto state = state_;
        State* raw = state.get();
        auto ready = [raw] { return raw->done; };
        auto wait = raw->list.async_wait(ready, asio::use_awaitable);
        co_await std::move(wait);
        std::lock_guard lock(state->list.mutex);
        co_return std::exchange(state->value, std::nullopt);
    }

    std::optional<T> recv_blocking() const {
        std::unique_lock lock(state_->list.mutex);
        state_->list.cv.wait(lock, [&] { return state_->done; });
        return std::exchange(state_->value, std::nullopt);
    }

    std::optional<T> recv_blocking(std::chrono::milliseconds timeout) const {
        std::unique_lock lock(state_->list.mutex);
        state_->list.cv.wait_for(lock, timeout, [&] { return state_->done; });
        return std::exchange(state_->value, std::nullopt);
    }

  private:
    struct State {
        std::shared_ptr<detail::WaitList> list_ptr = std::make_shared<detail::WaitList>();
        detail::WaitList& list = *list_ptr;
        std::optional<T> value;
        bool done = false;
    };
    std::shared_ptr<State> state_;
};

// The latest value with a version counter; any number of readers.
template <class T>
class Watch {
  public:
    explicit Watch(T initial = T{}) : state_(std::make_shared<State>()) {
        state_->value = std::move(initial);
    }

    void set(T value) const {
        std::vector<std::unique_ptr<detail::ParkedWaiter>> waiters;
        {
            std::lock_guard lock(state_->list.mutex);
            state_->value = std::move(value);
            ++state_->version;
            waiters = state_->list.take_waiters();
        }
        state_->list.cv.notify_all();
        detail::WaitList::wake(std::move(waiters));
    }

    T get() const {
        std::lock_guard lock(state_->list.mutex);
        return state_->value;
    }

    std::uint64_t version() const {
        std::lock_guard lock(state_->list.mutex);
        return state_->version;
    }

    // Waits until the version is past `seen`; returns the new value and version.
    asio::awaitable<std::pair<T, std::uint64_t>> changed(std::uint64_t seen) const {
        auto state = state_;
        State* raw = state.get();
        auto ready = [raw, seen] { return raw->version > seen; };
        auto wait = raw->list.async_wait(ready, asio::use_awaitable);
        co_await std::move(wait);
        std::lock_guard lock(state->list.mutex);
        co_return std::pair<T, std::uint64_t>{state->value, state->version};
    }

  private:
    struct State {
        std::shared_ptr<detail::WaitList> list_ptr = std::make_shared<detail::WaitList>();
        detail::WaitList& list = *list_ptr;
        T value{};
        std::uint64_t version = 0;
    };
    std::shared_ptr<State> state_;
};

}  // namespace crvn
