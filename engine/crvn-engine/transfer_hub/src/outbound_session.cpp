#include <crvn/common/channel.h>
#include <crvn/common/log.h>
#include <crvn/crypto/random.h>
#include <crvn/session/task.h>
#include <crvn/session/task_snapshot.h>
#include <crvn/tcp_transfer/pause.h>
#include <crvn/tcp_transfer/sender.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/transfer_hub/batch.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/oneshot_sender.h>
#include <crvn/transfer_hub/outbound_session.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using namespace std::chrono_literals;
using tcp_transfer::TransferError;
using Kind = TransferError::Kind;

constexpr std::uint64_t kChunk = proto::kChunkSize;

using DigestResult = std::expected<proto::Digest, std::string>;

// The handle of one hash running ahead; dropping it abandons the result.
struct Prefetch {
    OneShot<DigestResult> result;
};

// Hashing and reading ahead run on the source pool, off the runtime's
// threads, where a job a stalled disk holds up holds no later one back.
Prefetch start_prefetch(tcp_transfer::SourcePool& pool, std::string path) {
    auto [sender, receiver] = OneShotSender<DigestResult>::make();
    // A job that dies without an answer closes the channel (the sender's
    // destructor), so the waiting session never hangs on it.
    pool.post([path = std::move(path), sender = std::move(sender)]() mutable {
        sender.send(hash_file_blocking(path));
    });
    return Prefetch{receiver};
}

using ReadAheadPtr = std::shared_ptr<const tcp_transfer::ReadAhead>;

// The next small file read whole while the current one is on the wire; none
// when it could not be read ahead.
OneShot<ReadAheadPtr> start_read_ahead(tcp_transfer::SourcePool& pool,
                                       const tcp_transfer::SourceOpener& opener, std::string path) {
    auto [sender, receiver] = OneShotSender<ReadAheadPtr>::make();
    pool.post([opener, path = std::move(path), sender = std::move(sender)]() mutable {
        auto opened = opener ? opener(path) : tcp_transfer::open_source(path);
        auto ahead = opened ? tcp_transfer::read_ahead(**opened) : std::nullopt;
        sender.send(ahead ? std::make_shared<const tcp_transfer::ReadAhead>(std::move(*ahead))
                          : nullptr);
    });
    return receiver;
}

// An item opened for its turn, with its size; else what failed, as the
// text after "open <path>: " or "metadata <path>: ".
struct OpenedItem {
    tcp_transfer::SourcePtr file;
    std::uint64_t size = 0;
    bool metadata_failed = false;
    std::string error;
};

// Opens the item on the source pool: an open that its disk holds up (a
// stalled network or FUSE mount) must hold neither this hub's thread nor
// the batch past its cancel. A file opened after the batch gave up on it is
// closed as soon as the job lets go of it.
OneShot<OpenedItem> start_open(tcp_transfer::SourcePool& pool,
                               const tcp_transfer::SourceOpener& opener, std::string path) {
    auto [sender, receiver] = OneShotSender<OpenedItem>::make();
    pool.post([opener, path = std::move(path), sender = std::move(sender)]() mutable {
        OpenedItem item;
        auto opened = opener ? opener(path) : tcp_transfer::open_source(path);
        if (!opened) {
            item.metadata_failed =
                opened.error().kind == tcp_transfer::SourceOpenError::Kind::metadata;
            item.error = opened.error().text();
        } else {
            struct stat st {};
            if ((*opened)->fstat(st) != 0) {
                item.metadata_failed = true;
                item.error = std::error_code(errno, std::system_category()).message();
            } else {
                item.file = std::move(*opened);
                item.size = static_cast<std::uint64_t>(st.st_size);
            }
        }
        sender.send(std::move(item));
    });
    return receiver;
}

// Completes once the batch's cancel flag is set, looked at every pause-poll
// interval; a cancellation (the other branch of a race won) ends it too.
asio::awaitable<void> until_batch_canceled(session::SharedFlag cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cancel->load(std::memory_order_relaxed)) {
        timer.expires_after(tcp_transfer::kPausePollInterval);
        std::error_code ec;
        auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await std::move(wait);
        if (ec) {
            co_return;
        }
    }
}

// A job's result from the hub's pool, unless the user cancels first: a
// hash or read ahead held up by a slow or stalled disk must not hold the
// batch past its cancel. The job then finishes on its own, unheard. Outer
// none: canceled; inner none: the job ended without a result.
template <class T>
asio::awaitable<std::optional<std::optional<T>>> recv_unless_canceled(OneShot<T> slot,
                                                                      session::SharedFlag cancel) {
    using namespace asio::experimental::awaitable_operators;
    auto race = [](OneShot<T> from,
                   session::SharedFlag flag) -> asio::awaitable<std::optional<std::optional<T>>> {
        auto got = from.recv();
        auto canceled = until_batch_canceled(std::move(flag));
        // Named locals: GCC 12 mishandles temporaries inside co_await.
        auto both = std::move(got) || std::move(canceled);
        auto outcome = co_await std::move(both);
        if (outcome.index() == 1) {
            co_return std::nullopt;
        }
        co_return std::optional<std::optional<T>>(std::move(std::get<0>(outcome)));
    };
    auto raced = detail::on_own_strand(race(std::move(slot), std::move(cancel)));
    auto result = co_await std::move(raced);
    co_return result;
}

std::optional<std::uint64_t> file_size_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

std::uint32_t chunk_count_of(std::uint64_t size) {
    return static_cast<std::uint32_t>(size / kChunk + (size % kChunk != 0 ? 1 : 0));
}

// Whether the per-file sender failed before its offer left, so the peer
// never heard of the file and the channel can carry the next one. Every
// other failure leaves the two ends out of step (or the connection gone):
// a source that fails part-way through a file leaves its receiver waiting
// for the rest of it, and no frame takes a file back.
bool channel_still_usable(const TransferError& error, const tcp_transfer::SendStats& stats) {
    if (stats.offer_sent) {
        return false;
    }
    switch (error.kind()) {
        case Kind::Io:
        case Kind::Aead:
        case Kind::OfferUnencodable:
            return true;
        default:
            return false;
    }
}

TransferPhase phase_for_handshake_error(const TransferError& error) {
    switch (error.kind()) {
        case Kind::Untrusted:
        case Kind::Rejected:
        case Kind::RebindRequired:
        case Kind::Canceled:
            return TransferPhase::Canceled;
        default:
            return TransferPhase::Failed;
    }
}

// Whatever the receiver still sends, read until it closes its end.
asio::awaitable<void> drain_until_closed(frame::FramedChannel& channel) {
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
        auto read = channel.stream().read_some(sink);
        auto got = co_await std::move(read);
        if (!got) {
            co_return;
        }
    }
}

// The sender's end of a batch: its sending ended in order, then the
// receiver's close awaited (for at most `limit`), so that nothing left
// unread turns the close into a reset, which the receiver would take for a
// lost connection.
asio::awaitable<void> end_batch_in_order(frame::FramedChannel& channel,
                                         std::chrono::milliseconds limit, bool via_relay) {
    using namespace asio::experimental::awaitable_operators;
    if (via_relay) {
        // A relay passes an end in order and a cut alike: the mark says
        // which this is. Should it not go out, the receiver reads a cut.
        const std::array<std::uint8_t, 1> mark{kBatchEndMark};
        auto write = session::write_all(channel.stream(), mark);
        if (!co_await std::move(write)) {
            channel.close();
            co_return;
        }
    }
    channel.stream().end_in_order();
    auto race = [](frame::FramedChannel& ch,
                   std::chrono::milliseconds wait) -> asio::awaitable<void> {
        auto drained = drain_until_closed(ch);
        auto waited = detail::pause_for(wait);
        // Named locals: GCC 12 mishandles temporaries inside co_await.
        auto both = std::move(drained) || std::move(waited);
        co_await std::move(both);
    };
    auto raced = detail::on_own_strand(race(channel, limit));
    co_await std::move(raced);
    channel.close();
}

void set_phase(HubShared& hub, TransferSession& session, TransferPhase phase) {
    session.set_phase(phase);
    hub.apply_session_state(session);
}

// The batch's resume record. A finished file is published into the task
// table at most once per task-record interval (the table is the disk
// worker's to write); the batch's end, whichever way it comes, is published
// at once.
class TaskRecord {
  public:
    TaskRecord(HubShared& hub, std::string peer_id) : hub_(hub), peer_id_(std::move(peer_id)) {}
    TaskRecord(const TaskRecord&) = delete;
    TaskRecord& operator=(const TaskRecord&) = delete;
    ~TaskRecord() {
        if (unpublished_) {
            try {
                store();
            } catch (const std::exception&) {
                // Out of memory: the record keeps its last published state.
            }
        }
    }

    // The record of every item the listing could size, its name taken over
    // from the listing, published at once: the task table holds a batch from
    // its start, as it always has, whatever its first file's size.
    void build(std::vector<std::string> names,
               std::span<const std::optional<std::uint64_t>> sizes) {
        task_.id = hub_.next_task_id();
        position_.assign(sizes.size(), kNoFile);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            const auto& size = sizes[i];
            if (!size) {
                continue;
            }
            position_[i] = task_.files.size();
            task::FileTask file;
            file.file_id = batch_file_id(static_cast<std::uint32_t>(i));
            if (i < names.size()) {
                file.name = std::move(names[i]);
            }
            file.size = *size;
            file.chunk_size = kChunk;
            file.chunk_count = chunk_count_of(*size);
            file.bitmap.assign(proto::ChunkBitmap::byte_len(file.chunk_count), 0);
            task_.files.push_back(std::move(file));
        }
        (void)task_.transition(task::TaskState::negotiating);
        (void)task_.transition(task::TaskState::transferring);
        store();
    }

    // The name item `index` is recorded under; none without a record.
    const std::string* name_of(std::size_t index) const {
        if (index < position_.size() && position_[index] != kNoFile) {
            return &task_.files[position_[index]].name;
        }
        return nullptr;
    }

    // The item at `index` of the batch arrived whole.
    void file_done(std::size_t index) {
        if (index < position_.size() && position_[index] != kNoFile) {
            changed_.push_back(position_[index]);
            auto& file = task_.files[position_[index]];
            std::fill(file.bitmap.begin(), file.bitmap.end(), 0xff);
            if (const auto tail = file.chunk_count % 8; tail != 0 && !file.bitmap.empty()) {
                file.bitmap.back() = static_cast<std::uint8_t>((1u << tail) - 1);
            }
            file.bytes_done = file.size;
            file.state = task::FileState::done;
        }
        const auto now = hub_.clock().now_steady();
        if (!last_store_ || now - *last_store_ >=
                                std::max<std::chrono::nanoseconds>(kTaskRecordInterval, spacing_)) {
            store();
        } else {
            unpublished_ = true;
        }
    }

    void fail(std::string text) {
        if (!task_.state.is_terminal()) {
            task_.state = task::TaskState::failed;
            task_.failure = std::move(text);
        }
        store();
    }

    void succeed(std::uint32_t ok) {
        auto moved = task_.transition(task::TaskState::succeeded);
        if (!moved) {
            const auto& error = moved.error();
            if (error.kind() == task::TaskError::Kind::cannot_succeed) {
                const auto missing = error.incomplete_files();
                log::warn(kLogTarget,
                          "batch completion refused: " + std::to_string(missing) +
                              " file(s) not fully received",
                          {{"event", "task_completion_refused"},
                           {"missing", missing},
                           {"ok", static_cast<std::uint64_t>(ok)}});
            } else {
                log::error(kLogTarget, "batch completion refused by task state machine (bug)",
                           {{"event", "task_completion_refused"}, {"error", error.to_string()}});
            }
        }
        store();
    }

  private:
    void store() {
        // A record of a large batch takes long to build on this task: it is
        // then published less often, so it costs the batch at most a tenth
        // of its time.
        const auto start = std::chrono::steady_clock::now();
        auto snapshot =
            task::TaskSnapshot::from_task(task_, peer_id_, hub_.clock(), published_, changed_);
        published_ = snapshot.files;
        changed_.clear();
        hub_.upsert_task(std::move(snapshot));
        spacing_ = (std::chrono::steady_clock::now() - start) * 9;
        last_store_ = hub_.clock().now_steady();
        unpublished_ = false;
    }

    static constexpr std::size_t kNoFile = static_cast<std::size_t>(-1);

    HubShared& hub_;
    std::string peer_id_;
    task::TransferTask task_;
    // Where each item's file record is in the task (kNoFile for an item
    // without one), so a finished file is marked without a scan of the batch.
    std::vector<std::size_t> position_;
    // The file records last published, and which of the task's files moved
    // since: a store makes again only the blocks those fall in.
    task::FileList published_;
    std::vector<std::size_t> changed_;
    std::optional<std::chrono::steady_clock::time_point> last_store_;
    std::chrono::nanoseconds spacing_{0};
    bool unpublished_ = false;
};

}  // namespace

OutboundTiming OutboundTiming::lan() {
    return {3000ms, 1000ms, 10000ms, 500ms, 5000ms};
}

OutboundTiming OutboundTiming::relay() {
    return {10000ms, 8000ms, 20000ms, 2000ms, 60000ms};
}

std::string rebind_required_text() {
    return TransferError::rebind_required().to_string();
}

asio::awaitable<OutboundResult> run_outbound_session(std::unique_ptr<session::Stream> connection,
                                                     std::span<const SendFileItem> items,
                                                     BatchListing listing, std::string peer_id,
                                                     OutboundTiming timing, HubSharedPtr hub,
                                                     SessionPtr session,
                                                     OutboundSessionOptions options) {
    const auto batch_start = hub->clock().now_steady();
    const std::uint64_t batch_total = session->bytes_total.load(std::memory_order_relaxed);

    // The batch header announces every item, and the receiver takes an end
    // in order for the sender's word that no more is coming (items it could
    // not read were skipped). Every other end (a failure, a cancel, the
    // hub stopping, the process dying) resets the connection, so that the
    // receiver never takes a batch cut short for a complete one.
    connection->reset_on_close();

    const crypto::Bytes binding = hub->sas_binding(peer_id);
    if (binding.empty()) {
        set_phase(*hub, *session, TransferPhase::Canceled);
        log::warn(kLogTarget,
                  "outbound transfer refused: peer has no SAS binding (legacy trust row)",
                  {{"event", "transfer_rebind_required"}, {"peer_id", peer_id}});
        co_return std::unexpected(SendFailure::of(SendFailure::Kind::RebindRequired));
    }
    auto identity = hub->local_identity();
    if (!identity) {
        co_return std::unexpected(
            SendFailure::transfer(TransferError::protocol("identity unavailable")));
    }

    frame::FramedChannel channel(std::move(connection), crypto::random_u64());
    tcp_transfer::HandshakeContext context;
    // Taken, not read: the nonce of one probe goes into one transcript only.
    context.probe_nonce_source =
        [hub, peer_id, via_relay = options.via_relay]() -> std::optional<tcp_transfer::ProbeNonce> {
        if (via_relay) {
            return std::nullopt;
        }
        return hub->take_authenticated_probe(peer_id);
    };
    context.expected_peer_id = peer_id;
    context.sas_binding = binding;
    context.identity_key = std::make_shared<const crypto::IdentityKey>(std::move(*identity));
    context.recorded_identity_key = hub->trusted_identity_key(peer_id);
    context.downgrade_allowed = true;
    context.timeouts = options.handshake;
    auto handshake = tcp_transfer::handshake_as_initiator(channel, std::move(context));
    auto outcome = co_await std::move(handshake);
    if (!outcome) {
        const TransferError& error = outcome.error();
        set_phase(*hub, *session, phase_for_handshake_error(error));
        co_return std::unexpected(SendFailure::transfer(error));
    }
    log::info(kLogTarget, "authenticated outbound transfer session",
              {{"event", "transfer_auth_mode"},
               {"auth_mode", tcp_transfer::auth_mode_name(outcome->mode)},
               {"peer", peer_id}});
    if (outcome->mode == tcp_transfer::AuthMode::Sigma && outcome->peer_identity_key) {
        hub->record_observed_identity(peer_id, *outcome->peer_identity_key);
    }

    TaskRecord task(*hub, peer_id);
    task.build(std::move(listing.names), listing.sizes);

    auto started = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t bytes_sent = 0;
    std::uint32_t failed = 0;
    std::uint32_t ok = 0;
    std::optional<Prefetch> prefetch;
    std::optional<OneShot<ReadAheadPtr>> read_ahead;
    std::optional<std::pair<std::size_t, OneShot<OpenedItem>>> open_ahead;
    auto& counters = hub->transfer_counters();
    // The hub's threads, held while the batch runs; a session run without a
    // started hub (tests) makes its own.
    std::shared_ptr<HubWorkers> workers = hub->workers();
    if (!workers) {
        workers = std::make_shared<HubWorkers>();
    }

    auto count_failed_file = [&] {
        hub->failed_file_count.fetch_add(1, std::memory_order_relaxed);
        session->failed_files.fetch_add(1, std::memory_order_relaxed);
        ++failed;
    };
    auto fail_batch = [&](TransferPhase phase, SendFailure failure) -> OutboundResult {
        set_phase(*hub, *session, phase);
        return std::unexpected(std::move(failure));
    };
    const auto canceled = [] { return SendFailure::of(SendFailure::Kind::Canceled); };

    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        set_phase(*hub, *session, i == 0 ? TransferPhase::Preparing : TransferPhase::Transferring);

        // A cancel that came while no file was in flight ends the batch here
        // rather than being wiped by the next file's start.
        if (session->batch_canceled() || session->cancel_flag()->load()) {
            co_return fail_batch(TransferPhase::Canceled, canceled());
        }

        // The path was a file when the send was asked for; it may be a pipe
        // or a folder by now, and waiting on it would hold the whole queue.
        const OneShot<OpenedItem> pending_open =
            open_ahead && open_ahead->first == i
                ? open_ahead->second
                : start_open(workers->transfer.source(), hub->source_opener, item.path);
        open_ahead.reset();
        auto opening = recv_unless_canceled(pending_open, session->cancel_flag());
        std::optional<std::optional<OpenedItem>> opened = co_await std::move(opening);
        if (!opened) {
            prefetch.reset();
            read_ahead.reset();
            co_return fail_batch(TransferPhase::Canceled, canceled());
        }
        if (!*opened || !(*opened)->file) {
            const bool metadata = *opened && (*opened)->metadata_failed;
            const std::string why = *opened ? (*opened)->error : std::string("open job lost");
            const std::string text = (metadata ? "metadata " : "open ") + item.path + ": " + why;
            log::warn(kLogTarget,
                      metadata ? "batch file metadata failed; file skipped"
                               : "batch file open failed; file skipped",
                      {{"error", text}});
            count_failed_file();
            prefetch.reset();
            read_ahead.reset();
            if (i == 0) {
                co_return fail_batch(TransferPhase::Failed, SendFailure::local_files(text));
            }
            continue;
        }
        tcp_transfer::SourcePtr file = std::move((*opened)->file);
        const std::uint64_t size = (*opened)->size;
        // The next item opens while this one is sent, so the trip to the
        // pool costs a batch of small files no time.
        if (i + 1 < items.size()) {
            open_ahead.emplace(i + 1, start_open(workers->transfer.source(), hub->source_opener,
                                                 items[i + 1].path));
        }
        // Listed from its start; it counts as delivered only once sent.
        const std::filesystem::path listed(item.path);
        session->begin_path(listed);
        hub->apply_session_state(*session);

        tcp_transfer::FileSendProgress progress;
        progress.bytes_before = bytes_sent;
        progress.batch_total = batch_total;
        progress.started = started;
        progress.session = session;
        progress.sink = hub;
        progress.batch_start = batch_start;

        session->cancel_flag()->store(false);
        if (i == 0) {
            session->pause_flag()->store(false);
        }
        // The user's cancel may have come since the look above (while the
        // file opened): the clear must not send the file after it.
        if (session->batch_canceled()) {
            co_return fail_batch(TransferPhase::Canceled, canceled());
        }

        std::optional<proto::Digest> digest;
        if (prefetch) {
            // The channel must outlive the wait: recv() reads it once resumed.
            const OneShot<DigestResult> result = prefetch->result;
            prefetch.reset();
            auto waiting = recv_unless_canceled(result, session->cancel_flag());
            std::optional<std::optional<DigestResult>> raced = co_await std::move(waiting);
            if (!raced) {
                read_ahead.reset();
                co_return fail_batch(TransferPhase::Canceled, canceled());
            }
            std::optional<DigestResult> hashed = std::move(*raced);
            if (!hashed) {
                log::warn(kLogTarget, "prefetched hash task panicked; hashing inline",
                          {{"error", "hash task ended without a result"}});
            } else if (!*hashed) {
                log::warn(kLogTarget, "prefetched hash failed; hashing inline",
                          {{"error", hashed->error()}});
            } else {
                digest = **hashed;
            }
        }
        ReadAheadPtr ahead;
        if (read_ahead) {
            const OneShot<ReadAheadPtr> pending = *read_ahead;
            read_ahead.reset();
            auto waiting = recv_unless_canceled(pending, session->cancel_flag());
            std::optional<std::optional<ReadAheadPtr>> got = co_await std::move(waiting);
            if (!got) {
                co_return fail_batch(TransferPhase::Canceled, canceled());
            }
            if (*got) {
                ahead = std::move(**got);
            }
        }
        if (i + 1 < items.size()) {
            const auto next_size = i + 1 < listing.sizes.size() ? listing.sizes[i + 1]
                                                                : file_size_of(items[i + 1].path);
            if (next_size && *next_size >= kPrefetchMinSize) {
                prefetch = start_prefetch(workers->transfer.source(), items[i + 1].path);
            } else if (next_size && *next_size <= tcp_transfer::kReadAheadLimit) {
                read_ahead = start_read_ahead(workers->transfer.source(), hub->source_opener,
                                              items[i + 1].path);
            }
        }

        tcp_transfer::OutgoingFile outgoing;
        outgoing.source = std::move(file);
        const std::string* recorded = task.name_of(i);
        outgoing.name = recorded ? *recorded : outbound_display_name(item.path, item.name);
        outgoing.offer_tag = batch_offer_tag(i, items.size(), batch_total);
        outgoing.size = size;
        outgoing.file_id = batch_file_id(static_cast<std::uint32_t>(i));
        outgoing.prefetched_digest = digest;
        outgoing.read_ahead = std::move(ahead);

        tcp_transfer::SendStats stats;
        tcp_transfer::SendOptions send_options;
        send_options.accept_timeout = options.accept_timeout;
        send_options.clock = &hub->clock();
        send_options.stats = &stats;
        send_options.workers = &workers->transfer;
        auto send = tcp_transfer::send_file(
            timing.ack, std::move(progress), channel, outcome->session_key, std::move(outgoing),
            session->pause_flag(), session->cancel_flag(), send_options);
        auto sent = co_await std::move(send);
        counters.data_frames_sent.fetch_add(stats.data_frames, std::memory_order_relaxed);

        if (sent) {
            bytes_sent += size;
            ++ok;
            counters.files_sent.fetch_add(1, std::memory_order_relaxed);
            session->deliver_path(listed, listed);
            session->record_throughput(bytes_sent, batch_total, batch_start);
            hub->apply_session_state(*session);
            task.file_done(i);
            continue;
        }
        const TransferError& error = sent.error();
        if (error.kind() == Kind::Rejected) {
            co_return fail_batch(TransferPhase::Canceled,
                                 SendFailure::of(SendFailure::Kind::PeerRejected));
        }
        if (error.kind() == Kind::Canceled) {
            co_return fail_batch(TransferPhase::Canceled, canceled());
        }
        count_failed_file();
        if (i == 0 || !channel_still_usable(error, stats)) {
            // The batch is not complete and the connection cannot go on: fail
            // it, so it is sent again and the receiver resumes.
            co_return fail_batch(TransferPhase::Failed, SendFailure::transfer(error));
        }
        session->drop_path(listed);
        hub->apply_session_state(*session);
        log::warn(kLogTarget, "batch transfer failed; continuing with next file",
                  {{"error", transfer_error_text(error)}});
    }
    prefetch.reset();
    read_ahead.reset();

    if (ok == 0) {
        const std::string text = "all " + std::to_string(failed) + " file(s) failed";
        task.fail(text);
        co_return fail_batch(TransferPhase::Failed, SendFailure::local_files(text));
    }
    task.succeed(ok);
    const std::uint64_t done = std::max<std::uint64_t>(bytes_sent, 1);
    session->record_throughput(done, std::max(batch_total, done), batch_start);
    hub->apply_session_state(*session);
    set_phase(*hub, *session, TransferPhase::Completed);
    if (failed > 0) {
        log::warn(kLogTarget, "batch completed with failures",
                  {{"ok", static_cast<std::uint64_t>(ok)},
                   {"failed", static_cast<std::uint64_t>(failed)}});
    }
    auto ending = end_batch_in_order(channel, options.orderly_end, options.via_relay);
    co_await std::move(ending);
    co_return OutboundResult{};
}

}  // namespace crvn::transfer_hub
