// HubShared: the single values, the operations that span parts, and the
// forwarding of every other operation to its part.

#include <crvn/common/log.h>
#include <crvn/crypto/random.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/session/task.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <pthread.h>

#include <algorithm>
#include <exception>

namespace crvn::transfer_hub {
namespace {

// Subtracts without going below zero. With value 3 and amount 5 the result is 0, where plain
// 32-bit unsigned arithmetic would wrap to 4294967294. A failed exchange reloads current, so the
// new value is worked out again from what another thread has just stored.
template <class T>
void saturating_sub(std::atomic<T>& value, T amount) {
    T current = value.load(std::memory_order_relaxed);
    while (!value.compare_exchange_weak(current, current > amount ? current - amount : T{0},
                                        std::memory_order_relaxed)) {
    }
}

}  // namespace

std::string_view to_string(TrustVerdict verdict) {
    switch (verdict) {
        case TrustVerdict::Untrusted:
            return "untrusted";
        case TrustVerdict::Trusted:
            return "trusted";
        // Unknown leaves the switch and shares the final return with any value outside the
        // enumerators.
        case TrustVerdict::Unknown:
            break;
    }
    return "unknown";
}

// Paused counts as active, so a session whose registration ends while it is paused is still marked
// Failed by SessionRegistration::finish().
bool is_active(TransferPhase phase) {
    return phase == TransferPhase::Preparing || phase == TransferPhase::Transferring ||
           phase == TransferPhase::Paused;
}

std::shared_ptr<HubShared> HubShared::create(std::filesystem::path inbox_dir,
                                             const platform::Clock& clock) {
    return std::shared_ptr<HubShared>(new HubShared(std::move(inbox_dir), clock));
}

// Only the clock's address is kept in clock_, so the clock must outlive this object.
HubShared::HubShared(std::filesystem::path inbox_dir, const platform::Clock& clock)
    : clock_(&clock),
      trust_(clock),
      canceled_receives_(clock),
      inbox_dir_(std::move(inbox_dir)),
      task_store_(std::make_shared<Guarded<task_store::TaskStore>>(task_store::TaskStore(clock))),
      peer_cache_(std::make_shared<Guarded<peer_cache::PeerCache>>(peer_cache::PeerCache(clock))) {}

HubShared::~HubShared() = default;

// A configured limit of 0 is read as 1. Otherwise may_accept_inbound() would refuse every offer,
// because a busy count of 0 already reaches a limit of 0.
std::uint32_t HubShared::effective_transfer_limit() const {
    return std::max<std::uint32_t>(transfer_limit.load(std::memory_order_relaxed), 1);
}

// ---- phase, inbox, diagnostic text, task store ----------------------------

TransferPhase HubShared::phase() const {
    return phase_.get();
}
void HubShared::set_phase(TransferPhase phase) {
    phase_.set(phase);
}
std::filesystem::path HubShared::inbox_dir() const {
    return inbox_dir_.get();
}
void HubShared::set_inbox_dir(std::filesystem::path dir) {
    inbox_dir_.set(std::move(dir));
}
void HubShared::set_last_error(std::string text) {
    last_error_.set(std::move(text));
}
std::string HubShared::last_error() const {
    return last_error_.get();
}
std::string HubShared::peer_label() const {
    return peer_label_.get();
}
std::optional<std::filesystem::path> HubShared::current_path() const {
    return sessions_.current_path();
}

// Stores the snapshot and, if a record writer is attached, tells it about the change. The state is
// parsed first because the snapshot is moved into the store afterwards. An exception from the
// store becomes a logged warning and a dropped snapshot; it does not reach the caller.
void HubShared::upsert_task(task::TaskSnapshot snapshot) {
    const auto writer = task_writer_.get();
    const auto state = task::TaskState::parse(snapshot.state);
    const bool terminal = state && state->is_terminal();
    bool stored = false;
    try {
        stored = task_store_->with([&](task_store::TaskStore& store) {
            // With a writer attached only the in-memory copy is updated here, and the writer is
            // notified below. Without one, the store's own upsert is used.
            if (writer) {
                store.upsert_in_memory(std::move(snapshot));
            } else {
                store.upsert(std::move(snapshot));
            }
            return true;
        });
    } catch (const std::exception&) {
        stored = false;
    }
    if (!stored) {
        log::warn(kLogTarget, "task store lock poisoned; snapshot dropped");
        return;
    }
    if (writer) {
        // Called after the store's lock has been released, and only for a snapshot that was
        // stored. The flag tells the writer whether the task has reached a terminal state.
        writer->changed(terminal);
    }
}

void HubShared::attach_task_writer(std::shared_ptr<TaskRecordWriter> writer) {
    task_writer_.set(std::move(writer));
}

// The work guard keeps hashing.run() from returning while nothing is queued; without it both
// threads could end before the first job arrives.
HubWorkers::HubWorkers(tcp_transfer::DataSync sync, const platform::Clock* disk_clock)
    : transfer(std::move(sync), disk_clock), keep_hashing_(asio::make_work_guard(hashing)) {
    for (int i = 0; i < 2; ++i) {
        hashing_threads_.emplace_back([this] { hashing.run(); });
        // Linux allows at most 15 characters in a thread name, and a longer one would be refused.
        pthread_setname_np(hashing_threads_.back().native_handle(), "crvn-hash");
    }
}

HubWorkers::~HubWorkers() {
    // A hash still running ahead is of no use any more; queued ones are
    // dropped with the context, which closes their result channels.
    keep_hashing_.reset();
    // stop() does not interrupt a handler that is already running, so each join below may wait for
    // one hash to finish. The joins are required: destroying a joinable std::thread terminates the
    // process.
    hashing.stop();
    for (auto& thread : hashing_threads_) {
        thread.join();
    }
}

void HubShared::attach_workers(std::shared_ptr<HubWorkers> workers) {
    workers_.set(std::move(workers));
}

std::shared_ptr<HubWorkers> HubShared::workers() const {
    return workers_.get();
}

void HubShared::flush_task_records() {
    if (const auto writer = task_writer_.get()) {
        writer->flush();
    }
}

// Gives an id above both the last one handed out and the highest one stored. With the counter at 4
// and a stored task 9 the result is 10; the next call gives 11 even if task 10 has not been stored
// yet, because the counter has moved to 10.
std::uint64_t HubShared::next_task_id() {
    const std::uint64_t highest_stored = task_store_->read([](const task_store::TaskStore& store) {
        std::uint64_t highest = 0;
        for (const auto& task : store.tasks()) {
            highest = std::max(highest, task.id);
        }
        return highest;
    });
    std::uint64_t current = next_task_id_.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    // If another thread takes an id in between, the exchange fails and reloads current, and the
    // next id is computed again. Two callers therefore cannot get the same one.
    do {
        next = std::max(current, highest_stored) + 1;
    } while (!next_task_id_.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

// ---- primary-session mirror -------------------------------------------------

void HubShared::mirror_status(const TransferSession& session) {
    // Each step under its own lock; a broken value only skips its step.
    phase_.set(session.phase());
    // The counters are copied one by one in relaxed order, so a reader may briefly see this
    // session's bytes_done beside the previous session's total_bytes. Code that derives a ratio
    // from them has to tolerate that.
    bytes_done.store(session.bytes_done.load(std::memory_order_relaxed), std::memory_order_relaxed);
    total_bytes.store(session.bytes_total.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
    bytes_per_second.store(session.bytes_per_second.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    file_count.store(session.file_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    failed_file_count.store(session.failed_files.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    chunks_done.store(session.chunks_done.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
    chunks_total.store(session.chunks_total.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
    peer_label_.with([&](std::string& label) { label = session.peer_label(); });
}

// Copies the session's status into the hub's own values whatever the table's mirror() returns.
// sync_primary_session() differs in that it copies only when the table reports Copied.
void HubShared::apply_session_state(const TransferSession& session) {
    sessions_.mirror(session, false);
    mirror_status(session);
}

// Meant to be called after any change to a session. The table decides whether this session's
// values are the ones to show; if it does not report Copied, the hub's phase and counters stay as
// they are.
void HubShared::sync_primary_session(const TransferSession& session) {
    if (sessions_.mirror(session, true) == SessionTable::Mirror::Copied) {
        mirror_status(session);
    }
}

void HubShared::sync_primary_session(const SessionPtr& session) {
    if (session) {
        sync_primary_session(*session);
    }
}

std::optional<std::string> HubShared::primary_session_id() const {
    return sessions_.primary_id();
}

std::vector<std::string> HubShared::session_paths() const {
    return sessions_.paths();
}
std::vector<std::string> HubShared::session_names() const {
    return sessions_.names();
}

void HubShared::push_session_path(const std::filesystem::path& path) {
    sessions_.push_path(session::path_text_lossy(path));
}

void HubShared::push_session_path(std::string path) {
    sessions_.push_path(std::move(path));
}

// Both paths go through the same text conversion as in push_session_path(), so the old path can be
// matched against the text stored there.
void HubShared::replace_session_path(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
    sessions_.replace_path(session::path_text_lossy(from), session::path_text_lossy(to));
}

void HubShared::push_session_name(std::string name) {
    sessions_.push_name(std::move(name));
}

void HubShared::set_session_names(std::vector<std::string> names) {
    sessions_.set_names(std::move(names));
}

// The failed-file count is reset together with the lists, so a new batch does not start with the
// failures of the previous one.
void HubShared::clear_session_lists() {
    sessions_.clear_lists();
    failed_file_count.store(0, std::memory_order_relaxed);
}

// ---- session registry -----------------------------------------------------------

void HubShared::register_session(const SessionPtr& session) {
    if (!session) {
        return;
    }
    // The session must be in the table before the sync, because the table is what decides whether
    // its values are mirrored.
    sessions_.add(session);
    sync_primary_session(session);
}

// When the table names a successor, its values are mirrored at once. When it does not, the
// mirrored phase and counters keep what was last copied, so the outcome of the last session stays
// readable.
void HubShared::finish_session(std::string_view session_id) {
    if (const auto next = sessions_.remove(session_id)) {
        sync_primary_session(*next);
    }
}

std::vector<SessionPtr> HubShared::find_sessions(std::optional<std::string_view> session_id) const {
    return sessions_.find(session_id);
}

std::vector<session::TransferSessionSnapshot> HubShared::sessions_snapshot() const {
    return sessions_.snapshots();
}

// Affects only sessions that are Transferring; one that is still Preparing is skipped. The result
// is true if at least one session was paused, so false covers both an unknown id and a session in
// another phase.
bool HubShared::pause_sessions(std::optional<std::string_view> session_id) {
    bool any = false;
    for (const auto& session : find_sessions(session_id)) {
        if (session->phase() != TransferPhase::Transferring) {
            continue;
        }
        session->pause_flag()->store(true);
        session->set_phase(TransferPhase::Paused);
        sync_primary_session(session);
        any = true;
    }
    return any;
}

// The counterpart of pause_sessions(): only Paused sessions go back to Transferring, so a canceled
// or failed one cannot be revived by a late resume.
bool HubShared::resume_sessions(std::optional<std::string_view> session_id) {
    bool any = false;
    for (const auto& session : find_sessions(session_id)) {
        if (session->phase() != TransferPhase::Paused) {
            continue;
        }
        session->pause_flag()->store(false);
        session->set_phase(TransferPhase::Transferring);
        sync_primary_session(session);
        any = true;
    }
    return any;
}

// Cancels the matching sessions whatever their phase, then deals with batches that have not
// started. Without an id the whole queue is emptied and the hub's phase becomes Canceled, even if
// no session was found.
void HubShared::cancel_sessions(std::optional<std::string_view> session_id) {
    for (const auto& session : find_sessions(session_id)) {
        session->cancel_batch();
        // Lowered after cancel_batch(), so code held up by the pause flag finds the cancel already
        // in place when it goes on.
        session->pause_flag()->store(false);
        session->set_phase(TransferPhase::Canceled);
        sync_primary_session(session);
    }
    if (!session_id) {
        clear_send_queue();
        set_phase(TransferPhase::Canceled);
    } else if (const auto dropped = queue_.cancel(*session_id)) {
        leave_queue_counts(*dropped);
    }
}

std::uint32_t HubShared::busy_count() const {
    return sessions_.busy_count();
}

// The limit is checked first and applies to every peer. An empty peer id means the sender is not
// known, so the per-peer test is skipped and only the limit counts.
bool HubShared::may_accept_inbound(std::string_view peer_id) const {
    if (busy_count() >= effective_transfer_limit()) {
        return false;
    }
    return peer_id.empty() || !peer_busy(peer_id);
}

bool HubShared::peer_busy(std::string_view peer_id) const {
    return sessions_.peer_busy(peer_id);
}

void HubShared::set_session_waiting(std::string_view session_id, bool waiting) {
    sessions_.set_waiting(session_id, waiting);
}

bool HubShared::has_active_outbound_to(std::string_view peer_id) const {
    return sessions_.has_active_outbound_to(peer_id);
}

// ---- pending inbound offers -----------------------------------------------------

void HubShared::note_canceled_receive(std::string peer_id, std::string batch_key) {
    canceled_receives_.note(std::move(peer_id), std::move(batch_key));
}

bool HubShared::receive_canceled_recently(std::string_view peer_id,
                                          std::string_view batch_key) const {
    return canceled_receives_.recent(peer_id, batch_key);
}

std::optional<PendingOfferInfo> HubShared::pending_offer() const {
    return sessions_.first_offer();
}

std::vector<PendingOfferEntry> HubShared::pending_offers() const {
    return sessions_.offers();
}

// The offer is taken out of the table before it is answered, so one offer is not answered twice.
// If nothing matches, the call does nothing. Accepting only sends the decision; rejecting also
// cancels the offer's session, removes it and sets the hub's phase to Canceled.
void HubShared::resolve_offer(std::optional<std::string_view> offer_id, bool accept) {
    auto chosen = sessions_.take_offer_to_settle(offer_id);
    if (!chosen) {
        return;
    }
    // A receiver that is gone is ignored.
    chosen->decision.send(accept);
    if (!accept && chosen->session) {
        chosen->session->set_phase(TransferPhase::Canceled);
        finish_session(chosen->session->id());
        set_phase(TransferPhase::Canceled);
    }
}

void HubShared::register_pending_offer(PendingOffer offer) {
    sessions_.add_offer(std::move(offer));
}

std::optional<PendingOffer> HubShared::remove_pending_offer(std::string_view offer_id) {
    return sessions_.remove_offer(offer_id);
}

void HubShared::set_legacy_offer(PendingOffer offer) {
    sessions_.set_legacy_offer(std::move(offer));
}

// ---- send queue -------------------------------------------------------------------

std::optional<std::string> HubShared::enqueue_send(QueuedBatch batch) {
    // Every queued batch needs an id, because cancel_sessions() finds it by that id.
    if (batch.session_id.empty()) {
        batch.session_id = crypto::random_uuid_v4();
    }
    // A held delivery to this peer that has not moved a byte is given up so the
    // worker can take the queue up again; a hold for another peer is left alone.
    if (has_active_outbound_to(batch.peer_id) && bytes_done.load(std::memory_order_relaxed) == 0 &&
        outbound_hold_peer() == batch.peer_id) {
        cancel_outbound_hold();
    }
    // The counts and the peer id are read before push() moves the batch away.
    const auto files = static_cast<std::uint32_t>(batch.files.size());
    const std::uint64_t bytes = batch.total_bytes;
    std::string peer_id = batch.peer_id;
    const bool start_worker = queue_.push(std::move(batch));
    queued_file_count.fetch_add(files, std::memory_order_relaxed);
    queued_bytes.fetch_add(bytes, std::memory_order_relaxed);
    // A returned peer id asks the caller to start a queue worker for that peer. An empty result
    // means that the batch was queued and no new worker is needed.
    if (start_worker) {
        return peer_id;
    }
    return std::nullopt;
}

// Clamped at zero because clear_send_queue() may reset the counters between a batch leaving the
// queue and this call. Subtracting 2 files from a counter already at 0 must leave 0.
void HubShared::leave_queue_counts(const QueuedBatch& batch) {
    saturating_sub(queued_file_count, static_cast<std::uint32_t>(batch.files.size()));
    saturating_sub(queued_bytes, batch.total_bytes);
}

std::optional<QueuedBatch> HubShared::dequeue_send(std::string_view peer_id) {
    auto batch = queue_.pop(peer_id);
    if (batch) {
        // The counters cover waiting batches only, so they drop when the batch leaves the queue,
        // not when its transfer ends.
        leave_queue_counts(*batch);
    }
    return batch;
}

std::optional<QueuedBatch> HubShared::take_send(std::string_view peer_id) {
    auto batch = queue_.take(peer_id);
    if (batch) {
        leave_queue_counts(*batch);
    }
    return batch;
}

void HubShared::note_send_taken(std::string id) {
    queue_.note_taken(std::move(id));
}

bool HubShared::send_taken_canceled(std::string_view id) const {
    return queue_.taken_canceled(id);
}

bool HubShared::settle_taken_send(std::string_view id) {
    return queue_.settle_taken(id);
}

bool HubShared::is_send_taken(std::string_view id) const {
    return queue_.is_taken(id);
}

bool HubShared::has_queued(std::string_view peer_id) const {
    return queue_.has_queued(peer_id);
}

void HubShared::worker_finished(std::string_view peer_id) {
    queue_.worker_finished(peer_id);
}

bool HubShared::claim_queue_worker(std::string_view peer_id) {
    return queue_.claim_worker(peer_id);
}

bool HubShared::has_queue_worker(std::string_view peer_id) const {
    return queue_.has_worker(peer_id);
}

// Sets the counters to zero outright instead of subtracting each dropped batch.
void HubShared::clear_send_queue() {
    queue_.clear();
    queued_file_count.store(0, std::memory_order_relaxed);
    queued_bytes.store(0, std::memory_order_relaxed);
}

std::vector<std::string> HubShared::queued_names() const {
    return queue_.names();
}

std::vector<QueuedBatch> HubShared::queued_batches() const {
    return queue_.batches();
}

// ---- outbound hold and advertisement ------------------------------------------

std::optional<HubShared::HoldTicket> HubShared::install_outbound_hold(std::string peer_id) {
    auto [sender, receiver] = OneShotSender<asio::ip::tcp::socket>::make();
    // fetch_add returns the value before the addition, so 1 is added again to get the id just
    // reserved: a counter at 4 becomes 5 and the hold gets id 5. Holds therefore have distinct
    // ids, which cancel_outbound_hold_if() relies on.
    const std::uint64_t id = next_hold_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    // The hold replaced is dropped here, which closes its channel.
    auto installed = queue_.install_hold(OutboundHold{id, std::move(peer_id), std::move(sender)});
    // A hold that was not stored can never deliver a socket, so the caller gets no ticket to wait
    // on.
    if (!installed.stored) {
        return std::nullopt;
    }
    return HoldTicket{id, std::move(receiver)};
}

bool HubShared::has_outbound_hold() const {
    return queue_.has_hold();
}

std::optional<std::string> HubShared::outbound_hold_peer() const {
    return queue_.hold_peer();
}

std::optional<OutboundHold> HubShared::take_outbound_hold() {
    return queue_.take_hold();
}

// Removes whichever hold is installed. The entry is first taken out of the queue and its channel
// closed afterwards, which ends the wait on the matching HoldTicket without a socket.
void HubShared::cancel_outbound_hold() {
    if (auto dropped = queue_.cancel_hold(std::nullopt)) {
        dropped->stream.close();
    }
}

// The id ties the request to one hold: a guard for hold 5 that ends after hold 6 was installed
// asks only for 5, so the newer hold is not its target.
void HubShared::cancel_outbound_hold_if(std::uint64_t hold_id) {
    if (auto dropped = queue_.cancel_hold(hold_id)) {
        dropped->stream.close();
    }
}

bool HubShared::set_outbound_xfer_pack(OutboundXferPack pack) {
    return queue_.set_pack(std::move(pack));
}

std::optional<OutboundXferPack> HubShared::outbound_xfer_pack() const {
    return queue_.pack();
}

void HubShared::clear_outbound_xfer_pack() {
    queue_.clear_pack();
}

// ---- trust tables ---------------------------------------------------------------

void HubShared::set_trusted_ids(std::span<const trust_store::TrustRecord> records) {
    trust_.set_trusted_ids(records);
}

bool HubShared::is_trusted_id(std::string_view device_id) const {
    return trust_.is_trusted_id(device_id);
}

std::vector<std::string> HubShared::trusted_ids(std::size_t limit) const {
    return trust_.trusted_ids(limit);
}

void HubShared::set_sas_bindings(std::span<const trust_store::TrustRecord> records) {
    trust_.set_sas_bindings(records);
}

crypto::Bytes HubShared::sas_binding(std::string_view device_id) const {
    return trust_.sas_binding(device_id);
}

void HubShared::set_provisional_bindings(
    std::map<std::string, crypto::Bytes, std::less<>> bindings) {
    trust_.set_provisional_bindings(std::move(bindings));
}

crypto::Bytes HubShared::provisional_binding(std::string_view device_id) const {
    return trust_.provisional_binding(device_id);
}

void HubShared::note_provisional_proved(std::string device_id) {
    trust_.note_provisional_proved(std::move(device_id));
}

std::vector<std::string> HubShared::take_provisional_proved() {
    return trust_.take_provisional_proved();
}

void HubShared::set_trusted_identity_keys(std::span<const trust_store::TrustRecord> records,
                                          std::span<const trust_store::TrustRecord> trust_list) {
    trust_.set_identity_keys(records, trust_list);
}

// For callers with a single list, which then serves both as the source of the keys and as the
// trust list.
void HubShared::set_trusted_identity_keys(std::span<const trust_store::TrustRecord> records) {
    trust_.set_identity_keys(records, records);
}

std::optional<crypto::Key32> HubShared::trusted_identity_key(std::string_view device_id) const {
    return trust_.identity_key(device_id);
}

void HubShared::record_observed_identity(std::string device_id, const crypto::Key32& key) {
    trust_.record_observed_identity(std::move(device_id), key);
}

std::map<std::string, crypto::Key32> HubShared::drain_observed_ids() {
    return trust_.drain_observed_ids();
}

// ---- trust probes ---------------------------------------------------------------------

TrustVerdict HubShared::cached_probe_verdict(std::string_view device_id) const {
    return trust_.cached_verdict(device_id);
}

TrustVerdict HubShared::shown_probe_verdict(std::string_view device_id) const {
    return trust_.shown_verdict(device_id);
}

void HubShared::set_probe_verdict(std::string_view device_id, TrustVerdict verdict) {
    trust_.set_verdict(device_id, verdict);
}

void HubShared::forget_probe_verdict(std::string_view device_id) {
    trust_.forget_verdict(device_id);
}

bool HubShared::mark_probe_in_flight(std::string device_id) {
    return trust_.mark_in_flight(std::move(device_id));
}

bool HubShared::probe_in_flight(std::string_view device_id) const {
    return trust_.in_flight(device_id);
}

void HubShared::clear_probes_in_flight() {
    trust_.clear_in_flight();
}

void HubShared::post_identity_proof(IdentityProof proof) {
    identity_proofs_.with([&](std::deque<IdentityProof>& proofs) {
        // Keeps at most kMaxIdentityProofs entries by dropping the oldest. If the cap were 2,
        // adding c to a and b would leave b and c. Proofs that nobody collects thus cannot pile
        // up, but a slow reader may miss the earliest ones.
        if (proofs.size() >= kMaxIdentityProofs) {
            proofs.pop_front();
        }
        proofs.push_back(std::move(proof));
    });
}

// Moves the proofs out and clears the queue under one lock, so a proof posted at the same moment
// lands either in this result or in the next one. The order of posting is kept.
std::vector<IdentityProof> HubShared::take_identity_proofs() {
    std::vector<IdentityProof> out;
    identity_proofs_.with([&](std::deque<IdentityProof>& proofs) {
        out.assign(std::make_move_iterator(proofs.begin()), std::make_move_iterator(proofs.end()));
        proofs.clear();
    });
    return out;
}

void HubShared::record_authenticated_probe(std::string prober_id, const ProbeNonce& nonce) {
    trust_.record_probe_nonce(std::move(prober_id), nonce);
}

std::optional<ProbeNonce> HubShared::authenticated_probe(std::string_view device_id) const {
    return trust_.probe_nonce(device_id);
}

std::optional<ProbeNonce> HubShared::take_authenticated_probe(std::string_view device_id) {
    return trust_.take_probe_nonce(device_id);
}

bool HubShared::handshake_probe_held(std::string_view device_id) const {
    return trust_.handshake_probe_held(device_id);
}

void HubShared::hold_handshake_probe(const std::string& device_id) {
    trust_.hold_handshake_probe(device_id);
}

void HubShared::release_handshake_probe(const std::string& device_id) {
    trust_.release_handshake_probe(device_id);
}

// ---- identity --------------------------------------------------------------------------

void HubShared::set_local_identity(const crypto::IdentityKey& key) {
    // The stored key is rebuilt from the seed, so the caller's key is left untouched. This happens
    // before the lock is taken, which keeps the locked part to a single move.
    auto copy = crypto::identity_key_from_seed(key.seed());
    local_identity_.with([&](std::optional<crypto::IdentityKey>& slot) { slot = std::move(copy); });
}

// Each call builds a fresh key from the stored seed, so the caller owns its copy and a later
// set_local_identity() does not affect it. The result is empty until an identity has been set.
std::optional<crypto::IdentityKey> HubShared::local_identity() const {
    return local_identity_.read(
        [](const std::optional<crypto::IdentityKey>& slot) -> std::optional<crypto::IdentityKey> {
            if (!slot) {
                return std::nullopt;
            }
            return crypto::identity_key_from_seed(slot->seed());
        });
}

void HubShared::set_local_device_id(std::string id) {
    local_device_id_.set(std::move(id));
}
std::string HubShared::local_device_id() const {
    return local_device_id_.get();
}

// ---- peer endpoint tables ------------------------------------------------------------------

void HubShared::set_peer_map(std::span<const discovery::DiscoveredPeer> peers) {
    peers_.set_peer_map(peers);
}

void HubShared::set_peer_endpoints(std::span<const discovery::DiscoveredPeer> peers) {
    peers_.set_peer_endpoints(peers);
}

std::string HubShared::peer_id_for_host(std::string_view address) const {
    return peers_.peer_id_for_host(address);
}

void HubShared::record_probe_answer(std::string_view host, std::string_view peer_id) {
    peers_.record_answer(host, peer_id);
}

// Lists the devices to probe at an address, best guess first. If a, b and c are listed there from
// oldest to newest, all trusted, and only b has answered from that address, the result is b, c, a.
// The later passes are fallbacks that run only while the result is still empty.
std::vector<ProbeCandidate> HubShared::probe_candidates(std::string_view remote_address) const {
    std::vector<ProbeCandidate> out;
    auto add = [&](const std::string& id) {
        // Skipping known ids lets the passes below overlap: an id added as answered is met again
        // in the listing pass and ignored.
        if (id.empty() || std::any_of(out.begin(), out.end(),
                                      [&](const ProbeCandidate& c) { return c.peer_id == id; })) {
            return;
        }
        const std::uint16_t port = peers_.port_of(id);
        out.push_back({id, std::string(remote_address),
                       port != 0 ? port : fallback_port.load(std::memory_order_relaxed)});
    };
    // Several devices may be listed at one address (a second instance, a
    // stale or forged entry): every trusted one there is tried, newest
    // listing first, so one wrong entry never stands in for the device that
    // really connected. A datagram's source is only a claim, so forged
    // beacons can list any number of trusted ids at a device's address: the
    // ids whose signed answers came from there go first, newest first, and
    // those that only datagrams place there never crowd them out.
    const auto listed = peers_.ids_at(remote_address);
    // Answers are looked up by the canonical text of the address, so different spellings of one IP
    // meet at the same key. Text that has no canonical form is used as it stands.
    const auto key = canonical_ip_text(remote_address);
    for (const auto& id : peers_.answered_at(key.value_or(std::string(remote_address)))) {
        // An earlier answer alone is not enough: the id must be trusted and still listed at this
        // address.
        if (out.size() < kMaxProbeCandidates && is_trusted_id(id) &&
            std::find(listed.begin(), listed.end(), id) != listed.end()) {
            add(id);
        }
    }
    for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
        if (out.size() < kMaxProbeCandidates && is_trusted_id(*it)) {
            add(*it);
        }
    }
    // Nothing trusted is listed here, so only the newest listed device is tried, even though it is
    // not trusted.
    if (out.empty() && !listed.empty()) {
        add(listed.back());
    }
    // No usable listing exists for the address, so any trusted device might be the one there. Up
    // to kMaxProbeCandidates of them are tried, each at the same remote address.
    if (out.empty()) {
        for (const auto& id : trusted_ids(kMaxProbeCandidates)) {
            add(id);
        }
    }
    return out;
}

// Builds the list of endpoints to dial: cached addresses in the cache's order, then the caller's
// fallback, without duplicates. The fallback_port parameter hides the member of the same name that
// probe_candidates() reads.
std::vector<DialCandidate> HubShared::dial_candidates(std::string_view peer_id,
                                                      std::string_view fallback_host,
                                                      std::uint16_t fallback_port) const {
    const auto cached = peer_cache_->read(
        [&](const peer_cache::PeerCache& cache) { return cache.addresses_for(peer_id); });
    const bool cross = cross_network.load(std::memory_order_relaxed);
    std::vector<DialCandidate> out;
    auto contains = [&](std::string_view host, std::uint16_t port) {
        return std::any_of(out.begin(), out.end(), [&](const DialCandidate& c) {
            return c.host == host && c.port == port;
        });
    };
    for (const auto& addr : cached) {
        // Unless cross-network transfers are enabled, cached public addresses are skipped. The
        // caller's fallback host below is not filtered this way.
        if (!cross && !discovery::is_private_address(addr.host)) {
            continue;
        }
        if (!contains(addr.host, addr.port)) {
            out.push_back({addr.host, addr.port});
        }
    }
    const std::string_view host = discovery::trim_white_space(fallback_host);
    if (fallback_port != 0 && !host.empty() && !contains(host, fallback_port)) {
        out.push_back({std::string(host), fallback_port});
    }
    // The cut is made from the end, so cached addresses take precedence: if they already fill the
    // cap, the fallback is the entry that goes.
    if (out.size() > kMaxDialCandidates) {
        out.resize(kMaxDialCandidates);
    }
    return out;
}

void HubShared::record_dial_success(std::string_view peer_id, std::string_view address) {
    // Splits at the last colon, so colons inside an IPv6 host stay in the host part. For example,
    // "nas:4100" gives host "nas" and port 4100. Text without a colon or with an unreadable port
    // is ignored, and nothing is recorded.
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const auto port = discovery::parse_port_text(address.substr(colon + 1));
    if (!port) {
        return;
    }
    const std::string_view host = address.substr(0, colon);
    // The kind is judged from the host text alone: a LAN host is stored as lan, anything else as
    // srflx.
    const auto kind =
        discovery::is_lan_host(host) ? peer_cache::AddrKind::lan : peer_cache::AddrKind::srflx;
    peer_cache_->with(
        [&](peer_cache::PeerCache& cache) { cache.record_success(peer_id, host, *port, kind); });
}

// ---- pairing -------------------------------------------------------------------------------

std::uint64_t HubShared::open_pairing() {
    return pairing_.open();
}

std::uint64_t HubShared::current_pairing() const {
    return pairing_.current();
}

void HubShared::cancel_pairing(std::uint64_t generation) {
    pairing_.cancel(generation);
}

void HubShared::cancel_current_pairing() {
    pairing_.cancel_current();
}

bool HubShared::pairing_ended(std::uint64_t generation) const {
    return pairing_.ended(generation);
}

// Taking the sender empties the slot, so a parked decision is answered at most once and later
// calls do nothing. clear_pairing_decision() empties the same slot but closes the channel without
// an answer.
void HubShared::resolve_pairing_decision(bool accept) {
    if (auto sender = pairing_.take_decision()) {
        sender->send(accept);
    }
}

bool HubShared::park_pairing_decision(OneShotSender<bool> sender) {
    return pairing_.park_decision(std::move(sender));
}

bool HubShared::pairing_decision_parked() const {
    return pairing_.decision_parked();
}

void HubShared::clear_pairing_decision() {
    // Dropped here, outside the slots' lock, which closes its channel.
    auto dropped = pairing_.take_decision();
}

void HubShared::set_pairing_ack(std::string from_id, PairingCarrier carrier, bool proved) {
    pairing_.set_ack(std::move(from_id), carrier, proved);
}

std::optional<std::string> HubShared::take_pairing_ack() {
    return pairing_.take_ack();
}

std::optional<PairingAckNote> HubShared::take_pairing_ack_note() {
    return pairing_.take_ack_note();
}

bool HubShared::has_pairing_ack() const {
    return pairing_.has_ack();
}

bool HubShared::post_pairing_text(discovery::PairingEvent event) {
    return pairing_.post_text(std::move(event));
}

std::vector<discovery::PairingEvent> HubShared::take_pairing_texts() {
    return pairing_.take_texts();
}

std::size_t HubShared::pairing_texts_held() const {
    return pairing_.texts_held();
}

void HubShared::set_inbound_pairing_offer(std::optional<InboundPairingOffer> offer) {
    pairing_.set_inbound_offer(std::move(offer));
}

std::optional<InboundPairingOffer> HubShared::take_inbound_pairing_offer() {
    return pairing_.take_inbound_offer();
}

// ---- hub stop ------------------------------------------------------------------

void HubShared::close_waits() {
    // Ends the waits for offer decisions, for the pairing decision and for an outbound hold. Their
    // channels close without a value, so the waiting side must treat a closed channel as no
    // answer.
    sessions_.close_offer_waits();
    clear_pairing_decision();
    cancel_outbound_hold();
}

// Clears marks that stand for running tasks, so it belongs after the loop has stopped; earlier it
// would erase the marks of live ones. A probe mark left behind would make request_trust_probe()
// return success for that peer without ever posting a probe.
void HubShared::reset_after_stop() {
    queue_.clear_workers();
    trust_.clear_in_flight();
    trust_.clear_handshake_probe_holds();
    receive_pending.store(false);
}

}  // namespace crvn::transfer_hub
