/*
 * Commits received files on a blocking worker, a group at a time, while the caller goes on. A file
 * enters through submit, waits in one deque shared with the finished ones, and leaves through
 * take_outcomes. The `committed` count splits that deque: finished files in front, waiting ones
 * behind. The mutex of the wakeup guards the deque and its counters, and `queued` keeps the work
 * item from being in the queue twice. Coroutines wait on the wakeup and fall back to `idle_cv`
 * when that wait is cancelled.
 */
#include <crvn/tcp_transfer/commits.h>

#include <algorithm>
#include <condition_variable>
#include <deque>

#include "receive_files.h"
#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer {

struct FileCommits::State final : detail::WorkItem {
    State(detail::WorkQueue& q, const DataSync& s, std::unique_ptr<detail::Wakeup> w)
        : queue(q), sync(s), wakeup(std::move(w)) {}

    // On a blocking worker: commits whatever has been handed over, a group at
    // a time, until nothing waits.
    void run(unsigned) noexcept override {
        std::vector<detail::PendingCommit*> group;
        for (;;) {
            group.clear();
            {
                std::lock_guard lock(wakeup->mutex());
                for (std::size_t i = committed; i < files.size(); ++i) {
                    // Plain pointers stay valid without the lock: the deque owns each file through
                    // a unique_ptr, and take_outcomes removes none past the mark.
                    group.push_back(files[i].get());
                }
                if (group.empty()) {
                    // Cleared under the same lock that found nothing waiting, so a later submit
                    // sees false and queues a new run; no file is left behind.
                    queued = false;
                    wakeup->wake_locked();
                    idle_cv.notify_all();
                    return;
                }
            }
            detail::commit_files(group, sync);
            std::lock_guard lock(wakeup->mutex());
            // Adding is right even if outcomes were taken during the commit. With 2 done and 3 in
            // the group, take_outcomes lowers the mark to 0 and the group moves to the front; the
            // mark then becomes 3.
            committed += group.size();
            for (const auto* file : group) {
                pending_bytes -= file->size;
            }
            wakeup->wake_locked();
        }
    }

    // With the wakeup's mutex held.
    std::size_t uncommitted() const { return files.size() - committed; }

    detail::WorkQueue& queue;
    const DataSync& sync;
    std::unique_ptr<detail::Wakeup> wakeup;
    // Guarded by the wakeup's mutex: every file handed over whose outcome
    // has not been taken, in hand-over order; the first `committed` of them
    // are done. The worker alone touches the files past that mark.
    std::deque<std::unique_ptr<detail::PendingCommit>> files;
    std::size_t committed = 0;
    std::uint64_t pending_bytes = 0;
    bool queued = false;
    std::condition_variable idle_cv;
};

std::expected<std::unique_ptr<FileCommits>, std::error_code> FileCommits::create(
    const asio::any_io_executor& executor, TransferWorkers& workers) {
    auto wakeup = detail::Wakeup::create(executor);
    if (!wakeup) {
        return std::unexpected(wakeup.error());
    }
    return std::unique_ptr<FileCommits>(new FileCommits(
        std::make_unique<State>(workers.blocking(), workers.data_sync(), std::move(*wakeup))));
}

FileCommits::FileCommits(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileCommits::~FileCommits() {
    std::unique_lock lock(state_->wakeup->mutex());
    // The run ends only when nothing waits, so files handed over are still committed first.
    // Outcomes not taken are dropped.
    state_->idle_cv.wait(lock, [this] { return !state_->queued; });
}

std::vector<CommitOutcome> FileCommits::take_outcomes() {
    std::vector<CommitOutcome> out;
    std::lock_guard lock(state_->wakeup->mutex());
    // Each removal from the front lowers the mark by one, which keeps it on the first waiting
    // file. `landed` is read unchecked, so commit_files must have set it for each file in its
    // group.
    for (; state_->committed > 0; --state_->committed) {
        auto file = std::move(state_->files.front());
        state_->files.pop_front();
        out.push_back({std::move(file->target), file->size, std::move(*file->landed)});
    }
    return out;
}

bool FileCommits::holds(const std::filesystem::path& target) const {
    std::lock_guard lock(state_->wakeup->mutex());
    // Looks only past the mark: a finished file no longer counts as held, even before its outcome
    // is taken.
    return std::any_of(
        state_->files.begin() + static_cast<std::ptrdiff_t>(state_->committed), state_->files.end(),
        [&](const auto& file) { return detail::same_name_ignoring_case(file->target, target); });
}

asio::awaitable<void> FileCommits::drain() {
    State& s = *state_;
    auto wait = s.wakeup->wait_until([&s] { return s.uncommitted() == 0; });
    if (!co_await std::move(wait)) {
        // The wait itself was cancelled (the hub stopping): the files are
        // committed all the same, and this returns only once they are.
        std::unique_lock lock(s.wakeup->mutex());
        s.idle_cv.wait(lock, [&s] { return !s.queued; });
    }
}

asio::awaitable<void> FileCommits::wait_for_room(std::uint64_t size) {
    State& s = *state_;
    // With nothing waiting, a file of any size gets in; otherwise one larger than kMaxPendingBytes
    // would wait forever. Room is not reserved here, only counted once submit runs.
    auto wait = s.wakeup->wait_until([&s, size] {
        const std::size_t waiting = s.uncommitted();
        return waiting == 0 ||
               (waiting < kMaxPending && s.pending_bytes + size <= kMaxPendingBytes);
    });
    if (!co_await std::move(wait)) {
        std::unique_lock lock(s.wakeup->mutex());
        // Stricter than the condition above: once the run has ended nothing waits, so there is
        // room.
        s.idle_cv.wait(lock, [&s] { return !s.queued; });
    }
}

void FileCommits::submit(std::unique_ptr<detail::PendingCommit> file) {
    bool start = false;
    {
        std::lock_guard lock(state_->wakeup->mutex());
        state_->pending_bytes += file->size;
        state_->files.push_back(std::move(file));
        if (!state_->queued) {
            state_->queued = true;
            start = true;
        }
    }
    // Queued after unlocking, as run takes the same mutex first.
    if (start) {
        state_->queue.submit(*state_);
    }
}

}  // namespace crvn::tcp_transfer
