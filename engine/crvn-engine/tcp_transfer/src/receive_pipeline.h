#pragma once
// The receiver's per-chunk work: received Data frames opened, checked and
// written at their offsets on the chunk workers.

#include <crvn/crypto/aead.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/types.h>
#include <crvn/proto/bodies.h>
#include <crvn/tcp_transfer/receiver.h>
#include <fcntl.h>

#include <condition_variable>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "chunks.h"
#include "file_io.h"
#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer::detail {

// Opens, checks and writes received Data frames on the chunk workers. The
// network side hands over each frame's buffer in arrival order and settles
// the results in that same order.
class ReceivePipeline {
  public:
    struct Job final : WorkItem {
        enum class Outcome : std::uint8_t {
            Ok,
            Aead,
            Decode,
            BadIndex,
            BadLength,
            HashMismatch,
            Write
        };

        ReceivePipeline* owner = nullptr;
        std::vector<std::uint8_t> sealed;
        // Written by the worker, read by the network side, under the acker
        // wakeup's mutex.
        bool done = false;
        Outcome outcome = Outcome::Ok;
        std::uint32_t index = 0;
        std::uint32_t len = 0;
        std::error_code write_error;

        void run(unsigned worker) noexcept override { owner->process(*this, worker); }
    };

    ReceivePipeline(int fd, std::uint64_t size, std::uint32_t chunk_count,
                    const crypto::SecretKey32& file_key, std::size_t depth, Wakeup& acker_wakeup,
                    WorkQueue& queue)
        : fd_(fd),
          size_(size),
          chunk_count_(chunk_count),
          file_key_(file_key),
          acker_wakeup_(acker_wakeup),
          queue_(queue),
          inline_(chunk_count == 1),
          // Only a file that gets periodic flushes gains from it; for a
          // small one it is a disk request per file for nothing.
          start_writeback_(size > kBitmapSaveInterval),
          keys_(queue_.threads() + 1),
          hashers_(queue_.threads() + 1),
          jobs_(depth),
          ring_(depth) {
        free_.reserve(depth);
        for (auto& job : jobs_) {
            job.owner = this;
            job.sealed.reserve(kSealedDataCapacity);
            free_.push_back(&job);
        }
    }

    ReceivePipeline(const ReceivePipeline&) = delete;
    ReceivePipeline& operator=(const ReceivePipeline&) = delete;

    ~ReceivePipeline() {
        std::unique_lock lock(acker_wakeup_.mutex());
        drained_.wait(lock, [this] { return outstanding_ == 0; });
    }

    // --- used on the data phase's strand only ---
    bool has_free() const { return !free_.empty(); }
    Job* take_free() {
        Job* job = free_.back();
        free_.pop_back();
        return job;
    }
    void give_back(Job* job) { free_.push_back(job); }
    std::size_t in_flight() const { return ring_count_; }
    Job* oldest() const { return ring_[ring_head_]; }

    void dispatch(Job* job) {
        ring_[(ring_head_ + ring_count_) % ring_.size()] = job;
        ++ring_count_;
        {
            std::lock_guard lock(acker_wakeup_.mutex());
            job->done = false;
            ++outstanding_;
        }
        // A file of one chunk is opened and written at once on the data
        // phase's strand: less time than a hand-over to a worker and back.
        if (inline_) {
            process(*job, queue_.threads());
            return;
        }
        queue_.submit(*job);
    }

    Job* pop_oldest() {
        Job* job = ring_[ring_head_];
        ring_head_ = (ring_head_ + 1) % ring_.size();
        --ring_count_;
        return job;
    }

    // With the acker wakeup's mutex held.
    std::size_t outstanding_locked() const { return outstanding_; }

  private:
    void process(Job& job, unsigned worker) {
        auto outcome = Job::Outcome::Ok;
        std::uint32_t index = 0;
        std::uint32_t len = 0;
        std::error_code write_error;

        auto& key = keys_[worker];
        if (!key) {
            if (auto created = crypto::AeadKey::create(file_key_.view())) {
                key.emplace(std::move(*created));
            }
        }
        std::optional<proto::DataBodyView> body;
        if (!key) {
            outcome = Job::Outcome::Aead;
        } else if (auto plain = key->open_in_place(job.sealed); !plain) {
            outcome = Job::Outcome::Aead;
        } else if (body = proto::DataBodyView::decode(*plain); !body) {
            outcome = Job::Outcome::Decode;
        } else {
            index = body->index;
            len = static_cast<std::uint32_t>(body->data.size());
            // Nothing is written for a chunk the file does not have, or at a
            // length that would spill over its neighbour.
            if (index >= chunk_count_) {
                outcome = Job::Outcome::BadIndex;
            } else if (body->data.size() != chunk_len(size_, index)) {
                outcome = Job::Outcome::BadLength;
            } else {
                auto& hasher = hashers_[worker];
                if (!hasher) {
                    hasher.emplace();
                }
                hasher->update(body->data);
                if (hasher->finish() != body->hash) {
                    outcome = Job::Outcome::HashMismatch;
                } else if ((write_error = pwrite_all(fd_, body->data, chunk_offset(index)))) {
                    outcome = Job::Outcome::Write;
                } else if (start_writeback_) {
                    // The chunk's writeback starts now, so the periodic flush
                    // finds little left to write, and a disk slower than the
                    // network slows the chunks evenly instead of in bursts at
                    // each flush. Only a hint: the flush itself still makes
                    // the data durable.
                    ::sync_file_range(fd_, static_cast<off_t>(chunk_offset(index)),
                                      static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
                }
            }
        }

        std::lock_guard lock(acker_wakeup_.mutex());
        job.outcome = outcome;
        job.index = index;
        job.len = len;
        job.write_error = write_error;
        job.done = true;
        --outstanding_;
        acker_wakeup_.wake_locked();
        if (outstanding_ == 0) {
            drained_.notify_all();
        }
    }

    const int fd_;
    const std::uint64_t size_;
    const std::uint32_t chunk_count_;
    const crypto::SecretKey32& file_key_;
    Wakeup& acker_wakeup_;
    WorkQueue& queue_;
    const bool inline_;
    const bool start_writeback_;
    // Slot w belongs to worker thread w alone; the last one to the strand.
    std::vector<std::optional<crypto::AeadKey>> keys_;
    std::vector<std::optional<crypto::Sha256>> hashers_;
    std::vector<Job> jobs_;
    // Strand only: free buffers and the frames handed over, oldest first.
    std::vector<Job*> free_;
    std::vector<Job*> ring_;
    std::size_t ring_head_ = 0;
    std::size_t ring_count_ = 0;
    std::size_t outstanding_ = 0;  // guarded by the acker wakeup's mutex
    std::condition_variable drained_;
};

}  // namespace crvn::tcp_transfer::detail
