// HubShared: trust tables, probe bookkeeping, identity, peer endpoint tables
// and the pairing slots.

#include <arpa/inet.h>
#include <crvn/crypto/hex.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace crvn::transfer_hub {
namespace {

// The presence of a revocation time is enough; it is not compared with the clock.
bool revoked(const trust_store::TrustRecord& record) {
    return record.revoked_at.has_value();
}

// RFC 5952: lower-case hex groups without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written as "::".
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        // Addresses are in network byte order, so the first byte of a pair is the high one: 0x20
        // and 0x01 become 0x2001.
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    }
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // The strict comparison keeps the first of equal runs. In 2001:db8:0:0:1:0:0:1 the run at
        // group 2 has length 2, and the later one at group 5, also of length 2, does not replace
        // it.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as 0. With best_start at -1 the loop below meets no group to
    // shorten.
    if (best_len < 2) {
        best_start = -1;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment adds the last step: a run of length 2 at group 2 moves i to
            // 3 here and then to 4.
            i += best_len - 1;
            continue;
        }
        // After "::" the text already ends in a colon, so the next group follows directly; a
        // second separator would make the text invalid.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

}  // namespace

// SasMismatch shares the final return, which also gives a value outside the enumerators a text.
std::string_view to_string(PairingAckCheck check) {
    switch (check) {
        case PairingAckCheck::Accepted:
            return "accepted";
        case PairingAckCheck::NoSession:
            return "no pairing session";
        case PairingAckCheck::WrongPeer:
            return "wrong peer";
        case PairingAckCheck::SasMismatch:
            break;
    }
    return "sas mismatch";
}

// Gives an address one fixed spelling so that it can serve as a map key. Text that is not a
// numeric address, such as a host name, yields nothing; no name lookup is done.
std::optional<std::string> canonical_ip_text(std::string_view text) {
    // The zone is cut off before parsing, so fe80::1%en0 is read as fe80::1. Without a percent
    // sign, find returns npos and the whole text is kept.
    const std::string part(text.substr(0, text.find('%')));
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, part.c_str(), v4.data()) == 1) {
        return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
               "." + std::to_string(v4[3]);
    }
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, part.c_str(), v6.data()) != 1) {
        return std::nullopt;
    }
    const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](auto b) { return b == 0; }) &&
                        v6[10] == 0xFF && v6[11] == 0xFF;
    if (mapped) {
        return std::to_string(v6[12]) + "." + std::to_string(v6[13]) + "." +
               std::to_string(v6[14]) + "." + std::to_string(v6[15]);
    }
    return ipv6_text(v6);
}

// ---- trust tables ---------------------------------------------------------------

void HubShared::set_trusted_ids(std::span<const trust_store::TrustRecord> records) {
    // A revoked device is no longer trusted: its transfers and probes are refused.
    std::set<std::string, std::less<>> ids;
    for (const auto& record : records) {
        if (!revoked(record)) {
            ids.insert(record.id);
        }
    }
    // The set is built aside and replaced as a whole, so readers see either the old or the new
    // one, and an id missing from the records loses its trust.
    trusted_ids_.set(std::move(ids));
}

bool HubShared::is_trusted_id(std::string_view device_id) const {
    return trusted_ids_.read([&](const auto& ids) { return ids.contains(device_id); });
}

// Returns at most limit ids, taken from the front of the set's sort order; a limit of 0 gives an
// empty list.
std::vector<std::string> HubShared::trusted_ids(std::size_t limit) const {
    return trusted_ids_.read([&](const auto& ids) {
        std::vector<std::string> out;
        for (const auto& id : ids) {
            if (out.size() >= limit) {
                break;
            }
            out.push_back(id);
        }
        return out;
    });
}

void HubShared::set_sas_bindings(std::span<const trust_store::TrustRecord> records) {
    std::map<std::string, crypto::Bytes, std::less<>> bindings;
    for (const auto& record : records) {
        if (revoked(record)) {
            continue;
        }
        // A binding that does not parse as a key is left out without failing the rest. Such a
        // device can still be in the trusted set, and sas_binding then returns empty bytes for it.
        if (const auto key = crypto::parse_key_hex(record.sas_binding)) {
            bindings[record.id] = crypto::Bytes(key->begin(), key->end());
        }
    }
    sas_bindings_.set(std::move(bindings));
}

crypto::Bytes HubShared::sas_binding(std::string_view device_id) const {
    return sas_bindings_.read([&](const auto& bindings) {
        const auto it = bindings.find(device_id);
        return it == bindings.end() ? crypto::Bytes{} : it->second;
    });
}

void HubShared::set_trusted_identity_keys(std::span<const trust_store::TrustRecord> records,
                                          std::span<const trust_store::TrustRecord> trust_list) {
    std::map<std::string, crypto::Key32, std::less<>> keys;
    for (const auto& record : records) {
        if (revoked(record) || keys.contains(record.id)) {
            continue;
        }
        // The records only choose the ids; the key comes from the first unrevoked row with that id
        // in trust_list. An id that is missing or revoked there gets no key, even if its own
        // record carries one.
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
    identity_keys_.set(std::move(keys));
}

void HubShared::set_trusted_identity_keys(std::span<const trust_store::TrustRecord> records) {
    set_trusted_identity_keys(records, records);
}

std::optional<crypto::Key32> HubShared::trusted_identity_key(std::string_view device_id) const {
    return identity_keys_.read([&](const auto& keys) -> std::optional<crypto::Key32> {
        const auto it = keys.find(device_id);
        if (it == keys.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

// A later key for the same device replaces the earlier one, so a drain reports just the last key
// seen.
void HubShared::record_observed_identity(std::string device_id, const crypto::Key32& key) {
    observed_identities_.with([&](auto& map) { map[std::move(device_id)] = key; });
}

// Copying and clearing happen in one access, so a key recorded at the same time is either in this
// result or kept for the next drain.
std::map<std::string, crypto::Key32> HubShared::drain_observed_ids() {
    return observed_identities_.with([](auto& map) {
        std::map<std::string, crypto::Key32> out(map.begin(), map.end());
        map.clear();
        return out;
    });
}

// ---- trust probes ---------------------------------------------------------------------

TrustVerdict HubShared::cached_probe_verdict(std::string_view device_id) const {
    const auto now = clock_->now_steady();
    const auto verdict =
        probe_verdicts_.read([&](const auto& cache) -> std::optional<TrustVerdict> {
            const auto it = cache.find(device_id);
            // An entry aged exactly kVerdictTtl still counts. An expired one is ignored here
            // rather than erased, and stays until a new verdict overwrites it.
            if (it == cache.end() || now - it->second.stored_at > kVerdictTtl) {
                return std::nullopt;
            }
            return it->second.verdict;
        });
    // Unknown stands for both a device without a stored verdict and one whose verdict has expired.
    return verdict.value_or(TrustVerdict::Unknown);
}

void HubShared::set_probe_verdict(std::string_view device_id, TrustVerdict verdict) {
    // The in-flight mark goes first and for every verdict, Unknown included; otherwise an
    // inconclusive probe would leave the device marked and mark_probe_in_flight would keep
    // returning false.
    probes_in_flight_.with([&](auto& in_flight) {
        const auto it = in_flight.find(device_id);
        if (it != in_flight.end()) {
            in_flight.erase(it);
        }
    });
    // Unknown is not stored, so an earlier verdict that is still fresh is kept.
    if (verdict == TrustVerdict::Unknown) {
        return;
    }
    const auto now = clock_->now_steady();
    probe_verdicts_.with([&](auto& cache) {
        cache.insert_or_assign(std::string(device_id), ProbeVerdictEntry{now, verdict});
    });
}

// True goes only to the caller that added the mark, so two threads cannot both start a probe for
// one device on the strength of this result.
bool HubShared::mark_probe_in_flight(std::string device_id) {
    return probes_in_flight_.with(
        [&](auto& in_flight) { return in_flight.insert(std::move(device_id)).second; });
}

bool HubShared::probe_in_flight(std::string_view device_id) const {
    return probes_in_flight_.read(
        [&](const auto& in_flight) { return in_flight.contains(device_id); });
}

void HubShared::clear_probes_in_flight() {
    probes_in_flight_.with([](auto& in_flight) { in_flight.clear(); });
}

// One nonce is kept per prober; a newer probe replaces it.
void HubShared::record_authenticated_probe(std::string prober_id, const ProbeNonce& nonce) {
    probe_nonces_.with([&](auto& nonces) { nonces.insert_or_assign(std::move(prober_id), nonce); });
}

std::optional<ProbeNonce> HubShared::authenticated_probe(std::string_view device_id) const {
    return probe_nonces_.read([&](const auto& nonces) -> std::optional<ProbeNonce> {
        const auto it = nonces.find(device_id);
        if (it == nonces.end()) {
            return std::nullopt;
        }
        return it->second;
    });
}

// Reads and removes the nonce in one access, so a recorded nonce is taken once.
// authenticated_probe, by contrast, leaves it in place.
std::optional<ProbeNonce> HubShared::take_authenticated_probe(std::string_view device_id) {
    return probe_nonces_.with([&](auto& nonces) -> std::optional<ProbeNonce> {
        const auto it = nonces.find(device_id);
        if (it == nonces.end()) {
            return std::nullopt;
        }
        const ProbeNonce nonce = it->second;
        nonces.erase(it);
        return nonce;
    });
}

bool HubShared::handshake_probe_held(std::string_view device_id) const {
    return handshake_probe_holds_.read([&](const auto& holds) {
        const auto it = holds.find(device_id);
        return it != holds.end() && it->second > 0;
    });
}

// Holds are counted: the first use creates the entry at zero and raises it to 1. After two holds,
// one release leaves the count at 1 and the probe is still held.
void HubShared::hold_handshake_probe(const std::string& device_id) {
    handshake_probe_holds_.with([&](auto& holds) { ++holds[device_id]; });
}

void HubShared::release_handshake_probe(const std::string& device_id) {
    handshake_probe_holds_.with([&](auto& holds) {
        const auto it = holds.find(device_id);
        // The entry must be found before it is decremented, as reset_after_stop may have cleared
        // the table while a holder still had its release to make.
        if (it != holds.end() && --it->second == 0) {
            holds.erase(it);
        }
    });
}

// ---- identity --------------------------------------------------------------------------

void HubShared::set_local_identity(const crypto::IdentityKey& key) {
    // The slot gets a key of its own, rebuilt from the seed, so the caller keeps the one it passed
    // in.
    auto copy = crypto::identity_key_from_seed(key.seed());
    local_identity_.with([&](std::optional<crypto::IdentityKey>& slot) { slot = std::move(copy); });
}

std::optional<crypto::IdentityKey> HubShared::local_identity() const {
    return local_identity_.read(
        [](const std::optional<crypto::IdentityKey>& slot) -> std::optional<crypto::IdentityKey> {
            if (!slot) {
                return std::nullopt;
            }
            // The caller likewise receives a separately built key and not a reference into the
            // guarded slot.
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
    std::map<std::string, std::string, std::less<>> map;
    for (const auto& peer : peers) {
        if (peer.host.empty()) {
            continue;
        }
        // Keys are stored in canonical form because peer_id_for_host converts its argument the
        // same way before looking it up. If two peers share a host, the later one in the list
        // wins.
        if (const auto key = canonical_ip_text(peer.host)) {
            map.insert_or_assign(*key, peer.id);
        }
    }
    peer_host_map_.set(std::move(map));
}

void HubShared::set_peer_endpoints(std::span<const discovery::DiscoveredPeer> peers) {
    std::map<std::string, std::uint16_t, std::less<>> ports;
    for (const auto& peer : peers) {
        // Ports are kept by peer id, not by host, and a peer without a usable numeric host or port
        // gets no entry.
        if (peer.host.empty() || peer.port == 0 || !canonical_ip_text(peer.host)) {
            continue;
        }
        ports.insert_or_assign(peer.id, peer.port);
    }
    peer_ports_.set(std::move(ports));
}

// An empty result means either that the address did not parse or that no peer is known for it.
std::string HubShared::peer_id_for_host(std::string_view address) const {
    const auto key = canonical_ip_text(address);
    if (!key) {
        return {};
    }
    return peer_host_map_.read([&](const auto& map) -> std::string {
        const auto it = map.find(*key);
        return it == map.end() ? std::string() : it->second;
    });
}

std::vector<ProbeCandidate> HubShared::probe_candidates(std::string_view remote_address) const {
    std::vector<ProbeCandidate> out;
    auto add = [&](const std::string& id) {
        // Empty and repeated ids are dropped, so each candidate names a different peer.
        if (id.empty() || std::any_of(out.begin(), out.end(),
                                      [&](const ProbeCandidate& c) { return c.peer_id == id; })) {
            return;
        }
        const std::uint16_t port = peer_ports_.read([&](const auto& ports) -> std::uint16_t {
            const auto it = ports.find(id);
            // A peer without a stored port is tried on the default transfer port.
            return it != ports.end() && it->second != 0 ? it->second : kDefaultTransferPort;
        });
        out.push_back({id, std::string(remote_address), port});
    };
    const auto known = peer_host_map_.read([&](const auto& map) -> std::optional<std::string> {
        const auto it = map.find(remote_address);
        if (it == map.end()) {
            return std::nullopt;
        }
        return it->second;
    });
    if (known) {
        add(*known);
    }
    // Trusted ids are tried only when the map gave no candidate. Each is paired with the same
    // remote address but with its own port, as any of them might be the device behind it.
    if (out.empty()) {
        for (const auto& id : trusted_ids(kMaxProbeCandidates)) {
            add(id);
        }
    }
    return out;
}

std::vector<DialCandidate> HubShared::dial_candidates(std::string_view peer_id,
                                                      std::string_view fallback_host,
                                                      std::uint16_t fallback_port) const {
    const auto cached = peer_cache_->read(
        [&](const peer_cache::PeerCache& cache) { return cache.addresses_for(peer_id); });
    const bool cross = cross_network.load(std::memory_order_relaxed);
    std::vector<DialCandidate> out;
    // Host and port are compared together, so one host with two ports counts as two candidates.
    auto contains = [&](std::string_view host, std::uint16_t port) {
        return std::any_of(out.begin(), out.end(), [&](const DialCandidate& c) {
            return c.host == host && c.port == port;
        });
    };
    for (const auto& addr : cached) {
        // Unless cross_network is on, cached addresses outside the private ranges are skipped.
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
    // Cached addresses keep their order and the fallback comes last, so the cut falls on the end
    // of the list.
    if (out.size() > kMaxDialCandidates) {
        out.resize(kMaxDialCandidates);
    }
    return out;
}

void HubShared::record_dial_success(std::string_view peer_id, std::string_view address) {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        return;
    }
    const auto port = discovery::parse_port_text(address.substr(colon + 1));
    if (!port) {
        return;
    }
    const std::string_view host = address.substr(0, colon);
    const auto kind =
        discovery::is_lan_host(host) ? peer_cache::AddrKind::lan : peer_cache::AddrKind::srflx;
    peer_cache_->with(
        [&](peer_cache::PeerCache& cache) { cache.record_success(peer_id, host, *port, kind); });
}

// ---- pairing -------------------------------------------------------------------------------

std::uint64_t HubShared::open_pairing() {
    // The slot packs two things: the lowest bit says that the pairing has ended, the bits above it
    // hold the generation. Opening moves to the next generation with the bit clear, so slot 4
    // (generation 2, open) and slot 5 (generation 2, ended) both become 6, generation 3.
    std::uint64_t slot = pairing_slot_.load();
    while (!pairing_slot_.compare_exchange_weak(slot, ((slot >> 1) + 1) << 1)) {
    }
    // A successful exchange leaves slot at the value it replaced, so the new generation has to be
    // worked out once more.
    return (slot >> 1) + 1;
}

// Gives the latest generation whether or not it has ended; pairing_ended tells the two apart.
std::uint64_t HubShared::current_pairing() const {
    return pairing_slot_.load() >> 1;
}

// Takes effect only while this generation is current and open: cancelling 3 turns 6 into 7, but if
// the slot has moved on to 8 the exchange fails and the newer pairing goes on.
void HubShared::cancel_pairing(std::uint64_t generation) {
    std::uint64_t open = generation << 1;
    pairing_slot_.compare_exchange_strong(open, open | 1);
}

void HubShared::cancel_current_pairing() {
    pairing_slot_.fetch_or(1);
}

// True for a cancelled pairing and for one replaced by a newer one: for generation 3, both 7 and 8
// differ from 6.
bool HubShared::pairing_ended(std::uint64_t generation) const {
    return pairing_slot_.load() != generation << 1;
}

// Passing no sas clears the session. Otherwise the time taken here starts the kPairingWait window
// that the later checks measure.
void HubShared::set_pairing_session(std::optional<std::string> sas, std::string peer_id) {
    std::optional<PairingSession> session;
    if (sas) {
        session = PairingSession{std::move(*sas), std::move(peer_id), clock_->now_steady()};
    }
    active_pairing_session_.set(std::move(session));
}

// Callers run this inside their access to active_pairing_session_, so the session cannot change
// during the check. The order sets the answer: an expired session reads as NoSession, and a wrong
// sender is reported before the sas is looked at.
std::optional<PairingAckCheck> HubShared::pairing_check_locked(
    const std::optional<PairingSession>& session, std::string_view from_id,
    std::string_view sas) const {
    if (!session || clock_->now_steady() - session->opened_at > kPairingWait) {
        return PairingAckCheck::NoSession;
    }
    // A session opened without a peer id accepts any sender that has the right sas.
    if (!session->peer_id.empty() && from_id != session->peer_id) {
        return PairingAckCheck::WrongPeer;
    }
    // An empty sas is refused on its own, so it cannot match a session whose sas is empty too.
    if (sas.empty() || sas != session->sas) {
        return PairingAckCheck::SasMismatch;
    }
    return PairingAckCheck::Accepted;
}

// Compares the sas within the time window but not the sender, unlike check_pairing_ack.
bool HubShared::pairing_session_matches(std::string_view sas) const {
    if (sas.empty()) {
        return false;
    }
    return active_pairing_session_.read([&](const std::optional<PairingSession>& session) {
        return session && clock_->now_steady() - session->opened_at <= kPairingWait &&
               session->sas == sas;
    });
}

// Only looks: the session stays open, so the same ack can still be accepted afterwards.
PairingAckCheck HubShared::check_pairing_ack(std::string_view from_id, std::string_view sas) const {
    return active_pairing_session_
        .read([&](const std::optional<PairingSession>& session) {
            return pairing_check_locked(session, from_id, sas);
        })
        .value_or(PairingAckCheck::NoSession);
}

PairingAckCheck HubShared::accept_pairing_ack(std::string_view from_id, std::string_view sas) {
    const auto check = active_pairing_session_
                           .with([&](std::optional<PairingSession>& session) {
                               auto result = pairing_check_locked(session, from_id, sas);
                               // Check and reset share one access, so a repeated ack finds
                               // NoSession. A refused ack leaves the session open for another try
                               // until it expires.
                               if (result == PairingAckCheck::Accepted) {
                                   session.reset();
                               }
                               return result;
                           })
                           .value_or(PairingAckCheck::NoSession);
    if (check == PairingAckCheck::Accepted) {
        set_pairing_ack(std::string(from_id));
    }
    return check;
}

// The sender leaves the slot before it is used, so a parked decision is answered once; with
// nothing parked the call does nothing.
void HubShared::resolve_pairing_decision(bool accept) {
    auto sender = pairing_decision_.with(
        [](std::optional<OneShotSender<bool>>& slot) { return std::exchange(slot, std::nullopt); });
    if (sender) {
        sender->send(accept);
    }
}

bool HubShared::park_pairing_decision(OneShotSender<bool> sender) {
    return pairing_decision_.with([&](std::optional<OneShotSender<bool>>& slot) {
        // A sender that is still valid keeps its place and the new one is turned down; one that is
        // no longer valid is replaced.
        if (slot && slot->valid()) {
            return false;
        }
        slot = std::move(sender);
        return true;
    });
}

bool HubShared::pairing_decision_parked() const {
    return pairing_decision_.read(
        [](const std::optional<OneShotSender<bool>>& slot) { return slot && slot->valid(); });
}

void HubShared::clear_pairing_decision() {
    // The sender is destroyed when this function returns, after the slot has been emptied and
    // without a decision being sent.
    auto dropped = pairing_decision_.with(
        [](std::optional<OneShotSender<bool>>& slot) { return std::exchange(slot, std::nullopt); });
}

// The slot holds one ack, so a new one overwrites an ack that has not been taken.
void HubShared::set_pairing_ack(std::string from_id) {
    pairing_ack_slot_.set(std::move(from_id));
}

std::optional<std::string> HubShared::take_pairing_ack() {
    return pairing_ack_slot_.with(
        [](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
}

bool HubShared::has_pairing_ack() const {
    return pairing_ack_slot_.read(
        [](const std::optional<std::string>& slot) { return slot.has_value(); });
}

// Rejects have their own slot, so taking an ack does not consume a reject, nor the other way
// round.
void HubShared::set_pairing_reject(std::string from_id) {
    pairing_reject_slot_.set(std::move(from_id));
}

std::optional<std::string> HubShared::take_pairing_reject() {
    return pairing_reject_slot_.with(
        [](std::optional<std::string>& slot) { return std::exchange(slot, std::nullopt); });
}

// Passing no offer clears whatever is waiting, and a new offer replaces an older one.
void HubShared::set_inbound_pairing_offer(std::optional<InboundPairingOffer> offer) {
    pairing_offer_slot_.set(std::move(offer));
}

// Empties the slot while reading it, so a stored offer is handed out once.
std::optional<InboundPairingOffer> HubShared::take_inbound_pairing_offer() {
    return pairing_offer_slot_.with(
        [](std::optional<InboundPairingOffer>& slot) { return std::exchange(slot, std::nullopt); });
}

}  // namespace crvn::transfer_hub
