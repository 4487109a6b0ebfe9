/*
 * Hashes a partial file on a worker behind the writes, then completes the digest from the point
 * reached. advance raises `ready_`, and run hashes from `hashed_` towards it, one slice a turn,
 * requeueing itself while enough is left. After wait_idle, take hands the hash state to
 * finish_digest, which reads on to the end of the file, or reads it whole when there is no state.
 */
#include "digest_trail.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

#include "receive_files.h"

namespace crvn::tcp_transfer::detail {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadBlock = 65536;

}  // namespace

std::expected<proto::Digest, std::error_code> finish_digest(std::optional<DigestSoFar> so_far,
                                                            const fs::path& path,
                                                            std::size_t block) {
    if (!so_far) {
        return digest_file(path, block);
    }
    auto reached = hash_range(so_far->fd.get(), block, so_far->sha, so_far->hashed, std::nullopt);
    if (!reached) {
        return std::unexpected(reached.error());
    }
    return so_far->sha.finish();
}

DigestTrail::DigestTrail(fs::path partial, std::uint64_t size, Wakeup& wakeup, WorkQueue& queue)
    : partial_(std::move(partial)), size_(size), wakeup_(wakeup), queue_(queue) {}

DigestTrail::~DigestTrail() {
    std::unique_lock lock(wakeup_.mutex());
    idle_cv_.wait(lock, [this] { return !queued_; });
}

void DigestTrail::advance(std::uint64_t bytes) {
    bool submit = false;
    {
        std::lock_guard lock(wakeup_.mutex());
        // Never moves back and never passes the file size, so reports may come late or repeat.
        ready_ = std::max(ready_, std::min(bytes, size_));
        // With `hashed_` at 0, 600 KiB ready starts nothing and 1 MiB does; a whole file starts a
        // turn for any remainder. An empty file never starts one.
        if (!queued_ && !abandoned_ &&
            (ready_ - hashed_ >= kStep || (ready_ == size_ && ready_ > hashed_))) {
            queued_ = true;
            submit = true;
        }
    }
    if (submit) {
        queue_.submit(*this);
    }
}

void DigestTrail::abandon() {
    std::lock_guard lock(wakeup_.mutex());
    abandoned_ = true;
}

asio::awaitable<void> DigestTrail::wait_idle() {
    auto wait = wakeup_.wait_until([this] { return !queued_; });
    if (!co_await std::move(wait)) {
        std::unique_lock lock(wakeup_.mutex());
        idle_cv_.wait(lock, [this] { return !queued_; });
    }
}

std::optional<DigestSoFar> DigestTrail::take() {
    std::lock_guard lock(wakeup_.mutex());
    // `state_` belongs to the running turn, which uses it without the lock, hence the need for
    // wait_idle first.
    if (abandoned_ || hashed_ == 0 || !state_ || !state_->fd) {
        return std::nullopt;
    }
    state_->hashed = hashed_;
    // The exchange empties `state_`, so a second take returns nothing.
    return std::exchange(state_, std::nullopt);
}

void DigestTrail::run(unsigned) noexcept {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    {
        std::lock_guard lock(wakeup_.mutex());
        from = hashed_;
        // With 20 MiB ready, the turns end at 8, 16 and 20 MiB.
        to = std::min(ready_, from + kSlice);
    }
    bool failed = false;
    if (!state_) {
        state_.emplace();
        state_->fd = UniqueFd(::open(partial_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        failed = !state_->fd;
        if (!failed) {
            ::posix_fadvise(state_->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
    }
    std::uint64_t reached = from;
    if (!failed) {
        auto read = hash_range(state_->fd.get(), kReadBlock, state_->sha, from, to);
        // A short file or a failed read is left to the read at the end,
        // which reports it.
        failed = !read || *read != to;
        if (!failed) {
            reached = *read;
        }
    }
    bool again = false;
    {
        std::lock_guard lock(wakeup_.mutex());
        // The hash may already hold part of the failed slice and no longer match `hashed_`, so the
        // trail cannot resume.
        if (failed) {
            abandoned_ = true;
        } else {
            hashed_ = reached;
        }
        // Another turn goes to the back of the queue, behind any flush.
        again = !abandoned_ && ready_ > hashed_ && (ready_ - hashed_ >= kStep || ready_ == size_);
        // While another turn is due `queued_` stays true: advance does not submit twice, and the
        // destructor keeps waiting.
        if (!again) {
            queued_ = false;
            wakeup_.wake_locked();
            idle_cv_.notify_all();
        }
    }
    if (again) {
        queue_.submit(*this);
    }
}

}  // namespace crvn::tcp_transfer::detail
