/*
 * Runs intrusive work items on a fixed set of threads, and builds the two queues that a
 * TransferWorkers owns along with its fallback sync call and clock. submit() links an item at the
 * tail of a list and a worker's loop() unlinks it at the head, both under mutex_; the item then
 * runs with the lock released. Destruction sets stopping_, and the workers finish what is queued
 * before they are joined.
 */
#include "work_queue.h"

#include <crvn/tcp_transfer/workers.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace crvn::tcp_transfer::detail {

WorkQueue::WorkQueue(unsigned threads, const char* name) {
    threads = std::max(threads, 1u);
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this, i] { loop(i); });
        // Linux keeps at most 15 characters of a thread name.
        const std::string thread_name = (std::string(name) + "-" + std::to_string(i)).substr(0, 15);
        pthread_setname_np(threads_.back().native_handle(), thread_name.c_str());
    }
}

WorkQueue::~WorkQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
        t.join();
    }
}

void WorkQueue::submit(WorkItem& item) {
    // loop() leaves next_ pointing at the item's old follower, so an item submitted again must be
    // cut loose first, or the list would run on into stale pointers.
    item.next_ = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (tail_) {
            tail_->next_ = &item;
        } else {
            head_ = &item;
        }
        tail_ = &item;
    }
    cv_.notify_one();
}

void WorkQueue::loop(unsigned index) {
    for (;;) {
        WorkItem* item = nullptr;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return head_ != nullptr || stopping_; });
            // The wait can end with an empty list only while stopping, so items still queued when
            // the destructor begins are run.
            if (!head_) {
                return;
            }
            item = head_;
            head_ = item->next_;
            if (!head_) {
                tail_ = nullptr;
            }
        }
        item->run(index);
    }
}

namespace {

unsigned chunk_worker_count() {
    const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
    // Half the cores, between 2 and 4: both ends of a local transfer share a
    // machine, and per-chunk work needs only a couple of cores per gigabyte
    // per second.
    return std::clamp(cores / 2, 2u, 4u);
}

}  // namespace

}  // namespace crvn::tcp_transfer::detail

namespace crvn::tcp_transfer {

TransferWorkers::TransferWorkers(DataSync sync, const platform::Clock* disk_clock)
    : sync_(sync ? std::move(sync) : DataSync([](int fd) { return ::fdatasync(fd); })),
      disk_clock_(disk_clock ? disk_clock : &platform::system_clock()),
      chunk_(std::make_unique<detail::WorkQueue>(detail::chunk_worker_count(), "crvn-chunk")),
      blocking_(std::make_unique<detail::WorkQueue>(2, "crvn-disk")),
      source_(std::make_unique<SourcePool>()) {}

TransferWorkers::~TransferWorkers() = default;

}  // namespace crvn::tcp_transfer
