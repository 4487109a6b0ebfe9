// The trust rule, trust-id reconciliation with the device list it builds,
// and the trust maintenance operations.
#include <arpa/inet.h>
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/engine/engine.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

// Empty and 0000 both count as no fingerprint. Matching on them would tie together devices that
// have nothing in common.
bool set_suffix(std::string_view fp) {
    return !fp.empty() && fp != "0000";
}
// Stricter than set_suffix, as it decides whether two list entries become one: abc is set but too
// short to merge on.
bool mergeable_suffix(std::string_view fp) {
    return fp.size() >= 4 && fp != "0000";
}

// Only the exact value 1 turns it on.
bool loopback_allowed() {
    const char* value = std::getenv("CRVN_ALLOW_LOOPBACK");
    return value != nullptr && std::string_view(value) == "1";
}

bool parse_ip(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise. The buffer has room for
    // the longer IPv6 form and its content is not used.
    const std::string s(text);
    unsigned char buf[16];
    return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// A trust row may follow a live peer to a new id only when the evidence is
// more than a matching fingerprint: the row is not bound to an identity key
// (moving would discard it), its id is not the one its fingerprint names (a
// manual or pre-identity id), and the live id is the one the fingerprint
// names. A peer that copies a trusted fingerprint under its own id fails
// the last test.
bool may_follow(const trust_store::TrustRecord& row, const DiscoveredPeer& live) {
    if (!row.identity_pubkey.empty())
        return false;
    const auto fp_of = [](std::string_view id) {
        return crypto::short_fingerprint(crypto::as_bytes(id));
    };
    return fp_of(row.id) != row.fingerprint_suffix && fp_of(live.id) == live.fingerprint_suffix;
}

}  // namespace

// Tells ids that are an address and port from real device ids; the merge step prefers the latter.
// Splitting at the last colon leaves the colons of an IPv6 address in the host part.
bool looks_like_ip_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size())
        return false;
    auto port = text.substr(colon + 1);
    // One leading plus is accepted, so +80 reads as 80; a plus alone is left empty and refused
    // below.
    if (port.front() == '+')
        port.remove_prefix(1);
    // Five digits at most also keeps std::stoul from overflowing. What remains too large, such as
    // 70000, fails the range test.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    if (std::stoul(std::string(port)) > 65535)
        return false;
    return parse_ip(text.substr(0, colon));
}

// Trusted first, then the lower-cased name, then the id. reconcile_trust_ids sorts by the same
// rule with precomputed keys, so a change here has to be made there too.
bool device_list_order(const DeviceRecord& a, const DeviceRecord& b) {
    if (a.trusted != b.trusted)
        return a.trusted;
    const std::string la = lower_unicode(a.name);
    const std::string lb = lower_unicode(b.name);
    if (la != lb)
        return la < lb;
    return a.id < b.id;
}

// An unrevoked row with the id is enough; failing that, one with the same fingerprint. A revoked
// row grants nothing, but another unrevoked row with its fingerprint still does.
bool Engine::is_trusted_peer(std::string_view id, std::string_view fingerprint) const {
    const auto& rows = trust_.records();
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const auto& r) { return !r.revoked_at && r.id == id; })) {
        return true;
    }
    // Without the suffix test, a peer with no fingerprint would match a row that has none either.
    return set_suffix(fingerprint) && std::any_of(rows.begin(), rows.end(), [&](const auto& r) {
               return !r.revoked_at && r.fingerprint_suffix == fingerprint;
           });
}

// Used by queue_send to refuse a send. The flag shown in device records comes from
// remote_trusts_us, which asks the hub state through a different call.
transfer_hub::TrustVerdict Engine::verdict(std::string_view id) const {
    return hub_state_->cached_probe_verdict(id);
}

// Any verdict other than Trusted, including an unknown one, reads as false.
bool Engine::remote_trusts_us(std::string_view id) const {
    return hub_state_->shown_probe_verdict(id) == transfer_hub::TrustVerdict::Trusted;
}

DeviceRecord Engine::record_from_peer(const DiscoveredPeer& peer) const {
    DeviceRecord r;
    r.id = peer.id;
    r.name = peer.name;
    r.fingerprint_suffix = peer.fingerprint_suffix;
    r.os = peer.os;
    r.via = discovery_.via_of(peer.id).value_or("");
    r.trusted = is_trusted_peer(peer.id, peer.fingerprint_suffix);
    r.remote_trusted = remote_trusts_us(peer.id);
    return r;
}

// Sets trusted without looking at revoked_at, so it is meant for a row the caller found unrevoked.
// The os and via stay empty, as nothing is taken from discovery.
DeviceRecord Engine::record_from_trust(const trust_store::TrustRecord& row) const {
    DeviceRecord r;
    r.id = row.id;
    r.name = row.name;
    r.fingerprint_suffix = row.fingerprint_suffix;
    r.trusted = true;
    r.remote_trusted = remote_trusts_us(row.id);
    return r;
}

// Brings the trust rows in line with the live peers, then rebuilds devices_ from them. The order
// matters: ids and names are settled first, so the trust flags of the new list see the moved rows.
// devices_ is replaced as a whole, so references into it do not survive a call.
void Engine::reconcile_trust_ids() {
    // A copy, so steps 1 and 2 walk one fixed list of peers.
    const auto peers = discovery_.peers;
    // 1. Ids follow live peers.
    for (const auto& e : peers) {
        if (!set_suffix(e.fingerprint_suffix))
            continue;
        const auto& rows = trust_.records();
        const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
            return r.fingerprint_suffix == e.fingerprint_suffix;
        });
        // Only the first row with this fingerprint is considered. If it already has the live id,
        // there is nothing to move.
        if (row == rows.end() || row->id == e.id || !may_follow(*row, e))
            continue;
        // Copied because row points into the store that migrate_id is about to change.
        const std::string stored = row->id;
        log::info(kLogTarget, "reconcile trust id to live protocol id",
                  {{"stored_id", stored}, {"live_id", e.id}, {"fp", e.fingerprint_suffix}});
        trust_.migrate_id(stored, e.id, e.name, e.fingerprint_suffix);
    }
    // 2. Names of trusted peers, and the second id move.
    for (const auto& t : peers) {
        const auto& rows = trust_.records();
        const bool active = std::any_of(
            rows.begin(), rows.end(), [&](const auto& r) { return r.id == t.id && !r.revoked_at; });
        if (active) {
            const auto row =
                std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == t.id; });
            const std::string name = prefer_name(row->name, t.name);
            // A refresh the store could not write is tried again only when
            // the name changes again, not on every poll.
            const std::string key = t.id + '\n' + name;
            // The key joins id and name with a newline, so the same failed name is skipped while a
            // new name for that peer is tried.
            if (name != row->name && !unsaved_names_.contains(key)) {
                // The row's own suffix, so the store's upsert cannot pick up
                // another device's row through the live suffix.
                const std::string fp = row->fingerprint_suffix;
                if (trust_.upsert(t.id, name, fp)) {
                    // Drops what was remembered for this peer. The newline in the prefix keeps id
                    // ab from also clearing the entries of id abc.
                    std::erase_if(unsaved_names_,
                                  [&](const auto& k) { return k.starts_with(t.id + '\n'); });
                } else {
                    // Cleared on failure too, so at most the latest failed name is kept per peer.
                    std::erase_if(unsaved_names_,
                                  [&](const auto& k) { return k.starts_with(t.id + '\n'); });
                    // Bounds the memory. Once it is full, a failed name is not remembered and is
                    // tried again on the next call.
                    if (unsaved_names_.size() < 256)
                        unsaved_names_.insert(key);
                }
            }
        } else if (set_suffix(t.fingerprint_suffix)) {
            const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) {
                return r.fingerprint_suffix == t.fingerprint_suffix;
            });
            // The same conditions as in step 1, here for a peer that has no unrevoked row under
            // its own id.
            if (row != rows.end() && row->id != t.id && may_follow(*row, t)) {
                const std::string old = row->id;
                log::info(kLogTarget, "trust id migrate by fingerprint",
                          {{"old", old}, {"new_id", t.id}, {"fp", t.fingerprint_suffix}});
                trust_.migrate_id(old, t.id, t.name, t.fingerprint_suffix);
            }
        }
    }
    // 3. Build.
    const bool allow_loopback = loopback_allowed();
    std::vector<DeviceRecord> built;
    built.reserve(peers.size());
    for (const auto& e : discovery_.peers) {
        if (discovery_.is_self(e))
            continue;
        // Loopback entries stay in the peer list and are only left out of the devices shown.
        if (!allow_loopback && (e.host == "::1" || e.host == "127.0.0.1"))
            continue;
        built.push_back(record_from_peer(e));
    }
    // 4. Merge.
    std::vector<DeviceRecord> merged;
    merged.reserve(built.size());
    // Joins entries that share a fingerprint, such as one added by address and one found by
    // discovery. An address-style id without trust plus a real id with trust give one trusted
    // record under the real id.
    for (auto& r : built) {
        // Entries without a usable fingerprint each stay on their own.
        if (!mergeable_suffix(r.fingerprint_suffix) || merged.empty()) {
            merged.push_back(std::move(r));
            continue;
        }
        auto k = std::find_if(merged.begin(), merged.end(), [&](const auto& m) {
            return m.fingerprint_suffix == r.fingerprint_suffix;
        });
        if (k == merged.end()) {
            merged.push_back(std::move(r));
            continue;
        }
        std::string name = prefer_name(k->name, r.name);
        // A real id replaces an address-style one, and with it come the other fields of the newer
        // record. In the other cases the first entry stays and is only filled in.
        if (looks_like_ip_port(k->id) && !looks_like_ip_port(r.id)) {
            // Read before k is overwritten in the next statement; trust on either side is kept.
            const bool trusted = r.trusted || k->trusted;
            *k = std::move(r);
            k->name = std::move(name);
            k->trusted = trusted;
        } else {
            k->name = std::move(name);
            k->trusted = k->trusted || r.trusted;
            if (k->os.empty() && !r.os.empty())
                k->os = r.os;
        }
    }
    // 5, 6. Sort (lower-casing once per record) and replace.
    std::vector<std::pair<std::string, DeviceRecord>> keyed;
    keyed.reserve(merged.size());
    for (auto& r : merged) {
        // Made before the record is moved into the pair on the next line.
        std::string key = lower_unicode(r.name);
        keyed.emplace_back(std::move(key), std::move(r));
    }
    // Stable through the index rather than std::stable_sort, whose temporary
    // buffer libstdc++ 12 takes from an interface clang 19 rejects as
    // deprecated (the fuzz build).
    std::vector<std::size_t> order(keyed.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts positions, not records; the comparison is that of device_list_order, with the position
    // as the last tie-break.
    std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) {
        const auto& a = keyed[i];
        const auto& b = keyed[j];
        if (a.second.trusted != b.second.trusted)
            return a.second.trusted;
        if (a.first != b.first)
            return a.first < b.first;
        if (a.second.id != b.second.id)
            return a.second.id < b.second.id;
        return i < j;
    });
    devices_.clear();
    // Each position occurs once in order, so each record is moved out exactly once.
    for (const std::size_t i : order)
        devices_.push_back(std::move(keyed[i].second));
    // 7. Identity backfill.
    for (const auto& [peer, key] : hub_state_->drain_observed_ids()) {
        if (auto bound = trust_.bind_identity_key(peer, key); !bound) {
            log::warn(kLogTarget, "identity binding backfill failed",
                      {{"error", bound.error().to_string()}, {"peer", peer}});
        }
    }
    // 8.
    sync_hub_state();
}

// Refreshes discovery, takes in hub events and rebuilds the list, then asks trusted peers whether
// they still trust this device. The probes are only enqueued, so an answer may show up in a later
// call. Returns a copy of the list.
std::vector<DeviceRecord> Engine::list_devices() {
    tick_discovery();
    pump_hub_events();
    reconcile_trust_ids();
    if (hub_) {
        for (const auto& p : discovery_.peers) {
            if (discovery_.is_self(p) || !is_trusted_peer(p.id, p.fingerprint_suffix))
                continue;
            if (auto sent = hub_->request_trust_probe(p.host, p.port, p.id); !sent) {
                log::warn(kLogTarget, "remote trust probe enqueue failed",
                          {{"peer_id", p.id}, {"error", sent.error()}});
            }
        }
        // Read again after the probes were requested, since the list was built before them.
        for (auto& d : devices_) {
            d.remote_trusted = remote_trusts_us(d.id);
        }
    }
    probe_address_hints();
    return devices_;
}

// Removes the device from the address cache, the trust store and the QR keys. The cache part is
// best effort: an exception there is swallowed so that it cannot keep the trust row from being
// forgotten.
Result<bool> Engine::forget_device(std::string_view id) {
    try {
        hub_state_->peer_cache()->with([&](peer_cache::PeerCache& cache) {
            const auto before = cache.entries().size();
            cache.remove_peer(id);
            // Saved only when an entry was really removed.
            if (cache.entries().size() != before)
                cache.save();
        });
    } catch (...) {
    }
    const bool removed = trust_.forget(id);
    if (trust_.unsaved()) {
        // A forget lost at the next start re-trusts the device: it is
        // reported, and the rows stay as the file says.
        sync_hub_state();
        return fail("E_TRUST_STORE");
    }
    qr_keys_.erase(std::string(id));
    if (auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const auto& d) { return d.id == id; });
        it != devices_.end()) {
        // resolve_send_target goes by this flag, so it is cleared at once and not left to the next
        // rebuild of the list.
        it->trusted = false;
    }
    sync_hub_state();
    return removed;
}

// Unlike forget_device, this leaves the address cache and the QR keys alone. The result tells
// whether the store changed anything; a change that could not be saved is an error.
Result<bool> Engine::revoke_device(std::string_view id) {
    const bool changed = trust_.revoke(id);
    if (trust_.unsaved()) {
        sync_hub_state();
        return fail("E_TRUST_STORE");
    }
    if (auto it = std::find_if(devices_.begin(), devices_.end(),
                               [&](const auto& d) { return d.id == id; });
        it != devices_.end()) {
        // Cleared here for the same reason as in forget_device: a send may come before the list is
        // rebuilt.
        it->trusted = false;
    }
    sync_hub_state();
    return changed;
}

// The device list is not touched, so its trusted flag returns with the next reconcile_trust_ids.
// The hub is synced before the result is known to be saved, so that happens on failure as well.
Result<bool> Engine::unrevoke_device(std::string_view id) {
    const bool changed = trust_.unrevoke(id);
    sync_hub_state();
    if (trust_.unsaved())
        return fail("E_TRUST_STORE");
    return changed;
}

// Live peers are asked before the device list, so the name is the one the peer announces and not
// the merged one.
std::optional<std::pair<std::string, std::string>> Engine::peer_name_and_fingerprint(
    std::string_view id) const {
    for (const auto& p : discovery_.peers) {
        if (p.id == id)
            return std::pair{p.name, p.fingerprint_suffix};
    }
    for (const auto& d : devices_) {
        if (d.id == id)
            return std::pair{d.name, d.fingerprint_suffix};
    }
    return std::nullopt;
}

// Finds the peer behind a connection address, not behind an id. The first peer with that host
// wins.
std::optional<Engine::PeerLabel> Engine::resolve_peer(std::string_view text) const {
    if (text.empty())
        return std::nullopt;
    // An IPv4 address seen through an IPv6 socket carries this seven-character prefix. It is
    // removed on both sides, so the mapped and the plain form of one address compare equal.
    const auto strip = [](std::string_view s) {
        while (s.starts_with("::ffff:"))
            s.remove_prefix(7);
        return s;
    };
    const auto key = strip(text);
    for (const auto& p : discovery_.peers) {
        if (p.host == text || p.host == key || strip(p.host) == key) {
            return PeerLabel{p.id, p.name, p.fingerprint_suffix};
        }
    }
    // An address that matches no peer stays unnamed: naming it after "the one
    // trusted device" would show a stranger's connection under a trusted name.
    return std::nullopt;
}

}  // namespace crvn::engine
