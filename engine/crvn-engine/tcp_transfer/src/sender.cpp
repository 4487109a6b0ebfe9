#include <crvn/crypto/aead.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/labels.h>
#include <crvn/tcp_transfer/pause.h>
#include <crvn/tcp_transfer/sender.h>
#include <crvn/tcp_transfer/source_file.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "chunks.h"
#include "file_io.h"
#include "read_watchdog.h"
#include "send_pipeline.h"
#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer {

namespace {

using detail::chunk_len;
using detail::chunk_offset;
using detail::ChunkSource;
using detail::on_source_pool;
using detail::SendPipeline;
using detail::until_canceled;
using detail::WakeLink;

std::uint32_t chunks_of(std::uint64_t bytes, std::uint32_t chunk_count) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(detail::chunk_count_of(bytes), chunk_count));
}

void publish(const FileSendProgress& progress) {
    if (progress.sink) {
        progress.sink->publish(progress.session);
    }
}

// The first acknowledged bytes of a batch move its session from preparing to
// transferring, once.
void mark_started(const FileSendProgress& progress, std::uint64_t acknowledged) {
    if (acknowledged == 0 || !progress.started ||
        progress.started->exchange(true, std::memory_order_relaxed)) {
        return;
    }
    if (progress.session->phase() == session::TransferPhase::Preparing) {
        progress.session->set_phase(session::TransferPhase::Transferring);
    }
}

void report(const FileSendProgress& progress, std::uint64_t file_bytes, std::uint32_t chunks_done,
            std::uint32_t chunks_total) {
    auto& session = *progress.session;
    const std::uint64_t before = progress.bytes_before;
    const std::uint64_t done = before > std::numeric_limits<std::uint64_t>::max() - file_bytes
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : before + file_bytes;
    session.record_throughput(done, progress.batch_total, progress.batch_start);
    session.chunks_done.store(chunks_done, std::memory_order_relaxed);
    session.chunks_total.store(chunks_total, std::memory_order_relaxed);
    publish(progress);
}

struct Content {
    std::shared_ptr<const std::uint8_t[]> memory;
};

// Reads the whole file (in-memory sizes only).
std::expected<Content, session::IoError> read_whole(const SourceFile& source, std::uint64_t size) {
    std::shared_ptr<std::uint8_t[]> memory(new (std::nothrow) std::uint8_t[size == 0 ? 1 : size]);
    if (!memory) {
        return std::unexpected(
            session::IoError::from_code(std::make_error_code(std::errc::not_enough_memory)));
    }
    if (auto read = detail::pread_exact(source, {memory.get(), size}, 0); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return Content{std::move(memory)};
}

// SHA-256 of everything the descriptor holds from offset 0, in blocks.
std::expected<proto::Digest, session::IoError> hash_streamed(const SourceFile& source) {
    auto digest = detail::digest_by_blocks(source, kHashBlock);
    if (!digest) {
        return std::unexpected(session::IoError::from_code(digest.error()));
    }
    return *digest;
}

// One sealed control frame within `limit`; past it the watchdog closes the
// channel and the read ends as an idle time-out.
asio::awaitable<TransferResult<proto::Frame>> read_answer(frame::FramedChannel& channel,
                                                          detail::ReadWatchdog& watchdog,
                                                          std::chrono::nanoseconds limit) {
    watchdog.arm(limit);
    auto read = frame::read_sealed_frame(channel);
    auto got = co_await std::move(read);
    watchdog.disarm();
    if (!got) {
        if (watchdog.fired()) {
            co_return std::unexpected(TransferError::idle_timeout());
        }
        co_return std::unexpected(TransferError::session(std::move(got.error())));
    }
    co_return std::move(*got);
}

// The receiver's answer to an offer; the user's cancel ends the wait at once
// rather than after the receiver's own decision time.
asio::awaitable<TransferResult<proto::Frame>> read_answer_or_cancel(
    frame::FramedChannel& channel, detail::ReadWatchdog& watchdog, std::chrono::nanoseconds limit,
    const session::SharedFlag& cancel) {
    using namespace asio::experimental::awaitable_operators;
    auto read = read_answer(channel, watchdog, limit);
    auto canceled = until_canceled(cancel);
    // Named locals: GCC 12 mishandles temporaries inside co_await.
    auto race = std::move(read) || std::move(canceled);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
        co_return std::unexpected(TransferError::canceled());
    }
    co_return std::move(std::get<0>(outcome));
}

// What tells one version of the source from another without reading it.
struct SourceStamp {
    std::uint64_t size = 0;
    struct timespec modified {};
    struct timespec changed {};
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const SourceStamp& o) const {
        return size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec && device == o.device && inode == o.inode;
    }
};

SourceStamp stamp_from(const struct stat& st) {
    return SourceStamp{static_cast<std::uint64_t>(st.st_size), st.st_mtim, st.st_ctim,
                       static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<SourceStamp, session::IoError> stamp_of(const SourceFile& source) {
    struct stat st {};
    if (source.fstat(st) != 0) {
        return std::unexpected(session::IoError::from_code(detail::errno_code()));
    }
    return stamp_from(st);
}

SourceStamp stamp_of(const ReadAhead& ahead) {
    return SourceStamp{ahead.size, ahead.modified, ahead.changed, ahead.device, ahead.inode};
}

// The whole call, on a strand of its own so the watchdog may close the
// channel under a pending read.
asio::awaitable<TransferResult<void>> send_on_strand(
    std::chrono::nanoseconds base_ack_timeout, std::optional<FileSendProgress>& progress,
    frame::FramedChannel& channel, const crypto::SecretKey32& session_key, OutgoingFile& file,
    const session::SharedFlag& pause, const session::SharedFlag& cancel,
    const SendOptions& options) {
    const platform::Clock& clock = options.clock ? *options.clock : platform::system_clock();
    SendStats scratch_stats;
    SendStats& stats = options.stats ? *options.stats : scratch_stats;
    if (progress && !progress->session) {
        progress.reset();
    }
    const std::uint64_t size = file.size;
    const auto chunk_count = static_cast<std::uint32_t>(detail::chunk_count_of(size));

    // Declared first, so they outlive everything that submits work to them.
    std::optional<TransferWorkers> own_workers;
    TransferWorkers& workers = options.workers ? *options.workers : own_workers.emplace();

    const auto executor = co_await asio::this_coro::executor;
    detail::ReadWatchdog watchdog(executor, [&channel] { channel.close(); });
    auto made_wakeup = detail::Wakeup::create(executor);
    if (!made_wakeup) {
        co_return std::unexpected(
            TransferError::io(session::IoError::from_code(made_wakeup.error())));
    }
    detail::Wakeup& wakeup = **made_wakeup;

    // Every read of the source runs on the source pool, where a disk that
    // holds a read up holds nothing else; the waits for them give way to
    // the user's cancel. The file stays open for the reads still going.
    SourcePtr source = file.source;
    if (!source) {
        // A copy of the caller's descriptor, so a read that outlives the
        // call never reads whatever the caller opens under that number next.
        const int copy = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            co_return std::unexpected(
                TransferError::io(session::IoError::from_code(detail::errno_code())));
        }
        source = std::make_shared<const SourceFile>(copy);
    }
    const auto link = std::make_shared<WakeLink>(wakeup);
    struct DetachLink {
        WakeLink& link;
        ~DetachLink() { link.detach(); }
    } detach_link{*link};
    // A cancel raised while the call waits on the disk ends that wait. One
    // already raised when the call starts is taken where the exchange takes
    // it, before the first Data frame (the batch clears the flag before each
    // file and looks at it between files itself).
    const session::SharedFlag disk_cancel =
        cancel && cancel->load(std::memory_order_relaxed) ? nullptr : cancel;
    auto on_source = [&](auto fn) {
        return on_source_pool(workers.source(), link, wakeup, disk_cancel, std::move(fn));
    };

    // The source as it is before the first read. Whatever goes out must come
    // from this one version: a change seen later fails the file instead of
    // reporting a mix as sent.
    std::optional<SourceStamp> before;

    // 1. Content: small files are read whole.
    Content content;
    proto::Digest whole_digest{};
    const bool in_memory = size <= kInMemoryLimit;
    if (in_memory) {
        // Read and digest in one trip to the pool: for small files the
        // hand-over costs more than either. From here on the bytes come from
        // memory: only the read itself must have seen one version. A read
        // ahead of the very version the file shows now stands in for the
        // read; even that look at the file runs on the pool.
        struct Whole {
            std::optional<session::IoError> error;
            bool changed = false;
            Content content;
            proto::Digest digest{};
        };
        auto read_op = on_source([source, size, ahead = file.read_ahead]() {
            Whole whole;
            const auto first = stamp_of(*source);
            if (!first) {
                whole.error = first.error();
                return whole;
            }
            // Of the size offered too: the file may have changed between
            // its open and its read ahead, and the send reads `size` bytes.
            if (ahead && ahead->size == size && stamp_of(*ahead) == *first) {
                whole.content.memory = ahead->bytes;
                whole.digest = ahead->digest;
                return whole;
            }
            auto read = read_whole(*source, size);
            if (!read) {
                whole.error = std::move(read.error());
                return whole;
            }
            whole.digest = crypto::sha256({read->memory.get(), static_cast<std::size_t>(size)});
            whole.content = std::move(*read);
            const auto after = stamp_of(*source);
            if (!after) {
                whole.error = after.error();
                return whole;
            }
            whole.changed = !(*after == *first);
            return whole;
        });
        std::optional<Whole> read = co_await std::move(read_op);
        if (!read) {
            co_return std::unexpected(TransferError::canceled());
        }
        if (read->error) {
            co_return std::unexpected(TransferError::io(std::move(*read->error)));
        }
        if (read->changed) {
            co_return std::unexpected(TransferError::source_changed());
        }
        content = std::move(read->content);
        whole_digest = read->digest;
    }

    // 2. Start progress.
    if (progress) {
        report(*progress, 0, 0, chunk_count);
    }

    // 3. Digest.
    proto::Digest digest{};
    if (in_memory) {
        digest = whole_digest;
    } else {
        struct Start {
            std::optional<session::IoError> error;
            SourceStamp before;
            std::optional<proto::Digest> digest;
        };
        const bool hash = !file.prefetched_digest;
        auto start_op = on_source([source, hash]() {
            Start start;
            const auto first = stamp_of(*source);
            if (!first) {
                start.error = first.error();
                return start;
            }
            start.before = *first;
            if (hash) {
                auto hashed = hash_streamed(*source);
                if (!hashed) {
                    start.error = std::move(hashed.error());
                    return start;
                }
                start.digest = *hashed;
            }
            return start;
        });
        std::optional<Start> started = co_await std::move(start_op);
        if (!started) {
            co_return std::unexpected(TransferError::canceled());
        }
        if (started->error) {
            co_return std::unexpected(TransferError::io(std::move(*started->error)));
        }
        before = started->before;
        digest = started->digest ? *started->digest : *file.prefetched_digest;
    }

    // 4. Per-file key.
    auto file_key = crypto::derive_file_key(session_key, file.file_id, crypto::kTransferLabel);
    if (!file_key) {
        co_return std::unexpected(TransferError::aead());
    }

    // 5. Offer.
    proto::FileOfferBody offer;
    offer.file_id = file.file_id;
    offer.size = size;
    offer.chunk_count = chunk_count;
    offer.name = std::move(file.name);
    offer.offer_tag = std::move(file.offer_tag);
    offer.sha256 = digest;
    const auto offer_bytes = offer.encode();
    if (!offer_bytes) {
        co_return std::unexpected(TransferError::offer_unencodable());
    }
    {
        auto write = frame::write_control_frame(channel, proto::FrameType::FileOffer, *offer_bytes);
        auto written = co_await std::move(write);
        if (!written) {
            co_return std::unexpected(TransferError::session(std::move(written.error())));
        }
        stats.offer_sent = true;
    }

    // 6. The receiver's answer.
    auto answer_op = read_answer_or_cancel(channel, watchdog, options.accept_timeout, cancel);
    auto answer = co_await std::move(answer_op);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    if (answer->frame_type() != proto::FrameType::FileAccept) {
        co_return std::unexpected(TransferError::protocol("expect accept"));
    }
    auto accept = proto::FileAcceptBody::decode(answer->payload());
    if (!accept) {
        co_return std::unexpected(TransferError::protocol("accept decode"));
    }
    if (!accept->accepted) {
        co_return std::unexpected(TransferError::rejected());
    }
    // A bitmap of another length would name chunks this file does not have.
    if (accept->bitmap.bit_count() != chunk_count) {
        co_return std::unexpected(TransferError::protocol("accept bitmap"));
    }

    // 7. Send list: the chunks the receiver lacks, lowest first.
    const std::vector<std::uint32_t> send_list = accept->bitmap.missing();
    const std::size_t n = send_list.size();
    // What the receiver already holds: counted as done only at the end (the
    // Acks count what they acknowledge), and never as moved.
    std::uint64_t to_send = 0;
    for (const std::uint32_t index : send_list) {
        to_send += chunk_len(size, index);
    }
    const std::uint64_t held = size > to_send ? size - to_send : 0;

    // 8. Sending loop.
    if (n > 0) {
        SendPipeline pipeline(ChunkSource{content.memory.get(), content.memory ? nullptr : source},
                              size, file.file_id, std::move(*file_key), send_list, link, wakeup,
                              workers.chunk(), workers.source());
        pipeline.start();
        SendWindow window(base_ack_timeout);
        // The acknowledgement time-out paces the window; it does not decide
        // that the receiver is gone. A receiver on a slow disk answers late,
        // not never: only one that sends nothing at all for the idle limit
        // has stopped, whether we wait to write (its socket full) or to read.
        // The Ack of the last chunk comes once the whole file is durable
        // there, so it may take a slow disk's full flush.
        using Steady = detail::ReadWatchdog::Clock;
        const auto idle_limit = options.idle_timeout;
        auto live_until = Steady::now() + idle_limit;
        auto left = [](Steady::time_point until) {
            return std::max(Steady::duration(until - Steady::now()), Steady::duration(0));
        };
        std::size_t next = 0;
        std::uint64_t acked = 0;
        std::uint64_t acked_bytes = 0;
        stats.largest_window = window.window();
        while (acked < n) {
            while (next < n && window.has_room()) {
                const bool was_paused = pause && pause->load(std::memory_order_relaxed);
                auto paused = wait_while_paused(pause, cancel);
                auto resumed = co_await std::move(paused);
                if (!resumed) {
                    co_return std::unexpected(std::move(resumed.error()));
                }
                auto ready_op = pipeline.wait_ready(next, cancel);
                auto* job = co_await std::move(ready_op);
                if (!job) {
                    co_return std::unexpected(TransferError::canceled());
                }
                if (was_paused || window.in_flight() == 0) {
                    // Nothing was owed while we held back or read our own
                    // disk with every frame answered.
                    live_until = Steady::now() + idle_limit;
                }
                if (job->outcome == SendPipeline::Job::Outcome::Read) {
                    co_return std::unexpected(TransferError::io(std::move(*job->read_error)));
                }
                if (job->outcome == SendPipeline::Job::Outcome::Aead) {
                    co_return std::unexpected(TransferError::aead());
                }
                watchdog.arm(left(live_until));
                auto write =
                    frame::write_data_frame(channel, proto::FrameType::Data, job->sealed());
                auto written = co_await std::move(write);
                watchdog.disarm();
                if (!written) {
                    if (watchdog.fired()) {
                        co_return std::unexpected(TransferError::idle_timeout());
                    }
                    co_return std::unexpected(TransferError::session(std::move(written.error())));
                }
                window.on_send(clock.now_steady());
                ++stats.data_frames;
                pipeline.recycle(next);
                ++next;
            }

            const bool last = acked + 1 == n;
            const Steady::duration ack_limit =
                last ? Steady::duration(options.final_ack_timeout) : left(live_until);
            auto ack_op = read_answer(channel, watchdog, ack_limit);
            auto ack_frame = co_await std::move(ack_op);
            if (!ack_frame) {
                co_return std::unexpected(std::move(ack_frame.error()));
            }
            if (ack_frame->frame_type() != proto::FrameType::Ack) {
                co_return std::unexpected(TransferError::protocol("expect ack"));
            }
            const auto ack = proto::AckBody::decode(ack_frame->payload());
            if (!ack) {
                co_return std::unexpected(TransferError::protocol("ack decode"));
            }
            if (!ack->ok) {
                co_return std::unexpected(TransferError::chunk_hash());
            }
            live_until = Steady::now() + idle_limit;
            window.on_ack(clock.now_steady());
            ++stats.acks;
            stats.largest_window = std::max(stats.largest_window, window.window());
            // Acks pair with Data frames by arrival order; the index only
            // sizes the acknowledged bytes.
            acked_bytes += chunk_len(size, ack->index);
            ++acked;
            if (progress) {
                mark_started(*progress, acked_bytes);
                report(*progress, acked_bytes, chunks_of(acked_bytes, chunk_count), chunk_count);
            }
        }
        stats.final_window = window.window();
    }

    // A streamed source must still be the version the digest was taken of.
    // Complete still goes out, so the receiver checks what it holds and
    // drops a mix at once.
    bool changed = false;
    if (!in_memory) {
        auto after_op = on_source([source] { return stamp_of(*source); });
        auto after = co_await std::move(after_op);
        if (!after) {
            co_return std::unexpected(TransferError::canceled());
        }
        if (!*after) {
            co_return std::unexpected(TransferError::io(after->error()));
        }
        changed = !(**after == *before);
    }

    // 9. Complete.
    proto::CompleteBody complete;
    complete.file_id = file.file_id;
    complete.sha256 = digest;
    const auto complete_bytes = complete.encode();
    {
        auto write =
            frame::write_control_frame(channel, proto::FrameType::Complete, complete_bytes);
        auto written = co_await std::move(write);
        if (!written) {
            co_return std::unexpected(TransferError::session(std::move(written.error())));
        }
    }
    if (changed) {
        // The file moved on (grown, touched, replaced by a save that left
        // the sent version in place): what went out is still the offered
        // version when the bytes the offer covers hash to its digest, and
        // the receiver keeps that version, so the file is delivered. Only a
        // file whose offered bytes themselves changed went out as a mix.
        auto rehash_op =
            on_source([source, size]() -> std::expected<proto::Digest, std::error_code> {
                crypto::Sha256 sha;
                auto reached = detail::hash_range(*source, kHashBlock, sha, 0, size);
                if (!reached) {
                    return std::unexpected(reached.error());
                }
                if (*reached != size) {
                    return std::unexpected(std::make_error_code(std::errc::io_error));
                }
                return sha.finish();
            });
        auto rehashed = co_await std::move(rehash_op);
        if (!rehashed) {
            co_return std::unexpected(TransferError::canceled());
        }
        if (!*rehashed || **rehashed != digest) {
            co_return std::unexpected(TransferError::source_changed());
        }
    }

    // 10. Final progress.
    if (progress) {
        mark_started(*progress, size);
        if (held > 0 && progress->session) {
            progress->session->note_resumed(held);
        }
        report(*progress, size, chunk_count, chunk_count);
    }
    co_return TransferResult<void>{};
}

}  // namespace

std::optional<ReadAhead> read_ahead(const std::filesystem::path& path) {
    auto opened = open_source(path);
    if (!opened) {
        return std::nullopt;
    }
    return read_ahead(**opened);
}

std::optional<ReadAhead> read_ahead(const SourceFile& source) {
    // File times tick coarsely (a scheduler tick or so): a change made in
    // the same tick as the last one could leave them as they were, and the
    // send would not see it. A file changed only well before the read gets
    // visibly later times from any change after it.
    const auto settled_before = std::chrono::system_clock::now() - kReadAheadSettle;
    struct stat st {};
    if (source.fstat(st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
        static_cast<std::uint64_t>(st.st_size) > kReadAheadLimit) {
        return std::nullopt;
    }
    const SourceStamp before = stamp_from(st);
    const auto changed_at = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(before.changed.tv_sec) +
            std::chrono::nanoseconds(before.changed.tv_nsec)));
    if (changed_at >= settled_before) {
        return std::nullopt;
    }
    auto read = read_whole(source, before.size);
    const auto after = stamp_of(source);
    if (!read || !after || !(*after == before)) {
        return std::nullopt;
    }
    ReadAhead ahead;
    ahead.digest = crypto::sha256({read->memory.get(), static_cast<std::size_t>(before.size)});
    ahead.bytes = std::move(read->memory);
    ahead.size = before.size;
    ahead.device = before.device;
    ahead.inode = before.inode;
    ahead.modified = before.modified;
    ahead.changed = before.changed;
    return ahead;
}

asio::awaitable<TransferResult<void>> send_file(std::chrono::nanoseconds base_ack_timeout,
                                                std::optional<FileSendProgress> progress,
                                                frame::FramedChannel& channel,
                                                const crypto::SecretKey32& session_key,
                                                OutgoingFile file, session::SharedFlag pause,
                                                session::SharedFlag cancel, SendOptions options) {
    const auto executor = co_await asio::this_coro::executor;
    auto op = asio::co_spawn(asio::make_strand(executor),
                             send_on_strand(base_ack_timeout, progress, channel, session_key, file,
                                            pause, cancel, options),
                             asio::use_awaitable);
    auto result = co_await std::move(op);
    co_return result;
}

}  // namespace crvn::tcp_transfer
