#include <crvn/common/log.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/task_writer.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <optional>

namespace crvn::transfer_hub {

TaskRecordWriter::TaskRecordWriter(SharedTaskStore store, std::chrono::nanoseconds interval)
    : store_(std::move(store)), interval_(interval) {
    thread_ = std::thread([this] { loop(); });
    pthread_setname_np(thread_.native_handle(), "crvn-tasks");
}

TaskRecordWriter::~TaskRecordWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void TaskRecordWriter::changed(bool terminal) {
    {
        std::lock_guard lock(mutex_);
        if (requested_ == written_) {
            first_pending_ = std::chrono::steady_clock::now();
        }
        ++requested_;
        urgent_ = urgent_ || terminal;
    }
    wake_.notify_one();
}

void TaskRecordWriter::flush() {
    std::unique_lock lock(mutex_);
    const std::uint64_t wanted = requested_;
    urgent_ = true;
    wake_.notify_one();
    written_cv_.wait(lock, [&] { return written_ >= wanted; });
}

std::uint64_t TaskRecordWriter::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void TaskRecordWriter::loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || requested_ != written_; });
        if (requested_ == written_) {
            return;  // stopping with nothing pending
        }
        // Let changes of running tasks gather for one interval; a terminal
        // state, a flush or the stop writes at once.
        const auto due = first_pending_ + std::max<std::chrono::nanoseconds>(interval_, spacing_);
        wake_.wait_until(lock, due, [this] { return stopping_ || urgent_; });
        const std::uint64_t covering = requested_;
        const bool ending = urgent_;
        urgent_ = false;
        lock.unlock();

        const auto write_start = std::chrono::steady_clock::now();
        std::optional<task_store::TaskStore::SaveCopy> copy;
        try {
            copy = store_->read([](const task_store::TaskStore& s) { return s.copy_for_save(); });
        } catch (const std::exception&) {
            log::warn(kLogTarget, "task store lock poisoned; snapshot dropped");
        }
        if (copy && task_store::TaskStore::write_copy(*copy)) {
            try {
                store_->with([&](task_store::TaskStore& s) { s.note_saved(copy->path); });
            } catch (const std::exception&) {
            }
        }

        // A table of a large batch takes long to write: the writes of running
        // tasks then come further apart, so the disk worker spends at most
        // a tenth of its time (and of the disk's) on them.
        const auto took = std::chrono::steady_clock::now() - write_start;
        if (ending) {
            // A task ended: the table's copy and its text were the last of a
            // batch's large blocks.
            copy.reset();
            ::malloc_trim(0);
        }
        lock.lock();
        spacing_ = took * (kWriteShare - 1);
        written_ = std::max(written_, covering);
        ++writes_;
        if (requested_ != written_) {
            first_pending_ = std::chrono::steady_clock::now();
        }
        written_cv_.notify_all();
    }
}

}  // namespace crvn::transfer_hub
