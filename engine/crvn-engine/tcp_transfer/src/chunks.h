#pragma once
// Chunk arithmetic shared by both ends, and the helper that runs one blocking
// call on a worker thread while the calling coroutine waits.

#include <crvn/crypto/types.h>
#include <crvn/proto/bodies.h>

#include <asio/awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer::detail {

// ceil(size / 65536) in 64 bits (a count that does not fit in the u32 of the
// wire cannot be offered).
constexpr std::uint64_t chunk_count_of(std::uint64_t size) {
    return size / proto::kChunkSize + (size % proto::kChunkSize != 0 ? 1 : 0);
}

constexpr std::uint64_t chunk_offset(std::uint32_t index) {
    return static_cast<std::uint64_t>(index) * proto::kChunkSize;
}

// min(65536, size - index * 65536), 0 past the end.
constexpr std::uint32_t chunk_len(std::uint64_t size, std::uint32_t index) {
    const std::uint64_t start = chunk_offset(index);
    if (start >= size) {
        return 0;
    }
    const std::uint64_t rest = size - start;
    return rest < proto::kChunkSize ? static_cast<std::uint32_t>(rest) : proto::kChunkSize;
}

// A sealed Data body: nonce | body header | chunk | tag.
inline constexpr std::size_t kSealedDataCapacity =
    crypto::kNonceLen + proto::DataBody::kHeaderSize + proto::kChunkSize + crypto::kTagLen;

// One call of `fn` on a worker thread. Destroying it waits for the call to
// have finished, so nothing it touches can go away under it.
template <class F>
class BlockingCall final : public WorkItem {
  public:
    using Result = std::invoke_result_t<F&>;

    BlockingCall(F fn, Wakeup& wakeup) : fn_(std::move(fn)), wakeup_(wakeup) {}
    BlockingCall(const BlockingCall&) = delete;
    BlockingCall& operator=(const BlockingCall&) = delete;
    ~BlockingCall() { wait_blocking(); }

    void start(WorkQueue& queue) {
        started_ = true;
        queue.submit(*this);
    }

    void run(unsigned) noexcept override {
        Result result = fn_();
        std::lock_guard lock(wakeup_.mutex());
        result_.emplace(std::move(result));
        finished_ = true;
        wakeup_.wake_locked();
        finished_cv_.notify_all();
    }

    bool finished_locked() const { return finished_; }

    void wait_blocking() {
        if (!started_) {
            return;
        }
        std::unique_lock lock(wakeup_.mutex());
        finished_cv_.wait(lock, [this] { return finished_; });
    }

    Result take() { return std::move(*result_); }

  private:
    F fn_;
    Wakeup& wakeup_;
    std::optional<Result> result_;
    std::condition_variable finished_cv_;
    bool started_ = false;
    bool finished_ = false;
};

// Runs fn() on `queue` and returns its result; the coroutine waits without
// blocking its thread.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(WorkQueue& queue, Wakeup& wakeup, F fn) {
    BlockingCall<F> call(std::move(fn), wakeup);
    call.start(queue);
    auto wait = wakeup.wait_until([&call] { return call.finished_locked(); });
    const bool ok = co_await std::move(wait);
    if (!ok) {
        call.wait_blocking();
    }
    co_return call.take();
}

}  // namespace crvn::tcp_transfer::detail
