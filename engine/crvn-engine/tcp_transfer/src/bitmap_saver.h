#pragma once
// The receiver's periodic saves: the partial file flushed to its device, then
// its chunk bitmap written beside it, on a blocking worker.

#include <crvn/partial_file/partial_file.h>
#include <crvn/platform/clock.h>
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

#include "ack_lead.h"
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
// the device, following what its saves show of the disk (AckLead), timed on
// `clock` (a test's modelled disk moves a fake one).
class BitmapSaver final : public WorkItem {
  public:
    using Limits = AckLead::Limits;

    // `offer`, `sync` and `clock` outlive the saver (the receive holds them).
    // The bitmap on the device claims `saved` received bytes already.
    BitmapSaver(int fd, std::filesystem::path target, const proto::FileOfferBody& offer,
                Wakeup& wakeup, ResumeRecord record, WorkQueue& queue, const DataSync& sync,
                const platform::Clock& clock, std::uint64_t saved, Limits limits)
        : fd_(fd),
          target_(std::move(target)),
          offer_(offer),
          wakeup_(wakeup),
          queue_(queue),
          sync_(sync),
          clock_(clock),
          record_(record),
          saved_(saved),
          received_(saved),
          flushed_(saved),
          lead_(limits) {}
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
            received_ = std::max(received_, received);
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
    // `received`: the bytes written by now, which tell what each flush had
    // to write.
    Standing standing(std::uint64_t received) {
        std::lock_guard lock(wakeup_.mutex());
        received_ = std::max(received_, received);
        return {saved_, lead_.limit(), queued_};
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
            std::uint64_t flushing = 0;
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
                // A flush writes whatever was written before it, also past
                // the snapshot it saves for: the bytes written since the last
                // flush began are what this one costs.
                flushing = received_ - std::min(received_, flushed_);
                flushed_ = std::max(flushed_, received_);
            }
            // The data first: a saved bitmap must never claim a chunk whose
            // bytes a crash could still lose.
            const auto began = clock_.now_steady();
            std::error_code ec;
            if (sync_(fd_) != 0) {
                ec = errno_code();
            }
            const auto data_took = clock_.now_steady() - began;
            // The resume record's one-time flush is not part of what a save
            // costs from now on.
            Duration record_took{};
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
                    const auto record_began = clock_.now_steady();
                    ec = sync_file_at(record, sync_);
                    record_took = clock_.now_steady() - record_began;
                }
                if (!ec) {
                    record_ = ResumeRecord::Durable;
                }
            }
            Duration bitmap_took{};
            if (!ec) {
                if (auto saved =
                        partial_file::save_bitmap(target_, *snapshot, partial_file::Flush::Later);
                    !saved) {
                    ec = saved.error();
                } else {
                    const auto bitmap_began = clock_.now_steady();
                    ec = sync_file_at(partial_file::bitmap_path(target_), sync_);
                    bitmap_took = clock_.now_steady() - bitmap_began;
                }
            }
            const auto took = clock_.now_steady() - began - record_took;
            std::lock_guard lock(wakeup_.mutex());
            if (ec) {
                if (!error_) {
                    error_ = ec;
                }
                failed_.store(true, std::memory_order_release);
            } else {
                lead_.after_save(flushing, {took, data_took, bitmap_took});
                saved_ = std::max(saved_, covered);
            }
            wakeup_.wake_locked();
            idle_cv_.notify_all();
        }
    }

  private:
    using Duration = AckLead::Duration;

    const int fd_;
    const std::filesystem::path target_;
    const proto::FileOfferBody& offer_;
    Wakeup& wakeup_;
    WorkQueue& queue_;
    const DataSync& sync_;
    const platform::Clock& clock_;
    // Touched by the running save only (one at a time).
    ResumeRecord record_;
    // Guarded by the wakeup's mutex.
    std::optional<proto::ChunkBitmap> pending_;
    std::uint64_t pending_received_ = 0;
    std::uint64_t saved_ = 0;
    // The bytes written by the last report, and by the start of the last
    // flush.
    std::uint64_t received_ = 0;
    std::uint64_t flushed_ = 0;
    AckLead lead_;
    bool queued_ = false;
    std::error_code error_;
    std::condition_variable idle_cv_;
    std::atomic<bool> failed_{false};
};

}  // namespace crvn::tcp_transfer::detail
