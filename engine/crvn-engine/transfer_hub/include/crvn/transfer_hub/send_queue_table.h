#pragma once
// The hub's outbound backlog: the batches queued per peer (and in the order
// they came), which peers have a queue worker, the queued file names, and
// the reverse hold of a batch this device could not dial out together with
// its advertisement.
//
// One lock guards all of it, and nothing else is called under it. A throw
// under the lock breaks the table for good (Guarded): reads give the empty
// value and writes are dropped.

#include <crvn/common/guarded.h>
#include <crvn/transfer_hub/hub_types.h>
#include <crvn/transfer_hub/oneshot_sender.h>

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::transfer_hub {

// The reverse hold of a batch this device could not dial out: the connection
// the target dials back in is handed over on `stream`. A hold serves only
// `peer_id`; the delivery still runs the full handshake and identity check
// against it before any file data flows.
struct OutboundHold {
    std::uint64_t hold_id = 0;
    std::string peer_id;
    OneShotSender<asio::ip::tcp::socket> stream;
};

class SendQueueTable {
  public:
    // ---- queue ------------------------------------------------------------
    // Queues the batch (its session id already set); true when the caller
    // must start a queue worker for the peer (it had none, and is now marked).
    // Taken over: the table holds the only copy of a queued batch.
    bool push(QueuedBatch batch);
    // The peer's next batch, out of both orders and the name list.
    std::optional<QueuedBatch> pop(std::string_view peer_id);
    bool has_queued(std::string_view peer_id) const;
    // As pop, and the batch is noted as taken: from here until it is settled
    // a cancel of it (or of all) is kept for the one sending it, which has
    // no session for the user's cancel to reach yet.
    std::optional<QueuedBatch> take(std::string_view peer_id);
    // Notes a send that never sat in the queue as taken under `id`.
    void note_taken(std::string id);
    // Whether a cancel reached the taken send; settling forgets it.
    bool taken_canceled(std::string_view id) const;
    bool settle_taken(std::string_view id);
    bool is_taken(std::string_view id) const;
    // A cancel of one batch by its id: a queued batch leaves the queue (and
    // is handed back), a taken one is marked.
    std::optional<QueuedBatch> cancel(std::string_view id);
    // Empties the queue; every taken send is marked canceled.
    void clear();
    std::vector<std::string> names() const;
    std::vector<QueuedBatch> batches() const;

    // ---- queue workers ------------------------------------------------------
    // Marks a worker for the peer; false when one is already marked.
    bool claim_worker(std::string_view peer_id);
    void worker_finished(std::string_view peer_id);
    bool has_worker(std::string_view peer_id) const;
    void clear_workers();

    // ---- hold and advertisement -------------------------------------------------
    // Puts the hold in the slot; the hold it replaces is handed back (for the
    // caller to drop outside the lock, which closes its channel). False in
    // `stored` when the table is broken.
    struct Installed {
        bool stored = false;
        std::optional<OutboundHold> replaced;
    };
    Installed install_hold(OutboundHold hold);
    bool has_hold() const;
    std::optional<std::string> hold_peer() const;
    std::optional<OutboundHold> take_hold();
    // Empties the advertisement and takes the hold out; with an id, only
    // while the slot still holds the hold with that id (the advertisement
    // stays otherwise).
    std::optional<OutboundHold> cancel_hold(std::optional<std::uint64_t> hold_id);
    // False when the table is broken.
    bool set_pack(OutboundXferPack pack);
    std::optional<OutboundXferPack> pack() const;
    void clear_pack();

  private:
    friend struct HubSharedTestAccess;

    struct State {
        // The session ids of every batch in the order it came, and the
        // batches themselves per peer (held once: a batch can carry a
        // hundred thousand paths).
        std::deque<std::string> order;
        std::map<std::string, std::deque<QueuedBatch>, std::less<>> per_peer;
        std::vector<std::string> names;
        std::set<std::string, std::less<>> workers;
        // Sends taken and not yet settled, by id: true once canceled.
        std::map<std::string, bool, std::less<>> taken;
        std::optional<OutboundHold> hold;
        std::optional<OutboundXferPack> pack;
    };

    static std::optional<QueuedBatch> pop_locked(State& s, std::string_view peer_id);

    Guarded<State> state_;
};

}  // namespace crvn::transfer_hub
