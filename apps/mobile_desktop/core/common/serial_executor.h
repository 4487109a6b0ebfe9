#pragma once

#include <QFuture>
#include <QPromise>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace crvn::ui {

// One worker thread that runs its tasks strictly in the order they were
// submitted. Each task's result (or exception) completes the returned future.
// The queue belongs to the thread as much as to the executor, so the last
// owner may drop the executor from one of its own tasks: the thread then runs
// what is still queued and ends on its own.
class SerialExecutor {
  public:
    explicit SerialExecutor(std::string thread_name);
    ~SerialExecutor();
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    template <typename F>
    auto run(F fn) -> QFuture<std::invoke_result_t<F>> {
        using R = std::invoke_result_t<F>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        post([promise, fn = std::move(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    fn();
                } else {
                    promise->addResult(fn());
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        });
        return future;
    }

    bool onWorker() const { return std::this_thread::get_id() == thread_.get_id(); }

    // Completes once every task submitted before it has run.
    QFuture<void> drain() {
        return run([] {});
    }

  private:
    struct Queue {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopping = false;
    };

    void post(std::function<void()> task);
    static void loop(const std::shared_ptr<Queue>& queue, const std::string& name);

    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

}  // namespace crvn::ui
