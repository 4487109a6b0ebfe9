#pragma once
// The receiver's periodic saves: the partial file flushed to its device, then
// its chunk bitmap written beside it, on a blocking worker.

#include <crvn/partial_file/partial_file.h>
#include <crvn/proto/bodies.h>
#include <crvn/proto/chunk_bitmap.h>

#include <asio/awaitable.hpp>
#include <atomic>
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
// on a blocking worker. A request made while one is pending replaces its
// snapshot, so a slow disk costs lag, never a queue. The first failure sticks.
// Before its first bitmap it makes the resume record durable, writing it
// when it is not there yet: a bitmap never claims a chunk without it.
class BitmapSaver final : public WorkItem {
  public:
    // `offer` outlives the saver (the receive holds both).
    BitmapSaver(int fd, std::filesystem::path target, const proto::FileOfferBody& offer,
                Wakeup& wakeup, ResumeRecord record, WorkQueue& queue)
        : fd_(fd),
          target_(std::move(target)),
          offer_(offer),
          wakeup_(wakeup),
          queue_(queue),
          record_(record) {}
    BitmapSaver(const BitmapSaver&) = delete;
    BitmapSaver& operator=(const BitmapSaver&) = delete;

    ~BitmapSaver() {
        std::unique_lock lock(wakeup_.mutex());
        idle_cv_.wait(lock, [this] { return !queued_; });
    }

    void request(proto::ChunkBitmap snapshot) {
        bool submit = false;
        {
            std::lock_guard lock(wakeup_.mutex());
            pending_ = std::move(snapshot);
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

    void run(unsigned) noexcept override {
        for (;;) {
            std::optional<proto::ChunkBitmap> snapshot;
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
            }
            // The data first: a saved bitmap must never claim a chunk whose
            // bytes a crash could still lose.
            std::error_code ec;
            if (::fdatasync(fd_) != 0) {
                ec = errno_code();
            } else if (record_ != ResumeRecord::Durable) {
                auto made_durable =
                    record_ == ResumeRecord::Written
                        ? partial_file::flush_side_file(partial_file::resume_path(target_))
                        : partial_file::save_resume(target_, offer_.sha256, offer_.size,
                                                    offer_.chunk_count);
                if (!made_durable) {
                    ec = made_durable.error();
                } else {
                    record_ = ResumeRecord::Durable;
                }
            }
            if (!ec) {
                if (auto saved = partial_file::save_bitmap(target_, *snapshot); !saved) {
                    ec = saved.error();
                }
            }
            if (ec) {
                std::lock_guard lock(wakeup_.mutex());
                if (!error_) {
                    error_ = ec;
                }
                failed_.store(true, std::memory_order_release);
            }
        }
    }

  private:
    const int fd_;
    const std::filesystem::path target_;
    const proto::FileOfferBody& offer_;
    Wakeup& wakeup_;
    WorkQueue& queue_;
    // Touched by the running save only (one at a time).
    ResumeRecord record_;
    // Guarded by the wakeup's mutex.
    std::optional<proto::ChunkBitmap> pending_;
    bool queued_ = false;
    std::error_code error_;
    std::condition_variable idle_cv_;
    std::atomic<bool> failed_{false};
};

}  // namespace crvn::tcp_transfer::detail
