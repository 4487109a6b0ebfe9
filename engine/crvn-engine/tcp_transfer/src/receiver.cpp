#include <crvn/common/with_timeout.h>
#include <crvn/crypto/aead.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/labels.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/tcp_transfer/commits.h>
#include <crvn/tcp_transfer/pause.h>
#include <crvn/tcp_transfer/receiver.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <vector>

#include "bitmap_saver.h"
#include "chunks.h"
#include "digest_trail.h"
#include "file_io.h"
#include "read_watchdog.h"
#include "receive_files.h"
#include "receive_pipeline.h"
#include "wakeup.h"
#include "work_queue.h"

namespace crvn::tcp_transfer {

namespace {

namespace fs = std::filesystem;
using detail::BitmapSaver;
using detail::chunk_len;
using detail::chunk_offset;
using detail::ReceivePipeline;
using detail::ResumeRecord;

// Data frames read ahead of the oldest one not yet acknowledged: enough to
// keep the chunk workers busy. Flushes do not stall the stream (they run
// beside it), so more would only hold more buffers.
constexpr std::size_t kReceiveAhead = 32;

TransferError io_error(std::error_code ec) {
    return TransferError::io(session::IoError::from_code(ec));
}

std::uint64_t held_bytes(const proto::ChunkBitmap& bitmap, std::uint64_t size) {
    const std::uint32_t count = bitmap.bit_count();
    std::uint64_t bytes = static_cast<std::uint64_t>(bitmap.count_set()) * proto::kChunkSize;
    if (count > 0 && bitmap.get(count - 1)) {
        bytes -= proto::kChunkSize - chunk_len(size, count - 1);
    }
    return bytes;
}

// Everything the data phase works on; lives in receive_file's frame.
struct DataPhase {
    frame::FramedChannel& channel;
    const proto::FileOfferBody& offer;
    proto::ChunkBitmap& bitmap;
    std::uint64_t& received;
    std::uint64_t& last_saved;
    BitmapSaver& saver;
    const std::optional<InboundProgress>& progress;
    session::SharedFlag pause;
    session::SharedFlag cancel;
    const ReceiveOptions& options;
    ReceiveStats& stats;
    detail::Wakeup& acker_wakeup;
    detail::Wakeup& reader_wakeup;
    ReceivePipeline& pipeline;
    // Times the waits for a save, as the saver times the saves.
    const platform::Clock& disk_clock;
    // Set on the strand when the data phase starts.
    detail::ReadWatchdog* watchdog = nullptr;
    // The complete bitmap was saved before the last Ack.
    bool complete_saved = false;
    // On the strand: a Data frame read is pending; the Acks wait for a flush.
    bool reading = false;
    bool holding = false;

    // Guarded by the acker wakeup's mutex.
    bool reader_finished = false;
    std::optional<TransferError> reader_error;
    // Guarded by the reader wakeup's mutex.
    bool stop = false;
    asio::cancellation_signal reader_cancel;

    // Reads the settled start of the file back for the whole-file digest.
    detail::DigestTrail* trail = nullptr;
    // Chunks 0 .. contiguous - 1 are all held.
    std::uint32_t contiguous = 0;
};

// Lets the digest trail read up to the first chunk still missing.
void extend_trail(DataPhase& d) {
    const std::uint32_t count = d.bitmap.bit_count();
    const std::uint32_t before = d.contiguous;
    while (d.contiguous < count && d.bitmap.get(d.contiguous)) {
        ++d.contiguous;
    }
    if (d.trail && d.contiguous != before) {
        d.trail->advance(std::min(d.offer.size, chunk_offset(d.contiguous)));
    }
}

// Reads Data frames and hands them to the workers until every chunk is held.
// Frames of a round are counted against the chunks still missing; only a
// sender that repeats chunks makes another round necessary.
asio::awaitable<std::optional<TransferError>> read_data(DataPhase& d) {
    for (;;) {
        const std::uint32_t missing = d.bitmap.bit_count() - d.bitmap.count_set();
        if (missing == 0) {
            co_return std::nullopt;
        }
        for (std::uint32_t i = 0; i < missing; ++i) {
            auto paused = wait_while_paused(d.pause, d.cancel);
            auto resumed = co_await std::move(paused);
            if (!resumed) {
                co_return std::move(resumed.error());
            }
            auto& pipeline = d.pipeline;
            bool& stop = d.stop;
            auto free_wait = d.reader_wakeup.wait_until(
                [&pipeline, &stop] { return stop || pipeline.has_free(); });
            if (!co_await std::move(free_wait) || d.stop) {
                co_return std::nullopt;
            }
            auto* job = d.pipeline.take_free();
            // The sender owes nothing while the Acks are held back.
            d.reading = true;
            if (!d.holding) {
                d.watchdog->arm(d.options.idle_timeout);
            }
            auto read = frame::read_frame_into(d.channel, job->sealed);
            auto got = co_await std::move(read);
            d.reading = false;
            d.watchdog->disarm();
            if (!got) {
                d.pipeline.give_back(job);
                if (d.watchdog->fired()) {
                    co_return TransferError::idle_timeout();
                }
                co_return TransferError::session(std::move(got.error()));
            }
            ++d.stats.data_frames;
            if (got->frame_type != proto::FrameType::Data) {
                d.pipeline.give_back(job);
                co_return TransferError::protocol("expect data");
            }
            d.pipeline.dispatch(job);
        }
        auto& pipeline = d.pipeline;
        bool& stop = d.stop;
        auto settled = d.reader_wakeup.wait_until(
            [&pipeline, &stop] { return stop || pipeline.in_flight() == 0; });
        if (!co_await std::move(settled) || d.stop) {
            co_return std::nullopt;
        }
    }
}

// Settles one chunk whose worker has finished; an error ends the data phase.
asio::awaitable<std::optional<TransferError>> settle(DataPhase& d, ReceivePipeline::Job& job) {
    using Outcome = ReceivePipeline::Job::Outcome;
    switch (job.outcome) {
        case Outcome::Aead:
            co_return TransferError::aead();
        case Outcome::Decode:
            co_return TransferError::protocol("data");
        case Outcome::BadIndex:
            co_return TransferError::protocol("data index");
        case Outcome::BadLength:
            co_return TransferError::protocol("data length");
        case Outcome::Write:
            co_return detail::fs_error(job.write_error);
        case Outcome::HashMismatch: {
            proto::AckBody refusal{d.offer.file_id, job.index, false};
            const auto bytes = refusal.encode();
            auto write = frame::write_control_frame(d.channel, proto::FrameType::Ack, bytes);
            auto written = co_await std::move(write);
            if (!written) {
                co_return TransferError::session(std::move(written.error()));
            }
            co_return TransferError::chunk_hash();
        }
        case Outcome::Ok:
            break;
    }

    // A repeated chunk adds no bytes: received counts what is on disk.
    if (!d.bitmap.get(job.index)) {
        d.bitmap.set(job.index);
        d.received += job.len;
        extend_trail(d);
    } else if (d.trail) {
        // Written again where the trail may have read already.
        d.trail->abandon();
    }
    // The Ack that completes the file is the last word the sender waits
    // for before it counts the file as delivered: it goes out only once the
    // data and a bitmap claiming every chunk are on the device, so a receiver
    // killed after it still finds the file held in full when it starts.
    const bool completes =
        d.options.durable_final_ack && !d.complete_saved && d.received == d.offer.size;
    const bool interval_passed =
        d.received - std::min(d.received, d.last_saved) >= kBitmapSaveInterval;
    if (completes || interval_passed) {
        d.saver.request(d.bitmap, d.received);
        d.last_saved = d.received;
        d.complete_saved = d.complete_saved || d.received == d.offer.size;
        if (interval_passed) {
            ++d.stats.periodic_saves;
        }
    }
    // A mid-file Ack does not wait for the save, which runs beside the
    // stream, unless the chunks the bitmap on the device does not claim yet
    // have reached their limit: then the disk sets the pace, and what the
    // sender counts as delivered never runs further ahead of that bitmap.
    // While the Acks wait, the sender owes no frame, so the idle time-out
    // does not run.
    const auto standing = d.saver.standing(d.received);
    const std::uint64_t limit = standing.limit;
    const std::uint64_t unflushed = d.received - std::min(d.received, standing.saved);
    if (completes || (unflushed > limit && standing.saving)) {
        d.holding = true;
        if (d.reading) {
            d.watchdog->disarm();
        }
        const auto& clock = d.disk_clock;
        const auto held_since = clock.now_steady();
        if (completes) {
            auto saved = d.saver.wait_idle();
            co_await std::move(saved);
        } else {
            auto saved = d.saver.wait_saved(d.received - limit);
            co_await std::move(saved);
            ++d.stats.ack_holds;
        }
        d.stats.longest_hold = std::max(
            d.stats.longest_hold,
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now_steady() - held_since));
        d.holding = false;
        if (d.reading) {
            d.watchdog->arm(d.options.idle_timeout);
        }
    }
    if (d.saver.failed()) {
        co_return detail::fs_error(d.saver.error());
    }
    if (d.progress) {
        report_inbound_progress(*d.progress, d.received, d.offer.size);
    }
    proto::AckBody ack{d.offer.file_id, job.index, true};
    const auto bytes = ack.encode();
    auto write = frame::write_control_frame(d.channel, proto::FrameType::Ack, bytes);
    auto written = co_await std::move(write);
    if (!written) {
        co_return TransferError::session(std::move(written.error()));
    }
    ++d.stats.acks;
    if (d.saver.failed()) {
        co_return detail::fs_error(d.saver.error());
    }
    co_return std::nullopt;
}

// A caller that gives up (the hub stopping) must not tear the data phase's
// frame down under its reader, yet the phase must end at once, whether it is
// paused or waiting for a silent sender. The caller's cancellation is turned
// into a stop on the phase's strand: the connection is closed and the reader
// cancelled, and the phase ends as canceled with the side files kept.
struct CallerStop {
    asio::any_io_executor strand;
    // Set and cleared on the strand while the phase runs.
    DataPhase* phase = nullptr;
    std::atomic<bool> requested{false};
};

void stop_phase(DataPhase& d) {
    d.channel.close();
    {
        std::lock_guard lock(d.reader_wakeup.mutex());
        d.stop = true;
        d.reader_wakeup.wake_locked();
    }
    d.reader_cancel.emit(asio::cancellation_type::terminal);
}

// Cancellation filter of the data phase: takes note of the caller's request
// and lets no cancellation through to the phase's own waits.
struct StopOnCancel {
    std::shared_ptr<CallerStop> stop;
    asio::cancellation_type_t operator()(asio::cancellation_type_t type) const {
        if (type != asio::cancellation_type::none && !stop->requested.exchange(true)) {
            asio::post(stop->strand, [stop = stop] {
                if (stop->phase) {
                    stop_phase(*stop->phase);
                }
            });
        }
        return asio::cancellation_type::none;
    }
};

// Runs on a strand: the reader on one coroutine, and here the settling of
// chunks in arrival order with their Acks. Returns once the reader has
// stopped and no worker holds a buffer.
asio::awaitable<std::optional<TransferError>> data_phase(DataPhase& d) {
    // The reader below works on this frame's state: the phase always runs to
    // its end, even if the caller is cancelled; the caller's cancellation
    // stops it instead (CallerStop).
    auto strand = co_await asio::this_coro::executor;
    auto caller_stop = std::make_shared<CallerStop>();
    caller_stop->strand = strand;
    caller_stop->phase = &d;
    // A named local: GCC 12 can destroy temporaries of a co_await twice.
    auto reset = asio::this_coro::reset_cancellation_state(StopOnCancel{caller_stop},
                                                           asio::disable_cancellation());
    co_await std::move(reset);
    // A sender silent past the limit: closing the connection ends the read.
    detail::ReadWatchdog watchdog(strand, [&channel = d.channel] { channel.close(); });
    d.watchdog = &watchdog;
    auto on_reader_done = [&d](std::exception_ptr, std::optional<TransferError> error) {
        std::lock_guard lock(d.acker_wakeup.mutex());
        d.reader_error = std::move(error);
        d.reader_finished = true;
        d.acker_wakeup.wake_locked();
    };
    asio::co_spawn(strand, read_data(d),
                   asio::bind_cancellation_slot(d.reader_cancel.slot(), on_reader_done));

    std::optional<TransferError> failure;
    auto& pipeline = d.pipeline;
    for (;;) {
        auto wait = d.acker_wakeup.wait_until([&pipeline, &d] {
            return pipeline.in_flight() > 0 ? pipeline.oldest()->done : d.reader_finished;
        });
        if (!co_await std::move(wait)) {
            failure = io_error(detail::errno_code(EIO));
            break;
        }
        if (pipeline.in_flight() == 0) {
            break;
        }
        auto* job = pipeline.pop_oldest();
        auto settle_op = settle(d, *job);
        failure = co_await std::move(settle_op);
        pipeline.give_back(job);
        d.reader_wakeup.wake();
        if (failure) {
            break;
        }
    }

    if (failure) {
        {
            std::lock_guard lock(d.reader_wakeup.mutex());
            d.stop = true;
            d.reader_wakeup.wake_locked();
        }
        d.reader_cancel.emit(asio::cancellation_type::terminal);
        auto finished = d.acker_wakeup.wait_until([&d] { return d.reader_finished; });
        co_await std::move(finished);
    }
    auto drained =
        d.acker_wakeup.wait_until([&pipeline] { return pipeline.outstanding_locked() == 0; });
    co_await std::move(drained);

    caller_stop->phase = nullptr;
    if (caller_stop->requested.load()) {
        co_return TransferError::canceled();
    }
    // A sender silent past the limit has its connection closed, which also
    // fails an Ack being written then: the time-out is what ended the file.
    if (failure && failure->kind() == TransferError::Kind::Session && watchdog.fired()) {
        co_return TransferError::idle_timeout();
    }
    if (failure) {
        co_return failure;
    }
    std::lock_guard lock(d.acker_wakeup.mutex());
    co_return std::move(d.reader_error);
}

struct Decision {
    proto::ChunkBitmap bitmap;
};

fs::file_type side_type(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return ec ? fs::file_type::not_found : status.type();
}

// Resume from the side files when they belong to this offer and hold a
// bitmap, else start afresh. Side files that cannot be used (a link, no
// regular file, a record without its bitmap) are removed, so a retry never
// meets them again. A file of another offer that is already fully held is
// moved into place first: its chunks were all acknowledged, and its sender
// counts it as delivered.
Decision decide_resume(const fs::path& target, const proto::FileOfferBody& offer) {
    const auto partial = side_type(partial_file::partial_path(target));
    const auto resume = side_type(partial_file::resume_path(target));
    const auto bitmap = side_type(partial_file::bitmap_path(target));
    const bool usable = partial == fs::file_type::regular && resume == fs::file_type::regular &&
                        bitmap == fs::file_type::regular;
    if (usable) {
        if (partial_file::resume_matches(target, offer.sha256, offer.size, offer.chunk_count)) {
            if (auto loaded = partial_file::load_bitmap(target, offer.chunk_count)) {
                return {std::move(*loaded)};
            }
        } else if (detail::finish_held_file(target) == detail::HeldOutcome::Finished) {
            return {proto::ChunkBitmap::create(offer.chunk_count)};
        }
    }
    crvn::partial_file::remove_all(target);
    return {proto::ChunkBitmap::create(offer.chunk_count)};
}

// A fresh start when no side file of the target exists at all (the common
// case, three lookups); nothing when there are side files to read, check or
// finish, which decide_resume does on a worker.
std::optional<Decision> fresh_start(const fs::path& target, const proto::FileOfferBody& offer) {
    for (const auto& side : {partial_file::partial_path(target), partial_file::resume_path(target),
                             partial_file::bitmap_path(target)}) {
        if (side_type(side) != fs::file_type::not_found) {
            return std::nullopt;
        }
    }
    return Decision{proto::ChunkBitmap::create(offer.chunk_count)};
}

ResumeRecord record_for(const proto::FileOfferBody& offer, const proto::ChunkBitmap& bitmap) {
    if (bitmap.count_set() != 0) {
        return ResumeRecord::Durable;
    }
    return offer.chunk_count > 1 ? ResumeRecord::Written : ResumeRecord::Absent;
}

// The partial file sized to the offer and open for the chunks, and the
// resume record as `record` says; for a resume, the bitmap saved again.
std::expected<detail::UniqueFd, std::error_code> prepare_partial(
    const std::optional<fs::path>& inbox, const fs::path& target, const proto::FileOfferBody& offer,
    const proto::ChunkBitmap& bitmap, ResumeRecord record) {
    const auto partial = partial_file::partial_path(target);
    auto opened = detail::open_for_write(inbox, partial);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    if (offer.size > 0) {
        if (const auto sized = detail::size_file(opened->get(), offer.size); sized) {
            return std::unexpected(sized);
        }
    }
    // A fresh file's records claim nothing yet: losing them costs a fresh
    // start only, so they need not wait for the device here; the bitmap
    // saver flushes the record before its first bitmap claims a chunk. An
    // empty bitmap is not written at all: a record without a bitmap is a
    // fresh start too. A fresh file of one chunk writes no record either
    // (see ResumeRecord); one of several writes it now, so that a disk that
    // fills up later still leaves a resumable file.
    if (record != ResumeRecord::Absent) {
        const auto flush =
            record == ResumeRecord::Durable ? partial_file::Flush::Now : partial_file::Flush::Later;
        if (auto saved = partial_file::save_resume(target, offer.sha256, offer.size,
                                                   offer.chunk_count, flush);
            !saved) {
            return std::unexpected(saved.error());
        }
    }
    if (record == ResumeRecord::Durable) {
        if (auto saved = partial_file::save_bitmap(target, bitmap); !saved) {
            return std::unexpected(saved.error());
        }
    }
    return std::move(*opened);
}

}  // namespace

asio::awaitable<TransferResult<fs::path>> receive_file(
    frame::FramedChannel& channel, const crypto::SecretKey32& session_key,
    const proto::FileOfferBody& offer, fs::path target, std::optional<InboundProgress> progress,
    session::SharedFlag pause, session::SharedFlag cancel, ReceiveOptions options) {
    // Declared first, so they outlive everything that submits work to them.
    std::optional<TransferWorkers> own_workers;
    TransferWorkers& workers = options.workers ? *options.workers : own_workers.emplace();
    ReceiveStats scratch_stats;
    ReceiveStats& stats = options.stats ? *options.stats : scratch_stats;
    if (progress && !progress->session) {
        progress.reset();
    }
    const std::uint64_t size = offer.size;
    const std::uint32_t count = offer.chunk_count;

    // A chunk count that does not match the size would size the bitmap (and
    // the sender's reads) by a number the peer chose.
    if (detail::chunk_count_of(size) != count) {
        co_return std::unexpected(TransferError::protocol("offer chunk count"));
    }
    if (options.inbox) {
        if (auto ec = detail::check_inside_inbox(*options.inbox, target)) {
            co_return std::unexpected(detail::fs_error(ec));
        }
    }
    // Two receives never share one partial file.
    auto reservation = detail::TargetReservation::acquire(target);
    if (!reservation) {
        co_return std::unexpected(io_error(detail::errno_code(EBUSY)));
    }

    const auto executor = co_await asio::this_coro::executor;
    auto made_wakeup = detail::Wakeup::create(executor);
    if (!made_wakeup) {
        co_return std::unexpected(io_error(made_wakeup.error()));
    }
    detail::Wakeup& wakeup = **made_wakeup;
    auto report = [&](std::uint64_t bytes) {
        if (progress) {
            report_inbound_progress(*progress, bytes, size);
        }
    };

    // Resume decision.
    report(0);
    std::optional<Decision> fresh = fresh_start(target, offer);
    if (!fresh) {
        auto decide_op = detail::run_blocking(
            workers.blocking(), wakeup, [&target, &offer] { return decide_resume(target, offer); });
        fresh = co_await std::move(decide_op);
    }
    Decision& decision = *fresh;
    proto::ChunkBitmap bitmap = std::move(decision.bitmap);
    stats.chunks_held = bitmap.count_set();

    auto file_key = crypto::derive_file_key(session_key, offer.file_id, crypto::kTransferLabel);
    if (!file_key) {
        co_return std::unexpected(TransferError::aead());
    }
    // The partial file is made on a worker while the FileAccept goes out, so
    // it is ready by the time the first chunk comes in. Leaving early waits
    // for it (the call's destructor), and a file it made stays as side files
    // that the next offer of the name clears or resumes.
    const auto& inbox = options.inbox;
    const ResumeRecord record = record_for(offer, bitmap);
    auto prepare_fn = [&inbox, &target, &offer, &bitmap, record] {
        return prepare_partial(inbox, target, offer, bitmap, record);
    };
    detail::BlockingCall<decltype(prepare_fn)> prepare(std::move(prepare_fn), wakeup);
    {
        proto::FileAcceptBody accept;
        accept.file_id = offer.file_id;
        accept.accepted = true;
        accept.text = offer.offer_tag;
        accept.bitmap = bitmap;
        const auto accept_bytes = accept.encode();
        if (!accept_bytes) {
            co_return std::unexpected(TransferError::protocol("accept"));
        }
        prepare.start(workers.blocking());
        auto write =
            frame::write_control_frame(channel, proto::FrameType::FileAccept, *accept_bytes);
        auto written = co_await std::move(write);
        if (!written) {
            co_return std::unexpected(TransferError::session(std::move(written.error())));
        }
    }

    auto prepared_wait = wakeup.wait_until([&prepare] { return prepare.finished_locked(); });
    if (!co_await std::move(prepared_wait)) {
        prepare.wait_blocking();
    }
    auto prepared = prepare.take();
    if (!prepared) {
        co_return std::unexpected(detail::fs_error(prepared.error()));
    }
    detail::UniqueFd fd = std::move(*prepared);
    std::uint64_t received = held_bytes(bitmap, size);
    if (progress && progress->session && received > 0) {
        // Held from an earlier attempt: done, but not moved now.
        progress->session->note_resumed(received);
    }
    report(received);
    std::uint64_t last_saved = received;

    const DataSync& data_sync = workers.data_sync();
    BitmapSaver saver(fd.get(), target, offer, wakeup, record, workers.blocking(), data_sync,
                      workers.disk_clock(), received,
                      {options.unflushed_limit, options.unflushed_ceiling, options.save_span});
    detail::DigestTrail trail(partial_file::partial_path(target), size, wakeup, workers.blocking());
    std::optional<TransferError> failure;
    bool complete_saved = false;

    if (count > 0 && !bitmap.is_complete()) {
        auto strand = asio::make_strand(executor);
        auto made_acker = detail::Wakeup::create(strand);
        auto made_reader = detail::Wakeup::create(strand);
        if (!made_acker || !made_reader) {
            failure = io_error(!made_acker ? made_acker.error() : made_reader.error());
        } else {
            const std::size_t depth =
                std::min<std::size_t>(kReceiveAhead, bitmap.bit_count() - bitmap.count_set());
            ReceivePipeline pipeline(fd.get(), size, count, *file_key, depth, **made_acker,
                                     workers.chunk());
            DataPhase phase{channel,       offer,      bitmap,
                            received,      last_saved, saver,
                            progress,      pause,      cancel,
                            options,       stats,      **made_acker,
                            **made_reader, pipeline,   workers.disk_clock(),
                            nullptr,       false,      false,
                            false,         false,      std::nullopt,
                            false,         {}};
            // A file of one save interval or less is read whole at the end:
            // that read is short, and it sees the file as it stands then.
            if (size > kBitmapSaveInterval) {
                phase.trail = &trail;
                extend_trail(phase);
            }
            auto phase_op = asio::co_spawn(strand, data_phase(phase), asio::use_awaitable);
            failure = co_await std::move(phase_op);
            complete_saved = phase.complete_saved;
        }
        if (failure) {
            // What did arrive is recorded, so a resume asks only for the rest.
            saver.request(bitmap, received);
        }
    }

    std::optional<fs::path> landed;
    if (!failure) {
        // Completion. A file larger than one save interval has its complete
        // bitmap saved while Complete arrives and the file is read back, so a
        // crash during that long read-back still finds it held in full. A
        // smaller one is made durable by the data flush before the digest
        // and the flushed move into place: one commit per file. The errors
        // still count in that order (flush, Complete, digest).
        const bool record_complete = size > kBitmapSaveInterval || complete_saved;
        if (record_complete && !complete_saved) {
            saver.request(bitmap, received);
        }
        auto read = frame::read_control_frame(channel);
        auto timed = with_timeout(options.complete_timeout, std::move(read));
        auto complete_frame = co_await std::move(timed);

        proto::CompleteBody complete;
        std::optional<TransferError> complete_error;
        if (!complete_frame) {
            complete_error = TransferError::idle_timeout();
        } else if (!*complete_frame) {
            complete_error = TransferError::session(std::move(complete_frame->error()));
        } else if ((*complete_frame)->frame_type() != proto::FrameType::Complete) {
            complete_error = TransferError::protocol("expect complete");
        } else if (auto body = proto::CompleteBody::decode((*complete_frame)->payload()); !body) {
            complete_error = TransferError::protocol("complete");
        } else {
            complete = *body;
        }

        // Handed over: the flush, the digest and the move run with other
        // files' on the commits' worker while the session goes on. A saver
        // that failed leaves it to the steps below, which report that.
        if (!complete_error && options.commits) {
            auto settled_op = saver.wait_idle();
            co_await std::move(settled_op);
            auto trailed_op = trail.wait_idle();
            co_await std::move(trailed_op);
            if (!saver.failed()) {
                auto room_op = options.commits->wait_for_room(size);
                co_await std::move(room_op);
                auto file = std::make_unique<detail::PendingCommit>();
                file->fd = std::move(fd);
                file->reservation.emplace(std::move(*reservation));
                file->partial = partial_file::partial_path(target);
                file->target = target;
                file->offered = offer.sha256;
                file->completed = complete.sha256;
                file->data_flushed = record_complete;
                file->bitmap = bitmap;
                file->size = size;
                file->digest_so_far = trail.take();
                options.commits->submit(std::move(file));
                report(size);
                co_return target;
            }
        }

        const auto partial = partial_file::partial_path(target);
        // Flush (small files), digest and the move into place in one trip
        // to the worker; the move only for a file whose digest is the one
        // offered and completed.
        struct Finish {
            std::error_code digest_error;
            bool digest_matches = false;
            std::optional<std::expected<fs::path, std::error_code>> finalized;
        };
        std::optional<Finish> finish;
        if (!complete_error) {
            auto trailed_op = trail.wait_idle();
            co_await std::move(trailed_op);
            auto so_far = trail.take();
            const int data_fd = fd.get();
            const bool saver_failed = saver.failed();
            auto finish_op = detail::run_blocking(
                workers.blocking(), wakeup,
                [&partial, &target, &offer, &complete, &so_far, &data_sync, data_fd,
                 record_complete, saver_failed] {
                    Finish out;
                    // Only data already on the device is ever moved into place.
                    if (!record_complete && data_sync(data_fd) != 0) {
                        out.digest_error = detail::errno_code();
                        return out;
                    }
                    auto digest = detail::finish_digest(std::move(so_far), partial, kDigestBlock);
                    if (!digest) {
                        out.digest_error = digest.error();
                        return out;
                    }
                    out.digest_matches = *digest == complete.sha256 && *digest == offer.sha256;
                    if (out.digest_matches && !saver_failed && !record_complete) {
                        out.finalized = detail::finalize_without_replacing(partial, target);
                    }
                    return out;
                });
            finish = co_await std::move(finish_op);
        } else if (!record_complete) {
            // What did arrive is recorded, so a resume asks only for the rest.
            saver.request(bitmap, received);
        }
        auto idle_op = saver.wait_idle();
        co_await std::move(idle_op);

        if (saver.failed()) {
            failure = detail::fs_error(saver.error());
        } else if (complete_error) {
            failure = std::move(complete_error);
        } else if (finish->digest_error) {
            failure = detail::fs_error(finish->digest_error);
        } else if (finish->digest_matches) {
            if (!finish->finalized) {
                // A large file: its complete bitmap is saved now, then it moves.
                auto finalize_op =
                    detail::run_blocking(workers.blocking(), wakeup, [&partial, &target] {
                        return detail::finalize_without_replacing(partial, target);
                    });
                finish->finalized = co_await std::move(finalize_op);
            }
            if (!*finish->finalized) {
                failure = detail::fs_error(finish->finalized->error());
                if (!record_complete) {
                    saver.request(bitmap, received);
                }
            } else {
                landed = std::move(**finish->finalized);
                report(size);
            }
        } else {
            crvn::partial_file::remove_all(target);
            failure = TransferError::content_hash();
        }
    }

    // A stopped or cancelled receive keeps what it holds for the resume.
    if (failure && failure->kind() == TransferError::Kind::Canceled) {
        saver.request(bitmap, received);
    }
    // The saver may still hold the descriptor; never close it under it.
    auto idle_op = saver.wait_idle();
    co_await std::move(idle_op);
    auto trail_idle_op = trail.wait_idle();
    co_await std::move(trail_idle_op);
    if (failure) {
        co_return std::unexpected(std::move(*failure));
    }
    if (auto closed = fd.reset()) {
        co_return std::unexpected(detail::fs_error(closed));
    }
    co_return std::move(*landed);
}

}  // namespace crvn::tcp_transfer
