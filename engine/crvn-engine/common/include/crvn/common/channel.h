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

#include <asio/associated_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/query.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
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

// Keeps track of the waiters parked for one execution context. A channel can
// outlive the event loop its receivers ran on; when that loop is destroyed,
// its parked waiters are dropped (as Asio drops its own pending operations)
// so that a later send never posts to a destroyed loop.
class ParkedWaiterService final : public asio::execution_context::service {
public:
    using key_type = ParkedWaiterService;
    static inline asio::execution_context::id id;

    explicit ParkedWaiterService(asio::execution_context& ctx)
        : asio::execution_context::service(ctx) {}

    void add(std::weak_ptr<WaitList> list, std::uint64_t waiter_id) {
        std::lock_guard lock(mutex_);
        entries_.push_back({std::move(list), waiter_id});
    }

    void forget(const WaitList* list, std::uint64_t waiter_id) {
        std::lock_guard lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->id == waiter_id && it->raw == list) {
                entries_.erase(it);
                return;
            }
        }
    }

    void shutdown() override;

private:
    struct Entry {
        Entry(std::weak_ptr<WaitList> l, std::uint64_t i) : list(std::move(l)), id(i) {
            if (auto locked = list.lock()) {
                raw = locked.get();
            }
        }
        std::weak_ptr<WaitList> list;
        std::uint64_t id;
        const WaitList* raw = nullptr;
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// A parked completion handler, type-erased and move-only.
class ParkedWaiter {
public:
    virtual ~ParkedWaiter() = default;
    virtual void wake(std::error_code ec) = 0;
    std::uint64_t id = 0;
    ParkedWaiterService* service = nullptr;
    const WaitList* list = nullptr;

protected:
    void forget() {
        if (service) {
            service->forget(list, id);
            service = nullptr;
        }
    }
};

template <class Handler>
class ParkedWaiterImpl final : public ParkedWaiter {
public:
    explicit ParkedWaiterImpl(Handler h)
        : handler_(std::move(h)), work_(asio::get_associated_executor(handler_)) {}

    void wake(std::error_code ec) override {
        forget();
        // On cancellation the slot's own handler is running: leave it be.
        if (!ec) {
            auto slot = asio::get_associated_cancellation_slot(handler_);
            if (slot.is_connected()) {
                slot.clear();
            }
        }
        // The work guard travels with the completion: released after the
        // handler ran, never after the loop may already have finished.
        auto ex = asio::get_associated_executor(handler_);
        asio::post(ex, [h = std::move(handler_), ec, work = std::move(work_)]() mutable {
            std::move(h)(ec);
        });
    }

private:
    Handler handler_;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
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
                    asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(std::error_code{}); });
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
                auto& context = asio::query(asio::get_associated_executor(handler),
                                            asio::execution::context);
                auto& service = asio::use_service<ParkedWaiterService>(context);
                auto waiter = std::make_unique<ParkedWaiterImpl<decltype(handler)>>(std::move(handler));
                waiter->id = id;
                waiter->service = &service;
                waiter->list = self.get();
                service.add(self, id);
                self->waiters_.push_back(std::move(waiter));
            },
            token);
    }

    // Call with the mutex held; the returned waiters are woken after unlocking.
    std::vector<std::unique_ptr<ParkedWaiter>> take_waiters() { return std::exchange(waiters_, {}); }

    static void wake(std::vector<std::unique_ptr<ParkedWaiter>> waiters) {
        for (auto& w : waiters) {
            w->wake(std::error_code{});
        }
    }

    // The event loop of this waiter is going away: destroy it unwoken.
    void drop(std::uint64_t id) {
        std::unique_ptr<ParkedWaiter> found = take(id);
        if (found) {
            found->service = nullptr;  // the service is shutting down
        }
        // `found` is destroyed here, outside the lock: its handler may own a
        // coroutine whose destructors touch other channels.
    }

private:
    // Removes one parked waiter, if it is still here.
    std::unique_ptr<ParkedWaiter> take(std::uint64_t id) {
        std::lock_guard lock(mutex);
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if ((*it)->id == id) {
                auto found = std::move(*it);
                waiters_.erase(it);
                return found;
            }
        }
        return nullptr;
    }

    void cancel(std::uint64_t id) {
        std::unique_ptr<ParkedWaiter> found = take(id);
        if (found) {
            found->wake(asio::error::operation_aborted);
        }
    }

    std::vector<std::unique_ptr<ParkedWaiter>> waiters_;
    std::uint64_t next_id_ = 0;
};

inline void ParkedWaiterService::shutdown() {
    std::vector<Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(entries_);
    }
    for (auto& e : entries) {
        if (auto list = e.list.lock()) {
            list->drop(e.id);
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
