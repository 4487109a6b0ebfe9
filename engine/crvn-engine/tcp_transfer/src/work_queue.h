#pragma once
// A fixed set of threads running work items in submission order; the two
// sets a transfer uses belong to a TransferWorkers. Work items are intrusive,
// so submitting one allocates nothing.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace crvn::tcp_transfer::detail {

class WorkItem {
  public:
    // Runs on worker thread number `worker` (0 .. threads() - 1 of its queue).
    virtual void run(unsigned worker) noexcept = 0;

  protected:
    WorkItem() = default;
    WorkItem(const WorkItem&) = default;
    WorkItem& operator=(const WorkItem&) = default;
    ~WorkItem() = default;

  private:
    friend class WorkQueue;
    WorkItem* next_ = nullptr;
};

class WorkQueue {
  public:
    // `name` is the thread name prefix (at most 12 characters: Linux allows 15
    // with the index).
    WorkQueue(unsigned threads, const char* name);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

    // Items run in submission order (one worker each). The item must stay
    // alive until its run() has returned.
    void submit(WorkItem& item);

  private:
    void loop(unsigned index);

    std::mutex mutex_;
    std::condition_variable cv_;
    WorkItem* head_ = nullptr;
    WorkItem* tail_ = nullptr;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace crvn::tcp_transfer::detail
