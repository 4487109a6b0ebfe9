/*
 * Keeps outbound batches waiting per peer, together with the bookkeeping that has to change in
 * step with them: session ids in push order, a flat list of file names, the set of peers with a
 * worker, and the current hold and pack. A batch enters through push() and leaves through pop(),
 * take() or cancel(), which also remove its id and names. After take() a batch lives on only as an
 * id with a cancel flag, until settle_taken() reads and drops that flag. Each method does its work
 * in one with() or read() call on the shared state, so related fields are changed together.
 */
#include <crvn/transfer_hub/send_queue_table.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace crvn::transfer_hub {
namespace {

// Removes, for every file, the first entry equal to its name, as one pass
// over the list: a name the batch holds k times takes the first k entries
// equal to it. Erasing name by name would scan and shift the whole list per
// file.
void remove_first_of_each(std::vector<std::string>& names, const std::vector<SendFileItem>& files) {
    if (files.empty()) {
        return;
    }
    // The keys are views into the strings of files, so files must stay alive and unchanged for the
    // whole pass. For names [a, b, a, c] and files a and c, the counts start at one each, the
    // first a and the c are dropped, and [b, a] remains.
    std::unordered_map<std::string_view, std::size_t> wanted;
    wanted.reserve(files.size());
    for (const auto& file : files) {
        ++wanted[file.name];
    }
    // Counts removals still owed. At zero the rest of the list is only shifted down, without
    // hashing another name.
    std::size_t left = files.size();
    auto out = names.begin();
    for (auto in = names.begin(); in != names.end(); ++in) {
        if (left > 0) {
            const auto it = wanted.find(*in);
            if (it != wanted.end() && it->second > 0) {
                // The entry stays in the map at zero, so later equal names fail the count test and
                // are kept for the other batches that queued them.
                --it->second;
                --left;
                continue;
            }
        }
        // Until the first removal both iterators point at the same element, and the test avoids
        // moving a string onto itself.
        if (out != in) {
            *out = std::move(*in);
        }
        ++out;
    }
    names.erase(out, names.end());
    // The list of a large batch that left gives its room back (a hundred
    // thousand names leave megabytes of it); at most a quarter full, so the
    // copy is paid once per shrink.
    if (names.capacity() > 4 * names.size() + 64) {
        names.shrink_to_fit();
    }
}

}  // namespace

// ---- queue ----------------------------------------------------------------------

bool SendQueueTable::push(QueuedBatch batch) {
    // True tells the caller that this peer had no worker and that the claim is now registered in
    // its name, so it has to start one. The claim and the enqueue share one lock, so two
    // simultaneous pushes for a peer cannot both get true.
    return state_.with([&](State& s) {
        s.order.push_back(batch.session_id);
        for (const auto& file : batch.files) {
            s.names.push_back(file.name);
        }
        const bool first_worker = s.workers.insert(batch.peer_id).second;
        auto& queue = s.per_peer[batch.peer_id];
        // The move comes last because the id, the names and the peer id are all read from batch
        // above.
        queue.push_back(std::move(batch));
        return first_worker;
    });
}

// Expects the caller to be inside state_.with(), which lets take() add its own step under the same
// lock. A peer's entry is erased along with its last batch, so per_peer does not collect empty
// queues.
std::optional<QueuedBatch> SendQueueTable::pop_locked(State& s, std::string_view peer_id) {
    const auto it = s.per_peer.find(peer_id);
    if (it == s.per_peer.end()) {
        return std::nullopt;
    }
    if (it->second.empty()) {
        s.per_peer.erase(it);
        return std::nullopt;
    }
    QueuedBatch batch = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
        s.per_peer.erase(it);
    }
    // Only the first equal id goes, matching the single entry that push() added for this batch.
    const auto in_order = std::find(s.order.begin(), s.order.end(), batch.session_id);
    if (in_order != s.order.end()) {
        s.order.erase(in_order);
    }
    remove_first_of_each(s.names, batch.files);
    return batch;
}

std::optional<QueuedBatch> SendQueueTable::pop(std::string_view peer_id) {
    return state_.with([&](State& s) { return pop_locked(s, peer_id); });
}

// Unlike pop(), records the id as taken before the lock is released. A cancel() therefore finds
// the batch either in its queue or among the taken ones, with no gap between the two.
std::optional<QueuedBatch> SendQueueTable::take(std::string_view peer_id) {
    return state_.with([&](State& s) {
        auto batch = pop_locked(s, peer_id);
        if (batch) {
            s.taken.insert_or_assign(batch->session_id, false);
        }
        return batch;
    });
}

// Registers an id as taken without going through the queue. An id already present has its cancel
// flag set back to false.
void SendQueueTable::note_taken(std::string id) {
    state_.with([&](State& s) { s.taken.insert_or_assign(std::move(id), false); });
}

bool SendQueueTable::taken_canceled(std::string_view id) const {
    return state_.read([&](const State& s) {
        const auto it = s.taken.find(id);
        return it != s.taken.end() && it->second;
    });
}

// Ends the taken state and reports whether a cancel arrived meanwhile. Reading and erasing happen
// in one step, so a second call for the same id returns false.
bool SendQueueTable::settle_taken(std::string_view id) {
    return state_.with([&](State& s) {
        const auto it = s.taken.find(id);
        if (it == s.taken.end()) {
            return false;
        }
        const bool canceled = it->second;
        s.taken.erase(it);
        return canceled;
    });
}

bool SendQueueTable::is_taken(std::string_view id) const {
    return state_.read([&](const State& s) { return s.taken.contains(id); });
}

// Returns the batch only if it was still queued. For a taken batch it just raises the flag, which
// the holder sees through taken_canceled() or settle_taken(); that case and an unknown id both
// yield nullopt.
std::optional<QueuedBatch> SendQueueTable::cancel(std::string_view id) {
    return state_.with([&](State& s) -> std::optional<QueuedBatch> {
        if (const auto it = s.taken.find(id); it != s.taken.end()) {
            it->second = true;
            return std::nullopt;
        }
        for (auto peer = s.per_peer.begin(); peer != s.per_peer.end(); ++peer) {
            auto& queue = peer->second;
            const auto found = std::find_if(queue.begin(), queue.end(), [&](const QueuedBatch& b) {
                return b.session_id == id;
            });
            if (found == queue.end()) {
                continue;
            }
            QueuedBatch batch = std::move(*found);
            queue.erase(found);
            if (queue.empty()) {
                // Erasing invalidates the peer iterator, which is fine only because the function
                // returns before the loop advances it.
                s.per_peer.erase(peer);
            }
            const auto in_order = std::find(s.order.begin(), s.order.end(), batch.session_id);
            if (in_order != s.order.end()) {
                s.order.erase(in_order);
            }
            remove_first_of_each(s.names, batch.files);
            return batch;
        }
        return std::nullopt;
    });
}

bool SendQueueTable::has_queued(std::string_view peer_id) const {
    return state_.read([&](const State& s) {
        const auto it = s.per_peer.find(peer_id);
        return it != s.per_peer.end() && !it->second.empty();
    });
}

void SendQueueTable::clear() {
    state_.with([](State& s) {
        // Taken batches are out of the queue already, so they are flagged rather than erased, and
        // settle_taken() can still report the cancel. Workers, hold and pack are left as they are.
        for (auto& [id, canceled] : s.taken) {
            canceled = true;
        }
        s.order.clear();
        s.per_peer.clear();
        s.names.clear();
        s.names.shrink_to_fit();
    });
}

std::vector<std::string> SendQueueTable::names() const {
    return state_.read([](const State& s) { return s.names; });
}

std::vector<QueuedBatch> SendQueueTable::batches() const {
    return state_.read([](const State& s) {
        std::vector<QueuedBatch> out;
        // Batches come grouped by peer, in push order within a peer; the overall order across
        // peers is kept in s.order and is not applied here.
        for (const auto& [peer, queue] : s.per_peer) {
            out.insert(out.end(), queue.begin(), queue.end());
        }
        return out;
    });
}

// ---- queue workers ------------------------------------------------------------------

bool SendQueueTable::claim_worker(std::string_view peer_id) {
    // Uses the same set as push(), so whichever of the two comes first gets true and the other
    // gets false until worker_finished() or clear_workers().
    return state_.with([&](State& s) { return s.workers.insert(std::string(peer_id)).second; });
}

void SendQueueTable::worker_finished(std::string_view peer_id) {
    state_.with([&](State& s) {
        const auto it = s.workers.find(peer_id);
        if (it != s.workers.end()) {
            s.workers.erase(it);
        }
    });
}

bool SendQueueTable::has_worker(std::string_view peer_id) const {
    return state_.read([&](const State& s) { return s.workers.contains(peer_id); });
}

void SendQueueTable::clear_workers() {
    state_.with([](State& s) { s.workers.clear(); });
}

// ---- hold and advertisement ----------------------------------------------------------

SendQueueTable::Installed SendQueueTable::install_hold(OutboundHold hold) {
    // The previous hold is handed back instead of being destroyed under the lock, so the caller
    // decides what becomes of its stream.
    return state_.with([&](State& s) {
        return Installed{true, std::exchange(s.hold, std::move(hold))};
    });
}

bool SendQueueTable::has_hold() const {
    // Stricter than hold_peer(): a stored hold whose stream is no longer valid still names its
    // peer there but does not count here.
    return state_.read([](const State& s) { return s.hold && s.hold->stream.valid(); });
}

std::optional<std::string> SendQueueTable::hold_peer() const {
    return state_.read([](const State& s) {
        return s.hold ? std::optional<std::string>(s.hold->peer_id) : std::nullopt;
    });
}

std::optional<OutboundHold> SendQueueTable::take_hold() {
    return state_.with([](State& s) { return std::exchange(s.hold, std::nullopt); });
}

std::optional<OutboundHold> SendQueueTable::cancel_hold(std::optional<std::uint64_t> hold_id) {
    return state_.with([&](State& s) -> std::optional<OutboundHold> {
        // A given id must match the current hold, so a late cancel for a replaced hold touches
        // neither the new hold nor its pack. Without an id, whatever is present is cleared, and
        // the pack goes even if there is no hold; take_hold() leaves the pack alone.
        if (hold_id && !(s.hold && s.hold->hold_id == *hold_id)) {
            return std::nullopt;
        }
        s.pack.reset();
        return std::exchange(s.hold, std::nullopt);
    });
}

bool SendQueueTable::set_pack(OutboundXferPack pack) {
    return state_.with([&](State& s) {
        s.pack = std::move(pack);
        return true;
    });
}

std::optional<OutboundXferPack> SendQueueTable::pack() const {
    return state_.read([](const State& s) { return s.pack; });
}

void SendQueueTable::clear_pack() {
    state_.with([](State& s) { s.pack.reset(); });
}

}  // namespace crvn::transfer_hub
