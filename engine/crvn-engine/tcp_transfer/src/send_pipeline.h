#pragma once
// The per-file sender's chunk path and its waits: the jobs that read, hash
// and seal the chunks ahead of the network, and the waits for work on other
// threads that give way to the user's cancel. Only sender.cpp includes it.

#include <crvn/crypto/aead.h>
#include <crvn/crypto/hash.h>
#include <crvn/proto/bodies.h>
#include <crvn/session/transfer_session.h>
#include <crvn/tcp_transfer/pause.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/tcp_transfer/source_pool.h>

#include <algorithm>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "chunks.h"
#include "file_io.h"
#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer::detail {

// Chunks prepared ahead of the one on the wire: enough to keep every chunk
// worker busy while the network thread writes.
constexpr std::size_t kPrepareAhead = 64;

// Wakes the send's coroutine from a job's thread for as long as the send
// waits; once it has ended (a cancel while a read of its file is held up by
// the disk), the job's late wake goes nowhere.
class WakeLink {
  public:
    explicit WakeLink(detail::Wakeup& target) : target_(&target) {}
    void wake() {
        std::lock_guard lock(mutex_);
        if (target_) {
            target_->wake();
        }
    }
    void detach() {
        std::lock_guard lock(mutex_);
        target_ = nullptr;
    }

  private:
    std::mutex mutex_;
    detail::Wakeup* target_;
};

// Where chunk bytes come from: the whole file in memory, or the file itself.
struct ChunkSource {
    const std::uint8_t* memory = nullptr;
    SourcePtr file;
};

// Reads, hashes and seals the chunks of the send list, `depth` positions
// ahead, into reusable buffers. Position p uses buffer p % depth; the
// network side takes positions strictly in order. Chunks of a file in
// memory are prepared on the chunk workers. Chunks read from the file are
// prepared on the source pool, a few at a time for this file alone, so a
// read that its disk holds up holds no other transfer's chunks; the send
// may then end without waiting for it, and the buffers and the file stay
// with the jobs until the last one returns. A file of one chunk already in
// memory is sealed at once by the caller instead: that takes less time than
// handing it to a worker and being woken again.
class SendPipeline {
  public:
    struct Core;

    struct Job final : detail::WorkItem {
        enum class Outcome : std::uint8_t { Ok, Read, Aead };

        Core* owner = nullptr;
        std::unique_ptr<std::uint8_t[]> buffer;
        std::size_t position = 0;
        std::uint32_t index = 0;
        std::size_t sealed_len = 0;
        // Set last by the job (release) and read first by the network side
        // (acquire): the fields above and below are the job's until then.
        std::atomic<bool> done{false};
        Outcome outcome = Outcome::Ok;
        std::optional<session::IoError> read_error;

        void run(unsigned worker) noexcept override { owner->prepare_on_worker(*this, worker); }

        std::span<const std::uint8_t> sealed() const { return {buffer.get(), sealed_len}; }
    };

    struct Core : std::enable_shared_from_this<Core> {
        Core(ChunkSource source, std::uint64_t size, const proto::FileId& file_id,
             crypto::SecretKey32 file_key, std::vector<std::uint32_t> send_list,
             std::shared_ptr<WakeLink> link, detail::WorkQueue& queue, SourcePool& pool)
            : source(std::move(source)),
              size(size),
              file_id(file_id),
              file_key(std::move(file_key)),
              send_list(std::move(send_list)),
              link(std::move(link)),
              queue(queue),
              pool(pool),
              from_file(this->source.memory == nullptr),
              inline_(this->source.memory != nullptr && size <= proto::kChunkSize),
              lanes_max(std::max(queue.threads(), 1u)),
              keys(queue.threads() + 1),
              hashers(queue.threads() + 1),
              jobs(std::min(kPrepareAhead, this->send_list.size())) {
            for (auto& job : jobs) {
                job.owner = this;
                job.buffer.reset(new std::uint8_t[detail::kSealedDataCapacity]);
            }
        }

        void submit(Job& job, std::size_t position) {
            job.position = position;
            job.index = send_list[position];
            job.outcome = Job::Outcome::Ok;
            job.read_error.reset();
            job.done.store(false, std::memory_order_relaxed);
            if (inline_) {
                prepare(job, hashers.back(), keys.back());
                return;
            }
            if (!from_file) {
                {
                    std::lock_guard lock(mutex);
                    ++outstanding;
                }
                queue.submit(job);
                return;
            }
            bool start = false;
            {
                std::lock_guard lock(mutex);
                if (abandoned) {
                    return;
                }
                pending.push_back(&job);
                if (lanes < lanes_max) {
                    ++lanes;
                    start = true;
                }
            }
            if (start) {
                pool.post([core = shared_from_this()] { core->run_lane(); });
            }
        }

        // One of this file's few lanes on the source pool: takes the next
        // chunk due until none is left or the send has gone.
        void run_lane() {
            std::optional<crypto::Sha256> hasher;
            std::optional<crypto::AeadKey> key;
            for (;;) {
                Job* job = nullptr;
                {
                    std::lock_guard lock(mutex);
                    if (abandoned || pending.empty()) {
                        --lanes;
                        return;
                    }
                    job = pending.front();
                    pending.pop_front();
                }
                prepare(*job, hasher, key);
            }
        }

        void prepare_on_worker(Job& job, unsigned worker) {
            prepare(job, hashers[worker], keys[worker]);
            std::lock_guard lock(mutex);
            if (--outstanding == 0) {
                drained.notify_all();
            }
        }

        void prepare(Job& job, std::optional<crypto::Sha256>& hasher,
                     std::optional<crypto::AeadKey>& key) {
            const std::uint32_t len = chunk_len(size, job.index);
            std::uint8_t* body = job.buffer.get() + crypto::kNonceLen;
            std::uint8_t* data = body + proto::DataBody::kHeaderSize;
            auto outcome = Job::Outcome::Ok;

            if (source.memory) {
                std::memcpy(data, source.memory + chunk_offset(job.index), len);
            } else if (auto read =
                           detail::pread_exact(*source.file, {data, len}, chunk_offset(job.index));
                       !read) {
                outcome = Job::Outcome::Read;
                job.read_error = std::move(read.error());
            }
            if (outcome == Job::Outcome::Ok) {
                // One hash and one cipher context per worker or lane, made once.
                if (!hasher) {
                    hasher.emplace();
                }
                hasher->update({data, len});
                const auto hash = hasher->finish();
                proto::DataBody::encode_header(
                    std::span<std::uint8_t, proto::DataBody::kHeaderSize>(
                        body, proto::DataBody::kHeaderSize),
                    file_id, job.index, hash, len);
                if (!key) {
                    if (auto created = crypto::AeadKey::create(file_key.view())) {
                        key.emplace(std::move(*created));
                    }
                }
                const std::size_t plain_len = proto::DataBody::kHeaderSize + len;
                const std::size_t sealed_len = plain_len + crypto::kSealOverhead;
                if (!key || !key->seal_prepared(proto::control_nonce(job.index),
                                                {job.buffer.get(), sealed_len}, plain_len)) {
                    outcome = Job::Outcome::Aead;
                }
                job.sealed_len = sealed_len;
            }
            job.outcome = outcome;
            job.done.store(true, std::memory_order_release);
            link->wake();
        }

        const ChunkSource source;
        const std::uint64_t size;
        const proto::FileId file_id;
        const crypto::SecretKey32 file_key;
        const std::vector<std::uint32_t> send_list;
        const std::shared_ptr<WakeLink> link;
        detail::WorkQueue& queue;
        SourcePool& pool;
        const bool from_file;
        const bool inline_;
        const unsigned lanes_max;
        // Slot w belongs to chunk worker w alone; the last one to the caller.
        std::vector<std::optional<crypto::AeadKey>> keys;
        std::vector<std::optional<crypto::Sha256>> hashers;
        std::vector<Job> jobs;

        std::mutex mutex;
        // Chunk-worker jobs not yet returned (a file in memory).
        std::size_t outstanding = 0;
        std::condition_variable drained;
        // Chunks from the file waiting for a lane, the lanes running, and
        // whether the send has gone.
        std::deque<Job*> pending;
        unsigned lanes = 0;
        bool abandoned = false;
    };

    SendPipeline(ChunkSource source, std::uint64_t size, const proto::FileId& file_id,
                 crypto::SecretKey32 file_key, std::vector<std::uint32_t> send_list,
                 std::shared_ptr<WakeLink> link, detail::Wakeup& wakeup, detail::WorkQueue& queue,
                 SourcePool& pool)
        : core_(std::make_shared<Core>(std::move(source), size, file_id, std::move(file_key),
                                       std::move(send_list), std::move(link), queue, pool)),
          wakeup_(wakeup) {}

    SendPipeline(const SendPipeline&) = delete;
    SendPipeline& operator=(const SendPipeline&) = delete;

    // Chunks copied from memory reference the caller's buffer: wait for
    // them, which takes no longer than a copy. Chunks read from the file
    // are not waited for: their lanes stop taking more, and one a disk
    // holds up ends on its own with the buffers and the file it holds.
    ~SendPipeline() {
        std::unique_lock lock(core_->mutex);
        core_->abandoned = true;
        core_->pending.clear();
        core_->drained.wait(lock, [this] { return core_->outstanding == 0; });
    }

    void start() {
        for (std::size_t p = 0; p < core_->jobs.size(); ++p) {
            core_->submit(core_->jobs[p], p);
        }
    }

    // The prepared chunk of `position`; null when the wait failed or the
    // user canceled first.
    asio::awaitable<Job*> wait_ready(std::size_t position, session::SharedFlag cancel);

    // The chunk of `position` is written: its buffer prepares the position
    // one ring further on.
    void recycle(std::size_t position) {
        const std::size_t next = position + core_->jobs.size();
        if (next < core_->send_list.size()) {
            core_->submit(core_->jobs[position % core_->jobs.size()], next);
        }
    }

  private:
    std::shared_ptr<Core> core_;
    detail::Wakeup& wakeup_;
};

// Completes once the cancel flag is set. The flag has no notifier of its
// own, so it is looked at every pause-poll interval.
inline asio::awaitable<void> until_canceled(session::SharedFlag cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cancel || !cancel->load(std::memory_order_relaxed)) {
        timer.expires_after(kPausePollInterval);
        std::error_code ec;
        auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
        if (ec) {
            co_return;  // the read won the race
        }
    }
}

// Waits for `ready` (looked at under the wakeup) unless the user cancels
// first: a read of the source held up by its disk must not hold the batch
// past its cancel. False when canceled or when the wait failed.
template <class Pred>
asio::awaitable<bool> wait_unless_canceled(detail::Wakeup& wakeup, Pred ready,
                                           const session::SharedFlag& cancel) {
    using namespace asio::experimental::awaitable_operators;
    if (ready()) {
        co_return true;  // the usual case: the work ran ahead of the network
    }
    auto waited = wakeup.wait_until(std::move(ready));
    if (!cancel) {
        const bool ok = co_await std::move(waited);
        co_return ok;
    }
    auto canceled = until_canceled(cancel);
    // Named locals: GCC 12 mishandles temporaries inside co_await.
    auto race = std::move(waited) || std::move(canceled);
    auto outcome = co_await std::move(race);
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

inline asio::awaitable<SendPipeline::Job*> SendPipeline::wait_ready(std::size_t position,
                                                                    session::SharedFlag cancel) {
    Job* job = &core_->jobs[position % core_->jobs.size()];
    auto wait = wait_unless_canceled(
        wakeup_, [job] { return job->done.load(std::memory_order_acquire); }, cancel);
    const bool ok = co_await std::move(wait);
    co_return ok ? job : nullptr;
}

// One call that reads the source, run on the source pool; none when the
// user canceled first (the call then ends on its own, unheard, and drops
// what it holds). `fn` must own all it touches.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_source_pool(
    SourcePool& pool, const std::shared_ptr<WakeLink>& link, detail::Wakeup& wakeup,
    const session::SharedFlag& cancel, F fn) {
    using Result = std::invoke_result_t<F&>;
    struct Call {
        std::atomic<bool> done{false};
        std::optional<Result> result;
    };
    auto call = std::make_shared<Call>();
    pool.post([call, link, fn = std::move(fn)]() mutable {
        call->result.emplace(fn());
        call->done.store(true, std::memory_order_release);
        link->wake();
    });
    auto wait = wait_unless_canceled(
        wakeup, [call] { return call->done.load(std::memory_order_acquire); }, cancel);
    const bool ok = co_await std::move(wait);
    if (!ok) {
        co_return std::nullopt;
    }
    co_return std::move(call->result);
}

}  // namespace crvn::tcp_transfer::detail
