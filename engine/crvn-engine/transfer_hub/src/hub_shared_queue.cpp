// HubShared: the send queue, the outbound hold and its advertisement, and
// what a stopping hub releases.

#include <crvn/crypto/random.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <algorithm>

namespace crvn::transfer_hub {
namespace {

// Clamps at zero: with value 3 and amount 5 the result is 0, where a plain unsigned subtraction
// would wrap. A failed exchange reloads current, so the clamp is worked out again from the fresh
// value. dequeue_send relies on this, because clear_send_queue can zero the counters after a batch
// was popped but before its amounts are subtracted.
template <class T>
void saturating_sub(std::atomic<T>& value, T amount) {
    T current = value.load(std::memory_order_relaxed);
    while (!value.compare_exchange_weak(current, current > amount ? current - amount : T{0},
                                        std::memory_order_relaxed)) {
    }
}

}  // namespace

// ---- send queue -------------------------------------------------------------------

std::optional<std::string> HubShared::enqueue_send(QueuedBatch batch) {
    // dequeue_send finds the second copy of a batch by session id, so the id must be filled in
    // before the batch is copied into the two queues.
    if (batch.session_id.empty()) {
        batch.session_id = crypto::random_uuid_v4();
    }
    // A held delivery to this peer that has not moved a byte is given up so the
    // worker can take the queue up again; a hold for another peer is left alone.
    if (has_active_outbound_to(batch.peer_id) && bytes_done.load(std::memory_order_relaxed) == 0 &&
        outbound_hold_peer() == batch.peer_id) {
        cancel_outbound_hold();
    }
    // Each batch is stored twice: send_queue_ keeps the order across peers, and peer_queues_ is
    // what dequeue_send takes from.
    send_queue_.with([&](std::deque<QueuedBatch>& queue) { queue.push_back(batch); });
    peer_queues_.with([&](auto& queues) { queues[batch.peer_id].push_back(batch); });
    queued_file_count.fetch_add(static_cast<std::uint32_t>(batch.files.size()),
                                std::memory_order_relaxed);
    queued_bytes.fetch_add(batch.total_bytes, std::memory_order_relaxed);
    queued_names_.with([&](std::vector<std::string>& names) {
        for (const auto& file : batch.files) {
            names.push_back(file.name);
        }
    });
    // The claim follows the push, so the batch is already in peer_queues_ when the caller gets the
    // peer id back. An empty result means that a worker is already registered for this peer.
    if (claim_queue_worker(batch.peer_id)) {
        return batch.peer_id;
    }
    return std::nullopt;
}

std::optional<QueuedBatch> HubShared::dequeue_send(std::string_view peer_id) {
    // The per-peer queue decides which batch is next; the steps after it remove that same batch
    // from the shared queue, the counters and the name list.
    auto batch = peer_queues_.with([&](auto& queues) -> std::optional<QueuedBatch> {
        const auto it = queues.find(peer_id);
        if (it == queues.end()) {
            return std::nullopt;
        }
        if (it->second.empty()) {
            queues.erase(it);
            return std::nullopt;
        }
        QueuedBatch front = std::move(it->second.front());
        it->second.pop_front();
        // A drained queue is removed from the map, so a peer's entry does not outlive its last
        // batch.
        if (it->second.empty()) {
            queues.erase(it);
        }
        return front;
    });
    if (!batch) {
        return std::nullopt;
    }
    send_queue_.with([&](std::deque<QueuedBatch>& queue) {
        // The front matches when batches leave in the order they came. With s1 for peer A and s2
        // for peer B queued, a dequeue for B does not match s1 and falls through to the search.
        if (!queue.empty() && queue.front().session_id == batch->session_id) {
            queue.pop_front();
            return;
        }
        const auto it = std::find_if(queue.begin(), queue.end(), [&](const QueuedBatch& q) {
            return q.session_id == batch->session_id;
        });
        if (it != queue.end()) {
            queue.erase(it);
        }
    });
    saturating_sub(queued_file_count, static_cast<std::uint32_t>(batch->files.size()));
    saturating_sub(queued_bytes, batch->total_bytes);
    queued_names_.with([&](std::vector<std::string>& names) {
        for (const auto& file : batch->files) {
            // One entry is erased per file, so if two batches both queued a.txt, one a.txt stays
            // listed for the batch still waiting.
            const auto it = std::find(names.begin(), names.end(), file.name);
            if (it != names.end()) {
                names.erase(it);
            }
        }
    });
    return batch;
}

bool HubShared::has_queued(std::string_view peer_id) const {
    return peer_queues_.read([&](const auto& queues) {
        const auto it = queues.find(peer_id);
        return it != queues.end() && !it->second.empty();
    });
}

// Gives the claim back. Until this runs, claim_queue_worker returns false for the peer and
// enqueue_send returns no id for it.
void HubShared::worker_finished(std::string_view peer_id) {
    queue_workers_.with([&](auto& workers) {
        const auto it = workers.find(peer_id);
        if (it != workers.end()) {
            workers.erase(it);
        }
    });
}

// The insert is both test and claim in a single access, so of two threads queueing for the same
// peer just one gets true.
bool HubShared::claim_queue_worker(std::string_view peer_id) {
    return queue_workers_.with(
        [&](auto& workers) { return workers.insert(std::string(peer_id)).second; });
}

bool HubShared::has_queue_worker(std::string_view peer_id) const {
    return queue_workers_.read([&](const auto& workers) { return workers.contains(peer_id); });
}

// Worker claims are left in place here; reset_after_stop is what drops them.
void HubShared::clear_send_queue() {
    send_queue_.with([](std::deque<QueuedBatch>& queue) { queue.clear(); });
    peer_queues_.with([](auto& queues) { queues.clear(); });
    queued_file_count.store(0, std::memory_order_relaxed);
    queued_bytes.store(0, std::memory_order_relaxed);
    queued_names_.with([](std::vector<std::string>& names) { names.clear(); });
}

std::vector<std::string> HubShared::queued_names() const {
    return queued_names_.get();
}

// Batches come out grouped by peer, oldest first within a peer, so the order between peers is not
// the order of queueing.
std::vector<QueuedBatch> HubShared::queued_batches() const {
    return peer_queues_.read([](const auto& queues) {
        std::vector<QueuedBatch> out;
        for (const auto& [peer, queue] : queues) {
            out.insert(out.end(), queue.begin(), queue.end());
        }
        return out;
    });
}

// ---- outbound hold and advertisement ------------------------------------------

std::optional<HubShared::HoldTicket> HubShared::install_outbound_hold(std::string peer_id) {
    auto [sender, receiver] = OneShotSender<asio::ip::tcp::socket>::make();
    // fetch_add returns the old value, hence the extra 1, which makes the ticket's id equal to the
    // counter's new value.
    const std::uint64_t id = next_hold_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    const bool stored = outbound_hold_.with([&](std::optional<OutboundHold>& slot) {
        // The hold already there is dropped, which closes its channel.
        slot = OutboundHold{id, std::move(peer_id), std::move(sender)};
        return true;
    });
    if (!stored) {
        return std::nullopt;
    }
    return HoldTicket{id, std::move(receiver)};
}

bool HubShared::has_outbound_hold() const {
    return outbound_hold_.read(
        [](const std::optional<OutboundHold>& slot) { return slot && slot->stream.valid(); });
}

// Reports the peer whenever the slot is filled, even if the stream is no longer valid, which
// has_outbound_hold would count as no hold.
std::optional<std::string> HubShared::outbound_hold_peer() const {
    return outbound_hold_.read([](const std::optional<OutboundHold>& slot) {
        return slot ? std::optional<std::string>(slot->peer_id) : std::nullopt;
    });
}

// Emptying the slot and handing over its content is one step, so a hold and its sender go to a
// single caller.
std::optional<OutboundHold> HubShared::take_outbound_hold() {
    return outbound_hold_.with(
        [](std::optional<OutboundHold>& slot) { return std::exchange(slot, std::nullopt); });
}

void HubShared::cancel_outbound_hold() {
    clear_outbound_xfer_pack();
    auto dropped = take_outbound_hold();
    if (dropped) {
        dropped->stream.close();
    }
}

// The id guards against a late cancel: if hold 4 was replaced by hold 5, cancelling 4 matches
// nothing and leaves both hold 5 and the advertised pack alone.
void HubShared::cancel_outbound_hold_if(std::uint64_t hold_id) {
    auto dropped = outbound_hold_.with([&](std::optional<OutboundHold>& slot) {
        if (slot && slot->hold_id == hold_id) {
            return std::exchange(slot, std::nullopt);
        }
        return std::optional<OutboundHold>{};
    });
    if (dropped) {
        clear_outbound_xfer_pack();
        dropped->stream.close();
    }
}

bool HubShared::set_outbound_xfer_pack(OutboundXferPack pack) {
    return outbound_xfer_pack_.with([&](std::optional<OutboundXferPack>& slot) {
        slot = std::move(pack);
        return true;
    });
}

std::optional<OutboundXferPack> HubShared::outbound_xfer_pack() const {
    return outbound_xfer_pack_.get();
}

void HubShared::clear_outbound_xfer_pack() {
    outbound_xfer_pack_.with([](std::optional<OutboundXferPack>& slot) { slot.reset(); });
}

// ---- hub stop ------------------------------------------------------------------

void HubShared::close_waits() {
    // Closing the decisions leaves the offers themselves in the list.
    pending_offers_.with([](OfferList& list) {
        for (auto& offer : list) {
            offer.decision.close();
        }
    });
    legacy_offer_.with([](std::optional<PendingOffer>& slot) {
        if (slot) {
            slot->decision.close();
        }
    });
    clear_pairing_decision();
    cancel_outbound_hold();
}

void HubShared::reset_after_stop() {
    // A claim left over from before the stop would make claim_queue_worker fail, and enqueue_send
    // would then not return that peer's id again.
    queue_workers_.with([](auto& workers) { workers.clear(); });
    clear_probes_in_flight();
    handshake_probe_holds_.with([](auto& holds) { holds.clear(); });
    receive_pending.store(false);
}

}  // namespace crvn::transfer_hub
