#include "serial_executor.h"

#include <pthread.h>

namespace crvn::ui {

SerialExecutor::SerialExecutor(std::string thread_name)
    : queue_(std::make_shared<Queue>()),
      thread_([queue = queue_, name = std::move(thread_name)] { loop(queue, name); }) {}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->stopping = true;
    }
    queue_->wake.notify_one();
    // Dropped from one of its own tasks: the thread holds the queue itself
    // and finishes without this object.
    if (onWorker())
        thread_.detach();
    else
        thread_.join();
}

void SerialExecutor::post(std::function<void()> task) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->tasks.push_back(std::move(task));
    }
    queue_->wake.notify_one();
}

void SerialExecutor::loop(const std::shared_ptr<Queue>& queue, const std::string& name) {
    // Linux limits thread names to 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue->mutex);
            queue->wake.wait(lock, [&] { return queue->stopping || !queue->tasks.empty(); });
            // Tasks already queued still run, so no caller's future is left pending.
            if (queue->tasks.empty())
                return;
            task = std::move(queue->tasks.front());
            queue->tasks.pop_front();
        }
        task();
    }
}

}  // namespace crvn::ui
