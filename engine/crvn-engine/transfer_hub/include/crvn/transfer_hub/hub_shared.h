#pragma once
// The one object through which the engine and every task of the transfer hub
// meet. Its registries live in five parts, each a class with one lock of its
// own: the sessions and offers (SessionTable), the send queue and reverse
// hold (SendQueueTable), the trust tables (TrustTables), the pairing slots
// (PairingSlots) and the peer endpoints (PeerEndpoints). Beside them are a
// few single values (phase, inbox, peer label, last error, identity, the
// running hub's workers and task writer), each behind its own lock, and
// counters and flags that are only counted or compared (atomics).
//
// Lock order: no hub lock is taken while another hub lock, the task store's
// or the peer cache's is held, and the only locks taken under one are those
// of a session's own fields and of a channel (the session table reads the
// first and closes offers' decisions under its lock), which take nothing
// further; no lock is held across a network wait.
//
// A part whose holder threw in the middle of an update is broken for good
// (Guarded): reads give the empty value and writes are dropped, silently.
//
// Starting and stopping the hub does not reset this object; the RAII guards
// at the end of this header are how tasks make sure a stopped hub leaves no
// stale busy count, queue worker, probe mark or pending flag behind.

#include <crvn/common/guarded.h>
#include <crvn/crypto/keys.h>
#include <crvn/crypto/types.h>
#include <crvn/discovery/discovered_peer.h>
#include <crvn/platform/clock.h>
#include <crvn/session/task_snapshot.h>
#include <crvn/session/transfer_session.h>
#include <crvn/store/peer_cache.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <crvn/tcp_transfer/progress.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/tcp_transfer/workers.h>
#include <crvn/transfer_hub/canceled_receives.h>
#include <crvn/transfer_hub/hub_types.h>
#include <crvn/transfer_hub/landed_files.h>
#include <crvn/transfer_hub/oneshot_sender.h>
#include <crvn/transfer_hub/pairing_slots.h>
#include <crvn/transfer_hub/peer_endpoints.h>
#include <crvn/transfer_hub/send_queue_table.h>
#include <crvn/transfer_hub/session_table.h>
#include <crvn/transfer_hub/task_writer.h>
#include <crvn/transfer_hub/trust_tables.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace crvn::transfer_hub {

// Log target of every hub module.
inline constexpr std::string_view kLogTarget = "crvn_engine::transfer_hub";

// Candidates tried per inbound connection or per send.
inline constexpr std::size_t kMaxProbeCandidates = 4;
inline constexpr std::size_t kMaxDialCandidates = 4;

// Counts of what this hub's sessions moved, for the diagnostics of test
// drivers and benchmarks (relaxed; never reset by the hub).
struct TransferCounters {
    std::atomic<std::uint64_t> data_frames_sent{0};
    std::atomic<std::uint64_t> data_frames_received{0};
    // Chunks that receivers already held when a file was offered again.
    std::atomic<std::uint64_t> chunks_resumed{0};
    // The longest a receiver's Ack waited for its disk (on the disk clock).
    std::atomic<std::uint64_t> longest_ack_hold_ns{0};
    std::atomic<std::uint64_t> files_sent{0};
    std::atomic<std::uint64_t> files_received{0};
    // Files a retry offered that the receiver still held whole from the
    // attempt before, confirmed without a byte sent.
    std::atomic<std::uint64_t> files_already_held{0};
};

// The threads a running hub owns beside its runtime: the per-file transfer
// workers and the pool that hashes the next file of a batch ahead. Made when
// the hub starts and joined when it stops.
struct HubWorkers {
    // `sync` flushes received files (fdatasync when empty), timed on
    // `disk_clock` (the system's when null).
    explicit HubWorkers(tcp_transfer::DataSync sync = {},
                        const platform::Clock* disk_clock = nullptr);
    ~HubWorkers();
    HubWorkers(const HubWorkers&) = delete;
    HubWorkers& operator=(const HubWorkers&) = delete;

    tcp_transfer::TransferWorkers transfer;
    // Two named threads run what is posted here.
    asio::io_context hashing;

  private:
    asio::executor_work_guard<asio::io_context::executor_type> keep_hashing_;
    std::vector<std::thread> hashing_threads_;
};

class HubShared final : public tcp_transfer::ProgressSink {
  public:
    using SharedTaskStore = std::shared_ptr<Guarded<task_store::TaskStore>>;
    using SharedPeerCache = std::shared_ptr<Guarded<peer_cache::PeerCache>>;

    // Every registry empty, phase idle, transfer limit 3. The clock drives the
    // verdict cache, the pairing window and the two stores it creates; it
    // must outlive the object.
    static std::shared_ptr<HubShared> create(
        std::filesystem::path inbox_dir, const platform::Clock& clock = platform::system_clock());

    HubShared(const HubShared&) = delete;
    HubShared& operator=(const HubShared&) = delete;
    ~HubShared() override;

    // A transfer's progress: the session is mirrored when it is the primary.
    void publish(const SessionPtr& session) override { sync_primary_session(session); }

    const platform::Clock& clock() const { return *clock_; }

    // ---- counters and flags (relaxed atomics; readers may see them from
    // different moments) -------------------------------------------------
    std::atomic<std::uint64_t> bytes_done{0};
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<std::uint64_t> bytes_per_second{0};
    std::atomic<std::uint32_t> file_count{0};
    std::atomic<std::uint16_t> bound_port{0};
    // Where a peer is dialled when its own port is not known or does not
    // answer. Tests point it at a port where nothing can listen, so that a
    // program on this machine that holds the default port never answers them.
    std::atomic<std::uint16_t> fallback_port{kDefaultTransferPort};
    // How the hub's transfers flush received files to the device (fdatasync
    // when empty); set before the hub starts. Tests play a slow disk here.
    tcp_transfer::DataSync disk_sync;
    // The clock those flushes are timed on (the system's when null); a
    // test's modelled disk moves a fake one. It must outlive the hub.
    const platform::Clock* disk_clock = nullptr;
    // How the hub's sends open the files they send (tcp_transfer::open_source
    // when empty); set before the hub starts. Tests play a stalled disk here.
    tcp_transfer::SourceOpener source_opener;
    std::atomic<std::uint32_t> failed_file_count{0};
    std::atomic<std::uint32_t> chunks_done{0};
    std::atomic<std::uint32_t> chunks_total{0};
    // How many transfers may be active at once; below 1 counts as 1.
    std::atomic<std::uint32_t> transfer_limit{3};
    std::atomic<std::uint32_t> queued_file_count{0};
    std::atomic<std::uint64_t> queued_bytes{0};
    std::atomic<bool> has_trusted_peers{false};
    // Whether this device, scanning a cross-network QR, stays on the relay
    // pipe after its acknowledgement to answer the showing side's trust
    // probe (and says so in the acknowledgement). Tests turn it off to act
    // as a device that speaks only the four-field protocol.
    std::atomic<bool> answers_pairing_probe{true};
    std::atomic<bool> cross_network{false};
    // The pairing generation of the last cross-network pairing task that
    // ended, however it ended: the engine stops showing that offer's code.
    std::atomic<std::uint64_t> crossnet_pairing_ended{0};
    std::atomic<bool> receive_pending{false};

    // max(transfer_limit, 1).
    std::uint32_t effective_transfer_limit() const;

    // ---- hub phase, inbox, diagnostic text, task store --------------------
    TransferPhase phase() const;
    void set_phase(TransferPhase phase);
    std::filesystem::path inbox_dir() const;
    void set_inbox_dir(std::filesystem::path dir);
    // Replaced, never appended to; a short note that begins with a snake_case tag.
    void set_last_error(std::string text);
    std::string last_error() const;
    std::string peer_label() const;
    std::optional<std::filesystem::path> current_path() const;

    // The engine's stores; the engine works on these same objects.
    const SharedTaskStore& task_store() const { return task_store_; }
    const SharedPeerCache& peer_cache() const { return peer_cache_; }
    // The store's upsert, keyed by the snapshot's own id; a broken store logs
    // "task store lock poisoned; snapshot dropped". With a task writer
    // attached (a running hub) only the table in memory changes here and the
    // writer saves it; without one the save happens in the call.
    void upsert_task(task::TaskSnapshot snapshot);
    // The running hub's disk worker for task records; null detaches it.
    void attach_task_writer(std::shared_ptr<TaskRecordWriter> writer);
    // Every task change so far is on disk once this returns.
    void flush_task_records();

    // The running hub's worker threads; none while it is stopped. A session
    // holds on to them for as long as it runs.
    void attach_workers(std::shared_ptr<HubWorkers> workers);
    std::shared_ptr<HubWorkers> workers() const;

    TransferCounters& transfer_counters() { return transfer_counters_; }
    // Files of failed inbound batches still in the inbox, for their retry.
    LandedFiles& landed_files() { return landed_files_; }
    // A fresh task id no earlier call gave out (and not in the store), so two
    // sessions never share one resume record.
    std::uint64_t next_task_id();

    // ---- primary-session mirror --------------------------------------------
    // Copies the session into the hub-level fields and makes it the primary.
    void apply_session_state(const TransferSession& session);
    // Applies the session when there is no primary or it is the primary.
    void sync_primary_session(const SessionPtr& session);
    void sync_primary_session(const TransferSession& session);
    std::optional<std::string> primary_session_id() const;
    std::vector<std::string> session_paths() const;
    std::vector<std::string> session_names() const;
    void push_session_path(const std::filesystem::path& path);
    void push_session_path(std::string path);
    // The last entry naming `from` names `to` instead: a file that had to
    // land under another name than the one announced.
    void replace_session_path(const std::filesystem::path& from, const std::filesystem::path& to);
    void push_session_name(std::string name);
    void set_session_names(std::vector<std::string> names);
    // Empties both lists and zeroes failed_file_count.
    void clear_session_lists();

    // ---- session registry ------------------------------------------------------
    // Stores the session under its id (replacing one with that id), makes it
    // the primary when there is none, then syncs the mirror.
    void register_session(const SessionPtr& session);
    // Removes it; a finished primary hands over to the first remaining active one.
    void finish_session(std::string_view session_id);
    // A non-empty id: that session (zero or one); none or empty: all of them.
    std::vector<SessionPtr> find_sessions(std::optional<std::string_view> session_id) const;
    std::vector<session::TransferSessionSnapshot> sessions_snapshot() const;
    bool pause_sessions(std::optional<std::string_view> session_id);
    bool resume_sessions(std::optional<std::string_view> session_id);
    // Without an id (absent, not merely empty) also clears the send queue and
    // sets the hub phase canceled. A batch with that id still queued leaves
    // the queue; one taken for sending and without its session yet is marked
    // (as all of them are without an id).
    void cancel_sessions(std::optional<std::string_view> session_id);
    // Active sessions; with none, the pending offers (at least 1 with a legacy offer).
    std::uint32_t busy_count() const;
    bool may_accept_inbound(std::string_view peer_id) const;
    bool peer_busy(std::string_view peer_id) const;
    bool has_active_outbound_to(std::string_view peer_id) const;
    // See SessionTable::set_waiting.
    void set_session_waiting(std::string_view session_id, bool waiting);

    // ---- pending inbound offers --------------------------------------------------
    std::optional<PendingOfferInfo> pending_offer() const;
    std::vector<PendingOfferEntry> pending_offers() const;
    // Settles one offer (none, "" or "legacy": the first one, else the legacy
    // slot); a decline also cancels and finishes its session and sets the hub
    // phase canceled. Empties the legacy slot in every case.
    void resolve_offer(std::optional<std::string_view> offer_id, bool accept);
    // Inserts the offer under its id (an earlier one under that id is dropped,
    // closing its decision) and empties the legacy slot.
    void register_pending_offer(PendingOffer offer);
    // The session's own removal of its offer; none when it was already settled.
    std::optional<PendingOffer> remove_pending_offer(std::string_view offer_id);
    void set_legacy_offer(PendingOffer offer);
    // Batches this device stopped receiving (CanceledReceives): their next
    // offers within the window are declined at once.
    void note_canceled_receive(std::string peer_id, std::string batch_key);
    bool receive_canceled_recently(std::string_view peer_id, std::string_view batch_key) const;

    // ---- send queue -----------------------------------------------------------------
    // Queues the batch; returns the peer id when the caller must start a queue
    // worker for it (the peer had none).
    std::optional<std::string> enqueue_send(QueuedBatch batch);
    std::optional<QueuedBatch> dequeue_send(std::string_view peer_id);
    // As dequeue_send, and the batch stays within a cancel's reach, by its
    // session id, until settle_taken_send (see SendQueueTable::take).
    std::optional<QueuedBatch> take_send(std::string_view peer_id);
    // For a send that does not pass through the queue.
    void note_send_taken(std::string id);
    bool send_taken_canceled(std::string_view id) const;
    // Forgets the taken send; true when it was canceled meanwhile.
    bool settle_taken_send(std::string_view id);
    bool is_send_taken(std::string_view id) const;
    bool has_queued(std::string_view peer_id) const;
    void worker_finished(std::string_view peer_id);
    // Marks a worker for the peer again; false when one is already marked.
    bool claim_queue_worker(std::string_view peer_id);
    bool has_queue_worker(std::string_view peer_id) const;
    void clear_send_queue();
    std::vector<std::string> queued_names() const;
    std::vector<QueuedBatch> queued_batches() const;

    // ---- outbound hold and advertisement ----------------------------------------
    // Puts a hold for the peer in the slot (a hold already there is dropped,
    // which closes its channel) and returns its receiving end; none when the
    // slot's lock is broken.
    struct HoldTicket {
        std::uint64_t hold_id = 0;
        OneShot<asio::ip::tcp::socket> stream;
    };
    std::optional<HoldTicket> install_outbound_hold(std::string peer_id);
    bool has_outbound_hold() const;
    // The peer the waiting hold was made for; none without a hold.
    std::optional<std::string> outbound_hold_peer() const;
    std::optional<OutboundHold> take_outbound_hold();
    // Empties the advertisement, then drops the hold (its delivery sees it closed).
    void cancel_outbound_hold();
    // Same, but only while the slot still holds the hold with this id.
    void cancel_outbound_hold_if(std::uint64_t hold_id);
    // False when the slot's lock is broken.
    bool set_outbound_xfer_pack(OutboundXferPack pack);
    std::optional<OutboundXferPack> outbound_xfer_pack() const;
    void clear_outbound_xfer_pack();

    // ---- trust tables (revoked rows never count) ----------------------------------
    // Ids of the records that are not revoked.
    void set_trusted_ids(std::span<const trust_store::TrustRecord> records);
    bool is_trusted_id(std::string_view device_id) const;
    // Up to `limit` trusted ids, in the set's order.
    std::vector<std::string> trusted_ids(std::size_t limit) const;
    // Not-revoked records whose sasBinding is 64 hex digits.
    void set_sas_bindings(std::span<const trust_store::TrustRecord> records);
    crypto::Bytes sas_binding(std::string_view device_id) const;
    // Provisional pairings (see TrustTables): admitted to a session's
    // handshake, never counted as trusted.
    void set_provisional_bindings(std::map<std::string, crypto::Bytes, std::less<>> bindings);
    crypto::Bytes provisional_binding(std::string_view device_id) const;
    void note_provisional_proved(std::string device_id);
    std::vector<std::string> take_provisional_proved();
    // For every not-revoked record id, the first not-revoked row with that id
    // in the trust list, when its identityPubkey is 64 hex digits.
    void set_trusted_identity_keys(std::span<const trust_store::TrustRecord> records,
                                   std::span<const trust_store::TrustRecord> trust_list);
    void set_trusted_identity_keys(std::span<const trust_store::TrustRecord> records);
    std::optional<crypto::Key32> trusted_identity_key(std::string_view device_id) const;
    void record_observed_identity(std::string device_id, const crypto::Key32& key);
    std::map<std::string, crypto::Key32> drain_observed_ids();

    // ---- trust probes -----------------------------------------------------------------
    TrustVerdict cached_probe_verdict(std::string_view device_id) const;
    // What a device list shows: see TrustTables::shown_verdict.
    TrustVerdict shown_probe_verdict(std::string_view device_id) const;
    // Clears the in-flight mark; caches trusted/untrusted with the current time
    // (unknown leaves an older entry in place).
    void set_probe_verdict(std::string_view device_id, TrustVerdict verdict);
    void forget_probe_verdict(std::string_view device_id);
    // Inserts the mark; false when a probe was already in flight.
    bool mark_probe_in_flight(std::string device_id);
    bool probe_in_flight(std::string_view device_id) const;
    void clear_probes_in_flight();
    // Outcomes of identity probes, oldest first; the oldest goes past
    // kMaxIdentityProofs.
    static constexpr std::size_t kMaxIdentityProofs = 64;
    void post_identity_proof(IdentityProof proof);
    std::vector<IdentityProof> take_identity_proofs();

    // Probe nonces. The responder records the nonce of every correctly signed
    // probe under the prober's id. The outbound session's handshake must use
    // take_authenticated_probe: it removes the nonce, so one probe authenticates
    // at most one handshake.
    void record_authenticated_probe(std::string prober_id, const ProbeNonce& nonce);
    std::optional<ProbeNonce> authenticated_probe(std::string_view device_id) const;
    std::optional<ProbeNonce> take_authenticated_probe(std::string_view device_id);

    // The receiving side of the same handshake: between an inbound session's
    // own probe of a peer and the end of its handshake, no other probe of that
    // peer may leave this device, since the peer would record that probe's
    // nonce in place of the session's. The inbound session holds a
    // HandshakeProbeHold for the peer over that window; background probes
    // (trust_probe_task, the send path) check handshake_probe_held and answer
    // unknown without connecting while it is held.
    bool handshake_probe_held(std::string_view device_id) const;

    // ---- identity ----------------------------------------------------------------------
    void set_local_identity(const crypto::IdentityKey& key);
    // A copy of the signing key; none until set.
    std::optional<crypto::IdentityKey> local_identity() const;
    void set_local_device_id(std::string id);
    std::string local_device_id() const;

    // ---- peer endpoint tables ------------------------------------------------------------
    void set_peer_map(std::span<const discovery::DiscoveredPeer> peers);
    void set_peer_endpoints(std::span<const discovery::DiscoveredPeer> peers);
    // The device id the peer host map gives for an address text (looked up
    // in its canonical form); empty when the address is not in the map.
    std::string peer_id_for_host(std::string_view address) const;
    // A signed probe answer of `peer_id` came from `host` (see
    // PeerEndpoints::record_answer); such ids lead the probe candidates there.
    void record_probe_answer(std::string_view host, std::string_view peer_id);
    std::vector<ProbeCandidate> probe_candidates(std::string_view remote_address) const;
    std::vector<DialCandidate> dial_candidates(std::string_view peer_id,
                                               std::string_view fallback_host,
                                               std::uint16_t fallback_port) const;
    void record_dial_success(std::string_view peer_id, std::string_view address);

    // ---- pairing -----------------------------------------------------------------------------
    // The pairing slot. Each pairing begun gets a generation of its own; a
    // dial runs while its generation is current and not canceled, so a cancel
    // that arrives late (posted before the next pairing began) never ends the
    // pairing begun after it.
    // A new generation, not canceled; every earlier one reads as ended.
    std::uint64_t open_pairing();
    std::uint64_t current_pairing() const;
    // Cancels `generation` when it is still the current one; otherwise nothing.
    void cancel_pairing(std::uint64_t generation);
    void cancel_current_pairing();
    // Canceled, or superseded by a later pairing.
    bool pairing_ended(std::uint64_t generation) const;
    // Takes the parked decision out and sends it (nothing when none is parked).
    void resolve_pairing_decision(bool accept);
    // Parks a decision sender; false (nothing changed) when one is parked.
    bool park_pairing_decision(OneShotSender<bool> sender);
    bool pairing_decision_parked() const;
    // Empties the decision slot (dropping the sender closes its channel).
    void clear_pairing_decision();
    // An answer the offer's gate accepted, for the engine's next pump.
    void set_pairing_ack(std::string from_id, PairingCarrier carrier = PairingCarrier::Lan,
                         bool proved = true);
    std::optional<std::string> take_pairing_ack();
    std::optional<PairingAckNote> take_pairing_ack_note();
    bool has_pairing_ack() const;
    // Acknowledgements and rejections that arrived on the listener or on the
    // offer's own connection, as raw texts for the engine's pairing machine.
    bool post_pairing_text(discovery::PairingEvent event);
    std::vector<discovery::PairingEvent> take_pairing_texts();
    std::size_t pairing_texts_held() const;
    void set_inbound_pairing_offer(std::optional<InboundPairingOffer> offer);
    std::optional<InboundPairingOffer> take_inbound_pairing_offer();

    // ---- hub stop ------------------------------------------------------------------------------
    // Closes every channel a hub task may be parked on (offer decisions, the
    // parked pairing decision, the outbound hold), so no waiter outlives the
    // runtime. The records themselves go with their tasks' guards.
    void close_waits();
    // Once the runtime is gone no task runs: drops the marks only a running
    // task can own (queue workers, probes in flight, handshake probe holds)
    // and the pull-receive flag.
    void reset_after_stop();

  private:
    friend struct HubSharedTestAccess;

    HubShared(std::filesystem::path inbox_dir, const platform::Clock& clock);

    // A batch that leaves the queue (taken, dequeued, canceled there) leaves
    // its files and bytes in the queue's counts.
    void leave_queue_counts(const QueuedBatch& batch);

    friend class HandshakeProbeHold;
    void hold_handshake_probe(const std::string& device_id);
    void release_handshake_probe(const std::string& device_id);
    // The hub-level copy of what the session table does not hold: phase,
    // counters and peer label.
    void mirror_status(const TransferSession& session);

    const platform::Clock* clock_;

    SessionTable sessions_;
    SendQueueTable queue_;
    TrustTables trust_;
    PairingSlots pairing_;
    PeerEndpoints peers_;
    CanceledReceives canceled_receives_;

    Guarded<TransferPhase> phase_{TransferPhase::Idle};
    Guarded<std::filesystem::path> inbox_dir_;
    Guarded<std::string> peer_label_;
    Guarded<std::string> last_error_;
    Guarded<std::optional<crypto::IdentityKey>> local_identity_;
    Guarded<std::string> local_device_id_;
    Guarded<std::deque<IdentityProof>> identity_proofs_;
    SharedTaskStore task_store_;
    Guarded<std::shared_ptr<TaskRecordWriter>> task_writer_;
    Guarded<std::shared_ptr<HubWorkers>> workers_;
    TransferCounters transfer_counters_;
    LandedFiles landed_files_;
    SharedPeerCache peer_cache_;
    std::atomic<std::uint64_t> next_hold_id_{0};
    std::atomic<std::uint64_t> next_task_id_{0};
};

using HubSharedPtr = std::shared_ptr<HubShared>;

// ---- guards for the tasks ------------------------------------------------------------------
// Each undoes its mark when it goes out of scope, also when the hub's runtime
// is shut down and drops the task at a suspension point.

// Registers the session for its lifetime. A session dropped while still
// active (its task was torn down) is marked failed before it is finished.
class SessionRegistration {
  public:
    SessionRegistration(HubSharedPtr hub, SessionPtr session);
    SessionRegistration(SessionRegistration&&) noexcept = default;
    SessionRegistration& operator=(SessionRegistration&&) = delete;
    ~SessionRegistration();
    const SessionPtr& session() const { return session_; }
    // Finishes now (idempotent).
    void finish();

  private:
    HubSharedPtr hub_;
    SessionPtr session_;
};

// Keeps an offer in the pending list until the session settles or drops it.
class PendingOfferRegistration {
  public:
    // Registers the offer; `offer_id` is the key it is kept under.
    PendingOfferRegistration(HubSharedPtr hub, PendingOffer offer);
    PendingOfferRegistration(PendingOfferRegistration&&) noexcept = default;
    PendingOfferRegistration& operator=(PendingOfferRegistration&&) = delete;
    ~PendingOfferRegistration();
    const std::string& offer_id() const { return offer_id_; }
    void remove();

  private:
    HubSharedPtr hub_;
    std::string offer_id_;
};

// A send taken for sending (off the queue, or begun without it) until it has
// a session the user's cancel can find; settled when dropped.
class TakenSend {
  public:
    // The id is taken already (take_send) unless `note` says to note it.
    TakenSend(HubSharedPtr hub, std::string id, bool note = false);
    TakenSend(const TakenSend&) = delete;
    TakenSend& operator=(const TakenSend&) = delete;
    ~TakenSend();
    bool canceled() const;
    // Forgets it now; true when it was canceled.
    bool settle();

  private:
    HubSharedPtr hub_;
    std::string id_;
    bool settled_ = false;
};

// The queue worker's claim on its peer; drop calls worker_finished.
class QueueWorkerGuard {
  public:
    QueueWorkerGuard(HubSharedPtr hub, std::string peer_id);
    QueueWorkerGuard(QueueWorkerGuard&&) noexcept = default;
    QueueWorkerGuard& operator=(QueueWorkerGuard&&) = delete;
    ~QueueWorkerGuard();
    // worker_finished now (idempotent).
    void finish();

  private:
    HubSharedPtr hub_;
    std::string peer_id_;
};

// The in-flight mark of a requested probe; settle() stores the verdict,
// dropping it unsettled clears the mark (as an unknown verdict does).
class ProbeInFlightGuard {
  public:
    ProbeInFlightGuard(HubSharedPtr hub, std::string peer_id);
    ProbeInFlightGuard(ProbeInFlightGuard&&) noexcept = default;
    ProbeInFlightGuard& operator=(ProbeInFlightGuard&&) = delete;
    ~ProbeInFlightGuard();
    void settle(TrustVerdict verdict);

  private:
    HubSharedPtr hub_;
    std::string peer_id_;
};

// A pull receive's pending flag: cleared on drop unless keep() was called
// (an offer is now up for the user; accepting or rejecting it clears the flag).
class ReceivePendingGuard {
  public:
    explicit ReceivePendingGuard(HubSharedPtr hub);
    ReceivePendingGuard(ReceivePendingGuard&&) noexcept = default;
    ReceivePendingGuard& operator=(ReceivePendingGuard&&) = delete;
    ~ReceivePendingGuard();
    void keep();
    void clear();

  private:
    HubSharedPtr hub_;
};

// See HubShared::handshake_probe_held.
class HandshakeProbeHold {
  public:
    HandshakeProbeHold(HubSharedPtr hub, std::string peer_id);
    HandshakeProbeHold(HandshakeProbeHold&&) noexcept = default;
    HandshakeProbeHold& operator=(HandshakeProbeHold&&) = delete;
    ~HandshakeProbeHold();
    void release();

  private:
    HubSharedPtr hub_;
    std::string peer_id_;
};

// A parked pairing offer: on drop, empties the inbound offer slot and the
// decision slot, so a torn-down handler never leaves "already parked" behind.
class ParkedPairingGuard {
  public:
    explicit ParkedPairingGuard(HubSharedPtr hub);
    ParkedPairingGuard(ParkedPairingGuard&&) noexcept = default;
    ParkedPairingGuard& operator=(ParkedPairingGuard&&) = delete;
    ~ParkedPairingGuard();
    void release();

  private:
    HubSharedPtr hub_;
};

// A waiting reverse hold: on drop, cancels the hold (and its advertisement)
// when the slot still holds this one.
class OutboundHoldGuard {
  public:
    OutboundHoldGuard(HubSharedPtr hub, std::uint64_t hold_id);
    OutboundHoldGuard(OutboundHoldGuard&&) noexcept = default;
    OutboundHoldGuard& operator=(OutboundHoldGuard&&) = delete;
    ~OutboundHoldGuard();
    void release();

  private:
    HubSharedPtr hub_;
    std::uint64_t hold_id_ = 0;
};

}  // namespace crvn::transfer_hub
