/*
 * Keeps the list of peers this device has come across, together with maps that record when an id
 * was last noted, how it was found and which newer id replaced it. Sightings arrive through the
 * note methods or as a manually entered address, and upsert_peer folds them into the list by id
 * first and by fingerprint suffix second. Pairing offers, answers and refusals are prepared here
 * and go out over TCP or as text for a caller to carry. Time advances only through tick(), which
 * must be called for an old inbound pairing request to lapse.
 */
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/random.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_tcp.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/engine/discovery_link.h>

#include <algorithm>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

constexpr std::string_view kTarget = "crvn_engine::discovery";

// Suffixes shorter than four characters and "0000" count as unknown. Without this, unrelated peers
// lacking a real fingerprint would match each other and be merged.
bool known_suffix(std::string_view fp) {
    return fp.size() >= 4 && fp != "0000";
}

bool is_ip(std::string_view text) {
    return discovery::is_lan_host(text) || discovery::is_private_address(text) ||
           text == "0.0.0.0" || text == "::";
}

bool is_ip_port(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    auto port = text.substr(colon + 1);
    if (!port.empty() && port.front() == '+')
        port.remove_prefix(1);
    // At most five digits also keeps std::stoul below from overflowing: the largest input is
    // 99999, which the range check then refuses.
    if (port.empty() || port.size() > 5)
        return false;
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    return std::stoul(std::string(port)) <= 65535 && is_ip(text.substr(0, colon));
}

int name_score(std::string_view name) {
    int score = 0;
    const bool ascii = std::all_of(name.begin(), name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        const auto u = static_cast<std::size_t>(std::count(name.begin(), name.end(), '_'));
        const bool no_space = name.find(' ') == std::string_view::npos;
        // Catches machine-made names: three or more underscores with one in front, or no spaces
        // and at least a quarter underscores. "a_b_c" has 2 in 5 characters, and 4 * 2 >= 5, so it
        // loses 20.
        if (u >= 2 && ((u >= 3 && name.starts_with('_')) || (no_space && 4 * u >= name.size()))) {
            score -= 20;
        }
    }
    if (is_ip(name) || is_ip_port(name))
        score -= 15;
    if (name.find(".local") != std::string_view::npos)
        score -= 2;
    if (!trim_unicode(name).empty())
        score += 2;
    if (!ascii)
        score += 5;
    score -= static_cast<int>(name.size() / 8);
    return score;
}

}  // namespace

std::string prefer_name(std::string_view stored, std::string_view fresh) {
    if (fresh.empty())
        return std::string(stored);
    if (stored.empty())
        return std::string(fresh);
    // The new name must score strictly higher. On a tie the stored one stays, so two equally good
    // names do not keep swapping.
    return std::string(name_score(fresh) > name_score(stored) ? fresh : stored);
}

// The device gets a new random id on each construction. The clock is kept as a pointer, so it must
// outlive this object.
Discovery::Discovery(std::string name, const platform::Clock& clock)
    : display_name(std::move(name)), local_id(crypto::random_uuid_v4()), clock_(&clock) {}

std::expected<void, std::string> Discovery::start() {
    // A restart clears pairing state and counters, but the peers, their tags and their id aliases
    // are kept.
    inbound_pairing.reset();
    paired_ack_from.reset();
    rejected_by.reset();
    last_rejected.reset();
    pending_offer.reset();
    pending_offer_created.reset();
    pending_offer_sent.reset();
    mdns_found = mdns_resolved = mdns_removed = 0;
    beacon_rx = beacon_tx = pairing_offer_tx = pairing_offer_rx = pairing_ack_rx = 0;
    // bound_port has to be set before this call to count; otherwise the default transfer port is
    // the one announced in pairing offers.
    tcp_port = bound_port.value_or(transfer_hub::kDefaultTransferPort);
    running = true;
    // No datagram or DNS-SD carrier runs in this build.
    limited = true;
    return {};
}

void Discovery::stop() {
    running = false;
}

void Discovery::tick() {
    if (inbound_pairing &&
        clock_->now_steady() - inbound_pairing->received_at > kInboundPairingTtl) {
        inbound_pairing.reset();
    }
}

bool Discovery::is_self(const DiscoveredPeer& peer) const {
    // The id is compared first, then the fingerprint suffix derived from it, so this device is
    // also recognised when its own announcement comes back under another id.
    if (!peer.id.empty() && peer.id == local_id)
        return true;
    return known_suffix(peer.fingerprint_suffix) &&
           peer.fingerprint_suffix == crypto::short_fingerprint(crypto::as_bytes(local_id));
}

std::optional<std::string> Discovery::via_of(std::string_view id) const {
    const auto it = via.find(id);
    if (it == via.end())
        return std::nullopt;
    return it->second;
}

void Discovery::set_via(std::string_view id, std::string_view tag) {
    // The first tag wins: a peer added as "manual" keeps that tag when it is later seen through
    // "mdns".
    if (id.empty() || tag.empty() || via.contains(id))
        return;
    via.emplace(std::string(id), std::string(tag));
}

DiscoveredPeer Discovery::add_manual_peer(std::string_view host, std::uint16_t port) {
    const auto now = clock_->now_steady();
    for (const auto& p : peers) {
        if (p.host == host && p.port == port) {
            last_seen[p.id] = now;
            return p;
        }
    }
    const std::string id = std::string(host) + ":" + std::to_string(port);
    // The id can already exist while its entry now holds another host or port. That entry is
    // returned as it is, since a second one with the same id would break lookups by id.
    for (const auto& p : peers) {
        if (p.id == id) {
            last_seen[p.id] = now;
            return p;
        }
    }
    // Only the address is known so far, so "host:port" serves as id and name, and the suffix is
    // computed from that text rather than from a key of the device. The caller receives a copy;
    // changing it does not change the list.
    DiscoveredPeer peer{id, id,  std::string(host), crypto::short_fingerprint(crypto::as_bytes(id)),
                        "", port};
    last_seen[id] = now;
    peers.push_back(peer);
    set_via(id, "manual");
    return peer;
}

// Adds a sighting or merges it into an existing entry. The order matters: this device and
// unidentifiable peers are dropped first, then an old id is translated, then the id is matched,
// then the suffix, and only what is left becomes a new entry.
void Discovery::upsert_peer(DiscoveredPeer peer) {
    peer.os = lower_unicode(trim_unicode(peer.os));
    if (is_self(peer))
        return;
    if (peer.id.empty() || !known_suffix(peer.fingerprint_suffix)) {
        log::debug(kTarget, "upsert_peer rejected: invalid identity",
                   {{"id", peer.id}, {"name", peer.name}});
        return;
    }
    // After a merge of A into B, a late sighting under A is stored as B. Without the alias the
    // suffix match below would switch the entry back to A. The alias is used only while its target
    // is still listed.
    if (const auto alias = id_aliases.find(peer.id); alias != id_aliases.end()) {
        const auto target = alias->second;
        if (std::any_of(peers.begin(), peers.end(),
                        [&](const auto& p) { return p.id == target; })) {
            peer.id = target;
        }
    }
    last_seen[peer.id] = clock_->now_steady();
    for (auto& p : peers) {
        if (p.id == peer.id) {
            // The sighting replaces the whole entry, so an empty os would erase one already known;
            // the old value is carried over first.
            if (peer.os.empty())
                peer.os = p.os;
            p = std::move(peer);
            return;
        }
    }
    for (auto& p : peers) {
        if (known_suffix(p.fingerprint_suffix) && p.fingerprint_suffix == peer.fingerprint_suffix) {
            log::info(kTarget, "upsert_peer merge fingerprint (adopt fresh id)",
                      {{"old_id", p.id},
                       {"new_id", peer.id},
                       {"fp", peer.fingerprint_suffix},
                       {"name", peer.name}});
            if (peer.os.empty())
                peer.os = p.os;
            // The old id is still needed as a key for the maps, so they are updated before the
            // entry is overwritten.
            last_seen.erase(p.id);
            last_seen[peer.id] = clock_->now_steady();
            if (auto v = via_of(p.id); v && !via.contains(peer.id))
                via[peer.id] = *v;
            id_aliases[p.id] = peer.id;
            p = std::move(peer);
            return;
        }
    }
    log::info(kTarget, "upsert_peer new",
              {{"id", peer.id}, {"host", peer.host}, {"name", peer.name}, {"os", peer.os}});
    peers.push_back(std::move(peer));
}

void Discovery::note_discovered_peer(DiscoveredPeer peer) {
    if (peer.id.empty() || peer.id == local_id || !discovery::is_lan_host(peer.host) ||
        peer.port == 0) {
        return;
    }
    // The id is copied first because the peer is moved away in the next call.
    const std::string id = peer.id;
    upsert_peer(std::move(peer));
    set_via(id, "mdns");
}

// Unlike note_discovered_peer this does not ask for a LAN host or a port, but it does demand a
// usable fingerprint suffix.
void Discovery::note_pairing_peer(DiscoveredPeer peer) {
    if (peer.id.empty() || peer.id == local_id || !known_suffix(peer.fingerprint_suffix))
        return;
    const std::string id = peer.id;
    upsert_peer(std::move(peer));
    set_via(id, "pairing");
}

void Discovery::rekey_peer(std::string_view old_id, std::string_view new_id, std::string_view name,
                           std::string_view fingerprint) {
    // Two outcomes follow: if the new id is not listed, the old entry is renamed in place; if both
    // are listed, the old one is folded into the new one and removed.
    if (old_id == new_id || peers.empty())
        return;
    const auto has_new =
        std::any_of(peers.begin(), peers.end(), [&](const auto& p) { return p.id == new_id; });
    if (!has_new) {
        auto it =
            std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == old_id; });
        if (it == peers.end())
            return;
        // old_id is read again below, so the views passed in must not point into the entry being
        // renamed.
        it->id = std::string(new_id);
        if (const auto n = trim_unicode(name); !n.empty())
            it->name = std::string(n);
        if (fingerprint.size() > 3)
            it->fingerprint_suffix = std::string(fingerprint);
        // The time moves over unchanged: a rename is not a sighting and must not make the peer
        // look fresher.
        if (const auto seen = last_seen.find(old_id); seen != last_seen.end()) {
            const auto at = seen->second;
            last_seen.erase(seen);
            last_seen[std::string(new_id)] = at;
        }
        return;
    }
    const auto old_it =
        std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == old_id; });
    // The new entry takes over the old address only if it is complete. It keeps its own name and
    // fingerprint; the ones passed in are used only by the rename above.
    if (old_it != peers.end() && old_it->port != 0 && !trim_unicode(old_it->host).empty()) {
        const auto host = old_it->host;
        const auto port = old_it->port;
        for (auto& p : peers) {
            if (p.id == new_id) {
                p.host = host;
                p.port = port;
                break;
            }
        }
    }
    std::erase_if(peers, [&](const auto& p) { return p.id == old_id; });
    if (const auto seen = last_seen.find(old_id); seen != last_seen.end())
        last_seen.erase(seen);
}

void Discovery::begin_pairing_offer(const DiscoveredPeer& peer, std::string_view sas) {
    // Replaces an earlier pending offer and clears its sent time. Nothing is sent from here.
    pending_offer = PendingPairingOffer{peer.id, std::string(sas), peer.host, peer.port};
    pending_offer_created = clock_->now_steady();
    pending_offer_sent.reset();
}

// The text carries tcp_port, so start() has to run first for the port to be the current one.
std::string Discovery::pairing_offer_text(std::string_view peer_id, std::string_view sas) const {
    return discovery::PairingOfferText::make(local_id, display_name, std::string(peer_id),
                                             std::string(sas), tcp_port)
        .to_text();
}

void Discovery::send_pairing_ack(const DiscoveredPeer& peer, std::string_view sas) {
    // Only the TCP carrier exists here; the hub's waiting pairing connection
    // carries the answer when the offer came over TCP.
    if (discovery::is_lan_ipv4(peer.host) && peer.port != 0) {
        discovery::send_pairing_ack_tcp(peer.host, peer.port, local_id, peer.id, sas);
    }
}

void Discovery::send_pairing_reject(std::string_view host, std::uint16_t port,
                                    std::string_view peer_id, std::string_view sas) {
    // The refusal is recorded before the address is checked, so it is remembered even when there
    // is no LAN address to send it to.
    last_rejected =
        RejectedPairingOffer{std::string(peer_id), std::string(sas), clock_->now_steady()};
    if (discovery::is_lan_ipv4(host) && port != 0) {
        discovery::send_pairing_reject_tcp(host, port, local_id, peer_id);
    }
}

void Discovery::publish_xfer_pull(std::string_view to_id, std::uint32_t files, std::uint64_t bytes,
                                  std::string_view first_name) {
    // For two files of 300 bytes in total the text is "CRVNXP|", the local id, the receiver's id
    // and then "2|300|a.txt", joined by bars. The name comes last, so a bar inside it cannot shift
    // the fields before it.
    xfer_pack = "CRVNXP|" + local_id + "|" + std::string(to_id) + "|" + std::to_string(files) +
                "|" + std::to_string(bytes) + "|" + std::string(first_name);
}

void Discovery::clear_xfer_pull() {
    xfer_pack.reset();
}

}  // namespace crvn::engine
