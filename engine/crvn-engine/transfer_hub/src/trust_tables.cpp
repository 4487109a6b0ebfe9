/*
 * Holds the trust data that transfers and probes look up, all in one shared state reached through
 * state_.with for changes and state_.read for lookups. The tables built from trust records are
 * prepared first and then swapped in whole, so a reader sees the old table or the new one and not
 * a mix. For probes, a mark is set before the probe starts, and storing its verdict removes that
 * mark in the same step. Readers then judge a verdict by its age on the steady clock. Lookups hand
 * out copies, so results stay valid after the state has changed.
 */
#include <crvn/crypto/hex.h>
#include <crvn/transfer_hub/trust_tables.h>

#include <algorithm>

namespace crvn::transfer_hub {
namespace {

bool revoked(const trust_store::TrustRecord& record) {
    return record.revoked_at.has_value();
}

// Gives a copy of the value, which is what lets callers return it out of the state access.
template <class Map>
auto find_value(const Map& map, std::string_view key) -> std::optional<typename Map::mapped_type> {
    const auto it = map.find(key);
    if (it == map.end()) {
        return std::nullopt;
    }
    return it->second;
}

}  // namespace

// ---- trusted devices ------------------------------------------------------------

void TrustTables::set_trusted_ids(std::span<const trust_store::TrustRecord> records) {
    // A revoked device is no longer trusted: its transfers and probes are refused.
    std::set<std::string, std::less<>> ids;
    // An id counts as trusted if at least one of its rows is not revoked. The set is replaced as a
    // whole, so an id absent from the records loses its trust here.
    for (const auto& record : records) {
        if (!revoked(record)) {
            ids.insert(record.id);
        }
    }
    state_.with([&](State& s) { s.trusted_ids = std::move(ids); });
}

bool TrustTables::is_trusted_id(std::string_view device_id) const {
    return state_.read([&](const State& s) { return s.trusted_ids.contains(device_id); });
}

// A limit of 0 gives an empty list. The ids come in sorted order, so a limit keeps the smallest
// ones and not the most recent.
std::vector<std::string> TrustTables::trusted_ids(std::size_t limit) const {
    return state_.read([&](const State& s) {
        std::vector<std::string> out;
        for (const auto& id : s.trusted_ids) {
            if (out.size() >= limit) {
                break;
            }
            out.push_back(id);
        }
        return out;
    });
}

void TrustTables::set_sas_bindings(std::span<const trust_store::TrustRecord> records) {
    std::map<std::string, crypto::Bytes, std::less<>> bindings;
    for (const auto& record : records) {
        if (revoked(record)) {
            continue;
        }
        // A row whose binding text does not parse is left out, and its device then reads back as
        // having none. If an id has several usable rows, the last one wins.
        if (const auto key = crypto::parse_key_hex(record.sas_binding)) {
            bindings[record.id] = crypto::Bytes(key->begin(), key->end());
        }
    }
    state_.with([&](State& s) { s.sas_bindings = std::move(bindings); });
}

// Empty bytes mean that no binding is held, so callers have to test for that before using the
// result.
crypto::Bytes TrustTables::sas_binding(std::string_view device_id) const {
    return state_.read([&](const State& s) {
        return find_value(s.sas_bindings, device_id).value_or(crypto::Bytes{});
    });
}

void TrustTables::set_provisional_bindings(
    std::map<std::string, crypto::Bytes, std::less<>> bindings) {
    state_.with([&](State& s) {
        s.provisional = std::move(bindings);
        // Drops proofs whose row is gone, and so must run after the new bindings are in place.
        // Going from rows A and B to B and C erases a proof for A and keeps one for B.
        std::erase_if(s.provisional_proved,
                      [&](const std::string& id) { return !s.provisional.contains(id); });
    });
}

crypto::Bytes TrustTables::provisional_binding(std::string_view device_id) const {
    return state_.read([&](const State& s) {
        return find_value(s.provisional, device_id).value_or(crypto::Bytes{});
    });
}

void TrustTables::note_provisional_proved(std::string device_id) {
    state_.with([&](State& s) {
        // Only the rows the engine holds: the set stays as small as they are.
        if (s.provisional.contains(device_id)) {
            s.provisional_proved.insert(std::move(device_id));
        }
    });
}

std::vector<std::string> TrustTables::take_provisional_proved() {
    return state_
        .with([](State& s) -> std::optional<std::vector<std::string>> {
            // Copied and cleared in one step: each proof is handed out once, and one noted after
            // this call waits for the next.
            std::vector<std::string> out(s.provisional_proved.begin(), s.provisional_proved.end());
            s.provisional_proved.clear();
            return out;
        })
        .value_or(std::vector<std::string>{});
}

// The records choose which ids get a key, and the trust list supplies the key text. An id needs a
// row that is not revoked in both.
void TrustTables::set_identity_keys(std::span<const trust_store::TrustRecord> records,
                                    std::span<const trust_store::TrustRecord> trust_list) {
    std::map<std::string, crypto::Key32, std::less<>> keys;
    for (const auto& record : records) {
        if (revoked(record) || keys.contains(record.id)) {
            continue;
        }
        // The first row in the list that is not revoked decides: if its key text does not parse,
        // the id gets no key.
        const auto row = std::find_if(trust_list.begin(), trust_list.end(), [&](const auto& r) {
            return r.id == record.id && !revoked(r);
        });
        if (row == trust_list.end()) {
            continue;
        }
        if (const auto key = crypto::parse_key_hex(row->identity_pubkey)) {
            keys[record.id] = *key;
        }
    }
    state_.with([&](State& s) { s.identity_keys = std::move(keys); });
}

std::optional<crypto::Key32> TrustTables::identity_key(std::string_view device_id) const {
    return state_.read([&](const State& s) { return find_value(s.identity_keys, device_id); });
}

// A later key for the same device replaces the earlier one until the next drain.
void TrustTables::record_observed_identity(std::string device_id, const crypto::Key32& key) {
    state_.with([&](State& s) { s.observed[std::move(device_id)] = key; });
}

std::map<std::string, crypto::Key32> TrustTables::drain_observed_ids() {
    return state_.with([](State& s) {
        // Taking and clearing together means an observation is delivered once and none is lost in
        // between.
        std::map<std::string, crypto::Key32> out(s.observed.begin(), s.observed.end());
        s.observed.clear();
        return out;
    });
}

// ---- probes ---------------------------------------------------------------------------

TrustVerdict TrustTables::verdict_of(std::string_view device_id, bool while_probing) const {
    const auto now = clock_->now_steady();
    // A registry that cannot be read gives no answer, never a default one.
    const auto verdict = state_.read([&](const State& s) -> std::optional<TrustVerdict> {
        const auto it = s.verdicts.find(device_id);
        if (it == s.verdicts.end()) {
            return std::nullopt;
        }
        const VerdictEntry& entry = it->second;
        // Three ranges follow, with T the lifetime and P the probe limit. Up to T the answer
        // counts for both readers; from T to T + P only shown_verdict may still give it, and only
        // while a renewal runs; past that it is Unknown.
        const auto age = now - entry.stored_at;
        if (age <= kVerdictTtl) {
            return entry.verdict;
        }
        // Past its lifetime an answer is shown only while the probe that
        // renews it runs, and never once a renewal failed: each device list
        // starts a new probe before it reads, so a device that went away
        // would otherwise be shown on its last answer for good.
        const bool renewing = while_probing && !entry.renewal_failed &&
                              age <= kVerdictTtl + kProbeTimeLimit &&
                              s.in_flight.contains(device_id);
        if (!renewing) {
            return std::nullopt;
        }
        return entry.verdict;
    });
    return verdict.value_or(TrustVerdict::Unknown);
}

// The strict reading: an answer past its lifetime is Unknown even while a probe is renewing it.
TrustVerdict TrustTables::cached_verdict(std::string_view device_id) const {
    return verdict_of(device_id, false);
}

// The lenient reading, which bridges the gap while a renewal runs so that a known device does not
// flicker to Unknown.
TrustVerdict TrustTables::shown_verdict(std::string_view device_id) const {
    return verdict_of(device_id, true);
}

void TrustTables::set_verdict(std::string_view device_id, TrustVerdict verdict) {
    const auto now = clock_->now_steady();
    state_.with([&](State& s) {
        // The mark goes for an Unknown verdict too, otherwise a failed probe would block the next
        // one. Doing it in the same step as the store keeps readers from seeing the mark gone with
        // the old answer still there.
        const auto it = s.in_flight.find(device_id);
        if (it != s.in_flight.end()) {
            s.in_flight.erase(it);
        }
        if (verdict != TrustVerdict::Unknown) {
            // The entry is replaced whole, so the time restarts and an earlier failed renewal no
            // longer counts.
            s.verdicts.insert_or_assign(std::string(device_id), VerdictEntry{now, verdict});
        } else if (const auto entry = s.verdicts.find(device_id);
                   entry != s.verdicts.end() && now - entry->second.stored_at > kVerdictTtl) {
            // A renewal of a lapsed answer failed: the answer is not shown
            // any more. (One stored while that probe ran is newer than the
            // probe and stays as it is.)
            entry->second.renewal_failed = true;
        }
    });
}

// Removes only the stored answer. A mark in flight stays, so a probe still running can store a new
// one.
void TrustTables::forget_verdict(std::string_view device_id) {
    state_.with([&](State& s) {
        const auto it = s.verdicts.find(device_id);
        if (it != s.verdicts.end()) {
            s.verdicts.erase(it);
        }
    });
}

// True only for the caller that set the mark; another caller gets false until it is cleared and
// should not start a second probe.
bool TrustTables::mark_in_flight(std::string device_id) {
    return state_.with([&](State& s) { return s.in_flight.insert(std::move(device_id)).second; });
}

bool TrustTables::in_flight(std::string_view device_id) const {
    return state_.read([&](const State& s) { return s.in_flight.contains(device_id); });
}

void TrustTables::clear_in_flight() {
    state_.with([](State& s) { s.in_flight.clear(); });
}

// Only the latest nonce of each prober is kept.
void TrustTables::record_probe_nonce(std::string prober_id, const ProbeNonce& nonce) {
    state_.with([&](State& s) { s.nonces.insert_or_assign(std::move(prober_id), nonce); });
}

std::optional<ProbeNonce> TrustTables::probe_nonce(std::string_view device_id) const {
    return state_.read([&](const State& s) { return find_value(s.nonces, device_id); });
}

// Finding and erasing happen in one step, so two callers cannot both get the same nonce;
// probe_nonce leaves it in place.
std::optional<ProbeNonce> TrustTables::take_probe_nonce(std::string_view device_id) {
    return state_.with([&](State& s) -> std::optional<ProbeNonce> {
        const auto it = s.nonces.find(device_id);
        if (it == s.nonces.end()) {
            return std::nullopt;
        }
        const ProbeNonce nonce = it->second;
        s.nonces.erase(it);
        return nonce;
    });
}

bool TrustTables::handshake_probe_held(std::string_view device_id) const {
    return state_.read([&](const State& s) {
        const auto it = s.handshake_holds.find(device_id);
        return it != s.handshake_holds.end() && it->second > 0;
    });
}

// Holds are counted. After two holds one release leaves the count at 1 and the peer still held;
// the second release removes the entry.
void TrustTables::hold_handshake_probe(const std::string& device_id) {
    state_.with([&](State& s) { ++s.handshake_holds[device_id]; });
}

void TrustTables::release_handshake_probe(const std::string& device_id) {
    state_.with([&](State& s) {
        const auto it = s.handshake_holds.find(device_id);
        // The lookup test guards the decrement, so a release without a hold does nothing, and
        // erasing at 0 keeps the count from going below it.
        if (it != s.handshake_holds.end() && --it->second == 0) {
            s.handshake_holds.erase(it);
        }
    });
}

void TrustTables::clear_handshake_probe_holds() {
    state_.with([](State& s) { s.handshake_holds.clear(); });
}

}  // namespace crvn::transfer_hub
