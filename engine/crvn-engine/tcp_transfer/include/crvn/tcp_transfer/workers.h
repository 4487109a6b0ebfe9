#pragma once
// The threads a transfer keeps its heavy work on, off its network thread:
// per-chunk hashing, sealing, opening and positional writes, and the long
// blocking calls (flushing a file to its device, saving the chunk bitmap,
// whole-file digests). Whoever runs transfers owns one set (the hub, for as
// long as it runs) and hands it to each call; nothing here is process-wide.

#include <memory>

namespace crvn::tcp_transfer {

namespace detail {
class WorkQueue;
}

class TransferWorkers {
  public:
    TransferWorkers();
    // Joins the threads: no transfer may still be using them.
    ~TransferWorkers();
    TransferWorkers(const TransferWorkers&) = delete;
    TransferWorkers& operator=(const TransferWorkers&) = delete;

    // A few threads for per-chunk work: hashing one chunk takes tens of
    // microseconds, and a handful keeps up with any network.
    detail::WorkQueue& chunk() { return *chunk_; }
    // Separate, so a slow flush never stalls the chunk path.
    detail::WorkQueue& blocking() { return *blocking_; }

  private:
    std::unique_ptr<detail::WorkQueue> chunk_;
    std::unique_ptr<detail::WorkQueue> blocking_;
};

}  // namespace crvn::tcp_transfer
