#pragma once
// The hub's disk worker for task records. Sessions change the task table in
// memory and say so here; this thread writes tasks.json, at most once per
// interval while transfers run and at once when a task reaches a terminal
// state. No network task ever waits for the disk: the table's lock is held
// only to copy it.

#include <crvn/common/guarded.h>
#include <crvn/store/task_store.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace crvn::transfer_hub {

// How long changes to running tasks may wait to be written together.
inline constexpr std::chrono::milliseconds kTaskRecordInterval{500};

class TaskRecordWriter {
  public:
    using SharedTaskStore = std::shared_ptr<Guarded<task_store::TaskStore>>;

    explicit TaskRecordWriter(SharedTaskStore store,
                              std::chrono::nanoseconds interval = kTaskRecordInterval);
    // Writes what is still pending, then joins the thread.
    ~TaskRecordWriter();
    TaskRecordWriter(const TaskRecordWriter&) = delete;
    TaskRecordWriter& operator=(const TaskRecordWriter&) = delete;

    // The table changed; `terminal` asks for the write without the interval.
    // Never blocks on the disk.
    void changed(bool terminal);
    // Returns once every change reported before the call is on disk (or its
    // write failed, which the store logs).
    void flush();

    // Writes done, for tests.
    std::uint64_t writes() const;

  private:
    void loop();

    const SharedTaskStore store_;
    const std::chrono::nanoseconds interval_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_cv_;
    // Changes are numbered; a write covers every change up to the number it
    // read before copying the table.
    std::uint64_t requested_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t writes_ = 0;
    bool urgent_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point first_pending_{};
    // The least time between two writes that running tasks ask for: a
    // multiple of how long the last write took.
    static constexpr int kWriteShare = 10;
    std::chrono::nanoseconds spacing_{0};
    std::thread thread_;
};

}  // namespace crvn::transfer_hub
