#pragma once
// The threads a transfer keeps its heavy work on, off its network thread:
// per-chunk hashing, sealing, opening and positional writes, and the long
// blocking calls (flushing a file to its device, saving the chunk bitmap,
// whole-file digests). Whoever runs transfers owns one set (the hub, for as
// long as it runs) and hands it to each call; nothing here is process-wide.

#include <crvn/platform/clock.h>
#include <crvn/tcp_transfer/source_pool.h>

#include <functional>
#include <memory>

namespace crvn::tcp_transfer {

namespace detail {
class WorkQueue;
}

// Makes what was written to a file durable: 0, or -1 with errno set, as
// fdatasync answers. Tests put a slower disk in its place.
using DataSync = std::function<int(int fd)>;

class TransferWorkers {
  public:
    // Without `sync` the received files are flushed with fdatasync. The
    // flushes are timed on `disk_clock` (the system's when null), which a
    // test's modelled disk moves together with `sync`; it must outlive the
    // workers.
    explicit TransferWorkers(DataSync sync = {}, const platform::Clock* disk_clock = nullptr);
    // Joins the threads: no transfer may still be using them.
    ~TransferWorkers();
    TransferWorkers(const TransferWorkers&) = delete;
    TransferWorkers& operator=(const TransferWorkers&) = delete;

    // A few threads for per-chunk work: hashing one chunk takes tens of
    // microseconds, and a handful keeps up with any network.
    detail::WorkQueue& chunk() { return *chunk_; }
    // Separate, so a slow flush never stalls the chunk path.
    detail::WorkQueue& blocking() { return *blocking_; }

    // Opening, reading and hashing the files being sent, which a stalled
    // disk may hold for good.
    SourcePool& source() { return *source_; }

    // Every flush of a received file's data and side files goes through here.
    const DataSync& data_sync() const { return sync_; }
    const platform::Clock& disk_clock() const { return *disk_clock_; }

  private:
    DataSync sync_;
    const platform::Clock* disk_clock_;
    std::unique_ptr<detail::WorkQueue> chunk_;
    std::unique_ptr<detail::WorkQueue> blocking_;
    std::unique_ptr<SourcePool> source_;
};

}  // namespace crvn::tcp_transfer
