#pragma once
// The receiver's periodic saves: the partial file flushed to its device, then
// its chunk bitmap written beside it, on a blocking worker.

#include <crvn/partial_file/partial_file.h>
#include <crvn/proto/bodies.h>
#include <crvn/proto/chunk_bitmap.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/workers.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "file_io.h"
#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer::detail {

// Where a receive's resume record stands when its partial file is ready.
enum class ResumeRecord : std::uint8_t {
    // Written and on the device (a resume).
    Durable,
    // Written, not yet flushed (a fresh file of several chunks).
    Written,
    // Not written (a fresh file of one chunk: there is nothing to resume
    // but that chunk, so the record waits for a bitmap that claims it).
    Absent,
};

// Flushes the partial file to its device and then saves a bitmap snapshot,
// on a blocking worker, beside the stream: the chunks go on arriving and
// being acknowledged meanwhile (a crash costs at most the chunks after the
// last bitmap saved, which a resume asks for again). A request made while one
// is pending replaces its snapshot, so a slow disk costs lag, never a queue.
// The first failure sticks. Before its first bitmap it makes the resume record
// durable, writing it when it is not there yet: a bitmap never claims a chunk
// without it. Every flush goes through the workers' data sync.
//
// It also keeps the limit on how far the Acks may run ahead of the bitmap on
// the device, adapted to how long its saves take (kUnflushedLimit).
class BitmapSaver final : public WorkItem {
  public:
    using Clock = std::chrono::steady_clock;

    // How far the Acks may run ahead of the saved bitmap: where the limit
    // starts, the most it grows to, and the time a save of the whole limit
    // should take.
    struct Limits {
        std::uint64_t start;
        std::uint64_t ceiling;
        Clock::duration span;
    };

    // `offer` and `sync` outlive the saver (the receive holds them).
    // The bitmap on the device claims `saved` received bytes already.
    BitmapSaver(int fd, std::filesystem::path target, const proto::FileOfferBody& offer,
                Wakeup& wakeup, ResumeRecord record, WorkQueue& queue, const DataSync& sync,
                std::uint64_t saved, Limits limits)
        : fd_(fd),
          target_(std::move(target)),
          offer_(offer),
          wakeup_(wakeup),
          queue_(queue),
          sync_(sync),
          record_(record),
          start_limit_(limits.start),
          ceiling_(std::max(limits.start, limits.ceiling)),
          span_(limits.span),
          saved_(saved),
          limit_(limits.start) {}
    BitmapSaver(const BitmapSaver&) = delete;
    BitmapSaver& operator=(const BitmapSaver&) = delete;

    ~BitmapSaver() {
        std::unique_lock lock(wakeup_.mutex());
        idle_cv_.wait(lock, [this] { return !queued_; });
    }

    // Saves `snapshot` after a flush that covers the `received` bytes it
    // claims.
    void request(proto::ChunkBitmap snapshot, std::uint64_t received) {
        bool submit = false;
        {
            std::lock_guard lock(wakeup_.mutex());
            pending_ = std::move(snapshot);
            pending_received_ = received;
            if (!queued_) {
                queued_ = true;
                submit = true;
            }
        }
        if (submit) {
            queue_.submit(*this);
        }
    }

    bool failed() const { return failed_.load(std::memory_order_acquire); }

    std::error_code error() {
        std::lock_guard lock(wakeup_.mutex());
        return error_;
    }

    asio::awaitable<void> wait_idle() {
        auto wait = wakeup_.wait_until([this] { return !queued_; });
        if (!co_await std::move(wait)) {
            std::unique_lock lock(wakeup_.mutex());
            idle_cv_.wait(lock, [this] { return !queued_; });
        }
    }

    // Where the saves stand, read at once (the receiver asks per chunk).
    struct Standing {
        // Received bytes that the bitmap on the device claims, their data
        // flushed before it.
        std::uint64_t saved = 0;
        // How far the Acks may run ahead of `saved` now.
        std::uint64_t limit = 0;
        // A save is pending or running.
        bool saving = false;
    };
    Standing standing() {
        std::lock_guard lock(wakeup_.mutex());
        return {saved_, limit_, queued_};
    }

    // Returns once the bitmap on the device claims at least `bytes`, or a
    // save failed, or nothing more is being saved.
    asio::awaitable<void> wait_saved(std::uint64_t bytes) {
        auto reached = [this, bytes] { return saved_ >= bytes || error_ || !queued_; };
        auto wait = wakeup_.wait_until(reached);
        if (!co_await std::move(wait)) {
            std::unique_lock lock(wakeup_.mutex());
            idle_cv_.wait(lock, reached);
        }
    }

    void run(unsigned) noexcept override {
        for (;;) {
            std::optional<proto::ChunkBitmap> snapshot;
            std::uint64_t covered = 0;
            {
                std::lock_guard lock(wakeup_.mutex());
                if (!pending_) {
                    queued_ = false;
                    wakeup_.wake_locked();
                    idle_cv_.notify_all();
                    return;
                }
                snapshot = std::move(pending_);
                pending_.reset();
                covered = pending_received_;
            }
            // The data first: a saved bitmap must never claim a chunk whose
            // bytes a crash could still lose.
            const auto began = Clock::now();
            std::error_code ec;
            if (sync_(fd_) != 0) {
                ec = errno_code();
            }
            const auto data_took = Clock::now() - began;
            // The resume record's one-time flush is not part of what a save
            // costs from now on.
            Clock::duration record_took{};
            if (!ec && record_ != ResumeRecord::Durable) {
                const auto record = partial_file::resume_path(target_);
                if (record_ == ResumeRecord::Absent) {
                    if (auto written = partial_file::save_resume(target_, offer_.sha256,
                                                                 offer_.size, offer_.chunk_count,
                                                                 partial_file::Flush::Later);
                        !written) {
                        ec = written.error();
                    }
                }
                if (!ec) {
                    const auto record_began = Clock::now();
                    ec = sync_file_at(record, sync_);
                    record_took = Clock::now() - record_began;
                }
                if (!ec) {
                    record_ = ResumeRecord::Durable;
                }
            }
            Clock::duration bitmap_took{};
            if (!ec) {
                if (auto saved =
                        partial_file::save_bitmap(target_, *snapshot, partial_file::Flush::Later);
                    !saved) {
                    ec = saved.error();
                } else {
                    const auto bitmap_began = Clock::now();
                    ec = sync_file_at(partial_file::bitmap_path(target_), sync_);
                    bitmap_took = Clock::now() - bitmap_began;
                }
            }
            const auto took = Clock::now() - began - record_took;
            std::lock_guard lock(wakeup_.mutex());
            if (ec) {
                if (!error_) {
                    error_ = ec;
                }
                failed_.store(true, std::memory_order_release);
            } else {
                adapt_limit(covered - std::min(covered, saved_), {took, data_took, bitmap_took});
                saved_ = std::max(saved_, covered);
            }
            wakeup_.wake_locked();
            idle_cv_.notify_all();
        }
    }

  private:
    // How long one save took: in all (the record's one-time flush left out),
    // its data flush, and the flush of the small bitmap file.
    struct SaveTimes {
        Clock::duration total;
        Clock::duration data;
        Clock::duration bitmap;
    };

    // With the wakeup's mutex held, after a save that made `bytes` more
    // durable: the limit becomes what the disk showed it can make durable in
    // the span. A flush costs the disk's latency plus the bytes over its
    // write rate. The bitmap's flush, of a few bytes, is nearly all latency,
    // so the data flush beyond it is what the bytes cost: a disk that is slow
    // to answer but writes fast (a busy disk, a device behind a long queue)
    // is told apart from one that writes slowly by its first save, and the
    // stream is not held at every save only because each flush is slow to
    // return. Timed as a whole, the save gives the lower estimate, which
    // holds when the two flushes cannot be told apart. A save of less than
    // one interval says too little.
    void adapt_limit(std::uint64_t bytes, SaveTimes times) {
        using Seconds = std::chrono::duration<double>;
        const double total = Seconds(times.total).count();
        if (bytes < kBitmapSaveInterval || total <= 0) {
            return;
        }
        const double span = Seconds(span_).count();
        double fits = static_cast<double>(bytes) / total * span;
        const double latency = Seconds(times.bitmap).count();
        const double writing = Seconds(times.data).count() - latency;
        // A save of the whole limit pays the latency twice (data, bitmap).
        const double room = span - 2 * latency;
        if (room > 0) {
            // The bytes cost nothing measurable beside the latency: as fast a
            // disk as any save here could show.
            fits = writing <= 0 ? static_cast<double>(ceiling_)
                                : std::max(fits, static_cast<double>(bytes) / writing * room);
        }
        limit_ = fits >= static_cast<double>(ceiling_)
                     ? ceiling_
                     : std::max(start_limit_, static_cast<std::uint64_t>(fits));
    }

    const int fd_;
    const std::filesystem::path target_;
    const proto::FileOfferBody& offer_;
    Wakeup& wakeup_;
    WorkQueue& queue_;
    const DataSync& sync_;
    // Touched by the running save only (one at a time).
    ResumeRecord record_;
    const std::uint64_t start_limit_;
    const std::uint64_t ceiling_;
    const Clock::duration span_;
    // Guarded by the wakeup's mutex.
    std::optional<proto::ChunkBitmap> pending_;
    std::uint64_t pending_received_ = 0;
    std::uint64_t saved_ = 0;
    std::uint64_t limit_;
    bool queued_ = false;
    std::error_code error_;
    std::condition_variable idle_cv_;
    std::atomic<bool> failed_{false};
};

}  // namespace crvn::tcp_transfer::detail
