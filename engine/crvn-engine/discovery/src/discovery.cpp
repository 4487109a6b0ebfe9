// The discovery state and its peer table: upsert, merge by id, address and
// fingerprint, id aliases, manual entries and re-keying.

#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/random.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/discovery.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/platform/clock.h>

#include <algorithm>
#include <cstdlib>

namespace crvn::discovery {
namespace {

// Anything shorter than four characters, and "0000", counts as no fingerprint. Without this test,
// devices that send a placeholder would be merged with each other by fingerprint.
bool known_fingerprint(std::string_view fp) {
    return fp.size() >= 4 && fp != "0000";
}

}  // namespace

// Each Discovery draws a fresh random id, so a restarted instance appears to others under a new
// id. Hooks the caller left empty get the real platform versions, so the other methods can call
// them without a check. A clock passed in is held by pointer and has to outlive this object.
Discovery::Discovery(std::string name, DiscoveryEnv env)
    : display_name(std::move(name)), local_id(crypto::random_uuid_v4()), env_(std::move(env)) {
    if (env_.clock == nullptr) {
        env_.clock = &platform::system_clock();
    }
    if (!env_.interfaces) {
        env_.interfaces = [] { return lan_interfaces(); };
    }
    if (!env_.open_udp) {
        env_.open_udp = [](std::uint16_t port) { return open_udp_socket(port); };
    }
    if (!env_.make_responder) {
        env_.make_responder = [](std::string label) {
            return make_avahi_responder(std::move(label));
        };
    }
    if (!env_.outbound_address) {
        env_.outbound_address = [] { return outbound_address_towards(Ipv4{1, 1, 1, 1}, 80); };
    }
    if (!env_.send_ack_tcp) {
        env_.send_ack_tcp = [](std::string_view host, std::uint16_t port, std::string_view from,
                               std::string_view to, std::string_view sas) {
            return send_pairing_ack_tcp(host, port, from, to, sas);
        };
    }
    if (!env_.send_reject_tcp) {
        env_.send_reject_tcp = [](std::string_view host, std::uint16_t port, std::string_view from,
                                  std::string_view to) {
            return send_pairing_reject_tcp(host, port, from, to);
        };
    }
    // An explicit setting wins over the environment. Unset, empty and "0" mean off; another value,
    // even "false", turns loopback on.
    if (env_.allow_loopback) {
        allow_loopback_ = *env_.allow_loopback;
    } else {
        const char* value = std::getenv("CRVN_ALLOW_LOOPBACK");
        allow_loopback_ = value != nullptr && *value != '\0' && std::string_view(value) != "0";
    }
}

Discovery::~Discovery() {
    stop();
}

Instant Discovery::now() const {
    return env_.clock->now_steady();
}

// While pass_interfaces_ holds a list, that list answers in place of a new call to
// env_.interfaces.
std::vector<LanInterface> Discovery::interfaces() const {
    return pass_interfaces_ ? *pass_interfaces_ : env_.interfaces();
}

// Compares the fingerprint as well as the id, so a text that carries this instance's fingerprint
// under another id is still taken for its own.
bool Discovery::is_self(const DiscoveredPeer& peer) const {
    if (!peer.id.empty() && peer.id == local_id) {
        return true;
    }
    return known_fingerprint(peer.fingerprint_suffix) &&
           peer.fingerprint_suffix == crypto::short_fingerprint(crypto::as_bytes(local_id));
}

void Discovery::set_trust_check(std::function<bool(std::string_view)> check) {
    trusted_ = std::move(check);
}

// Without a check installed no id is trusted, and the rules for trusted entries in upsert_peer,
// make_room and confirm_address do not apply.
bool Discovery::is_trusted(std::string_view id) const {
    return trusted_ && !id.empty() && trusted_(id);
}

// Takes one sighting into the table. The steps run from the strongest match to the weakest: same
// id, then same host and port, then same fingerprint, and a new entry last. Evidence::Source means
// the host is where the datagram came from, Evidence::Claimed that a text named it; a claimed
// address does not count as heard and queues no probe. A sighting without an id or a usable
// fingerprint is dropped.
void Discovery::upsert_peer(DiscoveredPeer s, Evidence evidence) {
    s.os = normalize_tag(s.os);
    if (is_self(s)) {
        return;
    }
    if (s.id.empty() || !known_fingerprint(s.fingerprint_suffix)) {
        log::debug(kDiscoveryLogTarget, "upsert_peer rejected: invalid identity",
                   {{"id", s.id}, {"name", s.name}});
        return;
    }
    // An alias leads a sighting to the entry its device moved to, but never
    // into or out of a trusted device's entry: that one changes id only
    // through an authenticated pairing.
    if (const auto alias = id_aliases.find(s.id); alias != id_aliases.end()) {
        const std::string target = alias->second;
        // The target also has to be in the table still; otherwise the sighting keeps its own id
        // and goes through the steps below under it.
        if (!is_trusted(s.id) && !is_trusted(target) &&
            std::any_of(peers.begin(), peers.end(),
                        [&](const DiscoveredPeer& p) { return p.id == target; })) {
            s.id = target;
        }
    }
    // A sighting without an OS borrows one from the entry with the same id, or else from the first
    // entry with the same fingerprint.
    if (s.os.empty()) {
        auto by_id = std::find_if(peers.begin(), peers.end(),
                                  [&](const DiscoveredPeer& p) { return p.id == s.id; });
        if (by_id != peers.end()) {
            s.os = by_id->os;
        } else {
            auto by_fp = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
                return p.fingerprint_suffix == s.fingerprint_suffix;
            });
            if (by_fp != peers.end()) {
                s.os = by_fp->os;
            }
        }
    }
    const Instant t = now();

    auto merge_fields = [](DiscoveredPeer& incoming, const DiscoveredPeer& stored) {
        incoming.host = pick_host(stored.host, incoming.host);
        if (incoming.os.empty() && !stored.os.empty()) {
            incoming.os = stored.os;
        }
    };

    if (auto it = std::find_if(peers.begin(), peers.end(),
                               [&](const DiscoveredPeer& p) { return p.id == s.id; });
        it != peers.end()) {
        // A sighting by id takes the entry off second_hand, whatever its evidence, so make_room no
        // longer prefers it as the one to give up.
        second_hand.erase(s.id);
        mdns_seen.erase(s.id);
        last_seen[s.id] = t;
        // Kept before merge_fields, which may put the stored host into s. The hint and the heard
        // test below need the address the sighting itself carried.
        const std::string claimed_host = s.host;
        const std::uint16_t claimed_port = s.port;
        merge_fields(s, *it);
        if (is_trusted(s.id) && (s.host != it->host || s.port != it->port)) {
            // Anyone can send this under the device's id: the entry stays
            // where the device is known until a probe proves it elsewhere.
            // Only the sender's own address is worth that probe; an address
            // a text names is somebody else's to be dialled.
            if (evidence == Evidence::Source) {
                note_address_hint(s.id, claimed_host, claimed_port);
            }
            s.host = it->host;
            s.port = it->port;
        }
        if (log::enabled(log::Level::Debug)) {
            log::debug(kDiscoveryLogTarget, "upsert_peer by id",
                       {{"id", s.id}, {"host", s.host}, {"name", s.name}, {"os", s.os}});
        }
        // Counts as heard only if the entry ends up at the address the datagram came from. When a
        // trusted entry was put back to its known host above, a datagram from elsewhere must not
        // extend the run of sightings there.
        if (evidence == Evidence::Source && !claimed_host.empty() && s.host == claimed_host) {
            note_heard(s.id, claimed_host, t);
        }
        *it = std::move(s);
        return;
    }
    // Kept because adopt runs merge_fields, which may replace s.host before mark_heard compares
    // against it.
    const std::string sighted_host = s.host;
    auto mark_heard = [&](const DiscoveredPeer& entry) {
        if (evidence == Evidence::Source && !sighted_host.empty() && entry.host == sighted_host) {
            note_heard(entry.id, sighted_host, t);
        }
    };
    auto adopt = [&](std::vector<DiscoveredPeer>::iterator it) {
        second_hand.erase(s.id);
        mdns_seen.erase(s.id);
        merge_fields(s, *it);
        // The same device under a new id: its run of sightings goes on.
        if (auto heard = heard_at_.extract(it->id)) {
            heard_at_.insert_or_assign(s.id, std::move(heard.mapped()));
        }
        // Has to follow the move of the old run just above: note_heard can then extend that run
        // instead of starting a new one.
        mark_heard(s);
        const std::string old_id = it->id;
        last_seen.erase(old_id);
        last_seen[s.id] = t;
        // Needs s.id, so it has to come before s is moved into the entry.
        record_id_change(old_id, s.id);
        *it = std::move(s);
    };
    // Adopting moves an entry to another id: never a trusted device's entry,
    // never under a trusted id, and by address only when the datagram came
    // from that address.
    const bool may_adopt = !is_trusted(s.id);
    // Host and port both have to match, since two instances on one machine differ in the port
    // alone.
    if (may_adopt && evidence == Evidence::Source && is_lan_ipv4(s.host)) {
        auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
            return is_lan_ipv4(p.host) && p.host == s.host && p.port == s.port;
        });
        if (it != peers.end() && !is_trusted(it->id)) {
            log::info(kDiscoveryLogTarget, "upsert_peer merge host:port (adopt fresh id)",
                      {{"old_id", it->id}, {"new_id", s.id}, {"host", s.host}, {"name", s.name}});
            adopt(it);
            return;
        }
    }
    // The first entry with this fingerprint decides. If it is trusted, the sighting goes on as a
    // new device and has to pass the address checks below.
    auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
        return known_fingerprint(p.fingerprint_suffix) &&
               p.fingerprint_suffix == s.fingerprint_suffix;
    });
    if (may_adopt && it != peers.end() && !is_trusted(it->id)) {
        log::info(
            kDiscoveryLogTarget, "upsert_peer merge fingerprint (adopt fresh id)",
            {{"old_id", it->id}, {"new_id", s.id}, {"fp", s.fingerprint_suffix}, {"name", s.name}});
        adopt(it);
        return;
    }
    // A trusted device's address stands for that device alone: another id
    // there would shadow it wherever an address is looked up (an inbound
    // connection's probe, the device list).
    if (!is_trusted(s.id) && !s.host.empty() &&
        std::any_of(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
            return p.host == s.host && is_trusted(p.id);
        })) {
        bump(peers_refused);
        log::debug(kDiscoveryLogTarget, "upsert_peer refused: a trusted device's address",
                   {{"id", s.id}, {"host", s.host}});
        return;
    }
    // Nor does a text place a trusted device where another trusted device
    // is known: inbound connections from there would be taken for it. From
    // that address itself only another port tells a second instance apart.
    if (is_trusted(s.id) && !s.host.empty() &&
        std::any_of(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
            return p.host == s.host && is_trusted(p.id) &&
                   (evidence == Evidence::Claimed || p.port == s.port);
        })) {
        bump(peers_refused);
        log::info(kDiscoveryLogTarget, "upsert_peer refused: another trusted device's address",
                  {{"id", s.id}, {"host", s.host}});
        return;
    }
    // make_room runs for trusted devices too and may evict an entry for them. When nothing can be
    // evicted a trusted device is added all the same, so the table can grow past its limits by
    // trusted entries.
    if (!make_room(s.host) && !is_trusted(s.id)) {
        bump(peers_refused);
        return;
    }
    second_hand.erase(s.id);
    mdns_seen.erase(s.id);
    last_seen[s.id] = t;
    log::info(kDiscoveryLogTarget, "upsert_peer new",
              {{"id", s.id}, {"host", s.host}, {"name", s.name}, {"os", s.os}});
    // Before the push, because s is moved from there.
    mark_heard(s);
    peers.push_back(std::move(s));
}

// Queues an address at which a trusted device may now be, to be probed later. A hint without host
// or port cannot be dialled and is dropped.
void Discovery::note_address_hint(const std::string& id, const std::string& host,
                                  std::uint16_t port) {
    if (host.empty() || port == 0) {
        return;
    }
    // One hint per device and source host, with the port it claimed last:
    // the port is the sender's to choose, the host is where it sent from. So
    // a host replaying the device's beacons holds one of its few slots, and
    // the newest claim is always the last in the list.
    std::erase_if(address_hints,
                  [&](const AddressHint& h) { return h.id == id && h.host == host; });
    const auto of_id = [&](const AddressHint& h) { return h.id == id; };
    // Counted after the same host's older hint is gone, so a repeat from one host does not push
    // out another host's hint. When the device is at its limit, its oldest hint goes.
    if (static_cast<std::size_t>(
            std::count_if(address_hints.begin(), address_hints.end(), of_id)) >= kMaxHintsPerPeer) {
        address_hints.erase(std::find_if(address_hints.begin(), address_hints.end(), of_id));
    }
    // The limit across devices; the front of the list is the oldest hint.
    if (address_hints.size() >= kMaxAddressHints) {
        address_hints.erase(address_hints.begin());
    }
    address_hints.push_back(AddressHint{id, host, port});
}

std::vector<AddressHint> Discovery::take_address_hints() {
    // Hands the list over and leaves an empty one behind, so a hint is taken once.
    return std::exchange(address_hints, {});
}

std::vector<AddressHint> Discovery::take_address_rechecks() {
    return std::exchange(address_rechecks, {});
}

// Takes the news that a probe for `id` was answered at host:port. Returns false for an unknown id
// or an address that cannot be used. True means the answer was accepted, not that the entry moved:
// the move may be held until the known address has been asked again.
bool Discovery::confirm_address(const std::string& id, const std::string& host,
                                std::uint16_t port) {
    auto it = std::find_if(peers.begin(), peers.end(),
                           [&](const DiscoveredPeer& p) { return p.id == id; });
    if (it == peers.end() || host.empty() || port == 0) {
        return false;
    }
    // The device answers where it is known, so a move held for it is dropped. This is also how a
    // recheck queued below ends when the old address is still good.
    if (it->host == host && it->port == port) {
        if (const auto held = held_moves_.extract(id)) {
            log::info(
                kDiscoveryLogTarget,
                "trusted peer still answers where it is known; the other address is not taken",
                {{"id", id},
                 {"host", host},
                 {"port", port},
                 {"other_host", held.mapped().host},
                 {"other_port", held.mapped().port}});
        }
        note_heard(id, host, now());
        note_proved(id, host, port);
        last_seen[id] = now();
        return true;
    }
    // Heard where it is known: asked there again first, since a host that
    // passes probes on to the device gets its answer anywhere.
    if (is_trusted(id) && heard_first_hand(*it) && fresh_first_hand(*it, now())) {
        // One held move and one recheck per device: a later answer from elsewhere replaces both.
        // The recheck asks the current address; an answer there comes back through
        // confirm_address, a failure through address_unproved.
        held_moves_[id] = AddressHint{id, host, port};
        std::erase_if(address_rechecks, [&](const AddressHint& h) { return h.id == id; });
        address_rechecks.push_back(AddressHint{id, it->host, it->port});
        log::info(kDiscoveryLogTarget,
                  "trusted peer answered elsewhere; asked again where it is known",
                  {{"id", id}, {"host", it->host}, {"other_host", host}, {"other_port", port}});
        return true;
    }
    // Not heard lately at its known address, or not trusted: there is nothing to weigh against the
    // probe, so the entry moves at once.
    move_entry(*it, host, port);
    return true;
}

// The other end of a recheck: the known address did not answer, so the held move is carried out.
// It does nothing without a held move, or when the entry has changed address since the probe was
// sent, because the failure then says nothing about where it is now.
void Discovery::address_unproved(const std::string& id, const std::string& host,
                                 std::uint16_t port) {
    const auto held = held_moves_.find(id);
    const auto it = std::find_if(peers.begin(), peers.end(),
                                 [&](const DiscoveredPeer& p) { return p.id == id; });
    if (held == held_moves_.end() || it == peers.end() || it->host != host || it->port != port) {
        return;
    }
    // A copy, because move_entry erases the held_moves_ element that `held` points to and still
    // uses the host afterwards.
    const AddressHint to = held->second;
    move_entry(*it, to.host, to.port);
}

// Changes the address in place and records it as both heard and proved, so unicast_reach gives the
// device its own port from now on, provided the host is a unicast target. `entry` has to be an
// element of peers, and `host` must not refer into held_moves_.
void Discovery::move_entry(DiscoveredPeer& entry, const std::string& host, std::uint16_t port) {
    log::info(kDiscoveryLogTarget, "trusted peer address proved by probe",
              {{"id", entry.id}, {"old_host", entry.host}, {"host", host}, {"port", port}});
    entry.host = host;
    entry.port = port;
    held_moves_.erase(entry.id);
    note_heard(entry.id, host, now());
    note_proved(entry.id, host, port);
    last_seen[entry.id] = now();
}

// Makes space for one more entry, first under the limit per host and then under the limit for the
// table. Returns false when a limit is reached and the entries in question are all trusted. An
// empty host skips the first limit.
bool Discovery::make_room(const std::string& host) {
    // The entry to give up, among the untrusted ones: second-hand before
    // first-hand, then the one heard from longest ago.
    auto evictable = [&](auto&& in_scope) {
        auto victim = peers.end();
        for (auto it = peers.begin(); it != peers.end(); ++it) {
            if (!in_scope(*it) || is_trusted(it->id)) {
                continue;
            }
            if (victim == peers.end()) {
                victim = it;
                continue;
            }
            const bool it_second = second_hand.contains(it->id);
            const bool victim_second = second_hand.contains(victim->id);
            // Being second-hand outweighs age: a second-hand entry seen a second ago goes before a
            // first-hand one seen an hour ago. Age decides between two of the same kind.
            if (it_second != victim_second) {
                if (it_second) {
                    victim = it;
                }
                continue;
            }
            const auto seen = [&](const DiscoveredPeer& p) {
                const auto at = last_seen.find(p.id);
                // An entry without a last_seen record gets the clock's zero point and so ranks as
                // the oldest.
                return at == last_seen.end() ? Instant{} : at->second;
            };
            if (seen(*it) < seen(*victim)) {
                victim = it;
            }
        }
        return victim;
    };
    const auto at_host = [&](const DiscoveredPeer& p) { return !host.empty() && p.host == host; };
    if (!host.empty() && static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(),
                                                                at_host)) >= kMaxPeersPerHost) {
        const auto victim = evictable(at_host);
        if (victim == peers.end()) {
            return false;
        }
        forget_entry(victim->id);
    }
    // Checked after the limit per host, since an eviction there may already have freed the place.
    if (peers.size() >= kMaxPeers) {
        const auto victim = evictable([](const DiscoveredPeer&) { return true; });
        if (victim == peers.end()) {
            return false;
        }
        forget_entry(victim->id);
    }
    return true;
}

// Removes an entry together with what is kept under its id. A new map keyed by peer id needs a
// line here too, or a device that returns under the same id would inherit old state.
void Discovery::forget_entry(const std::string& entry_id) {
    const std::string id = entry_id;  // may name an element of `peers`
    std::erase_if(peers, [&](const DiscoveredPeer& p) { return p.id == id; });
    last_seen.erase(id);
    mdns_seen.erase(id);
    via.erase(id);
    second_hand.erase(id);
    heard_at_.erase(id);
    proved_at_.erase(id);
    held_moves_.erase(id);
    // Both directions go: the alias that leads away from this id and the aliases that lead to it,
    // which would otherwise point at an entry that is gone.
    drop_alias(id);
    drop_aliases_of(id);
    std::erase_if(address_hints, [&](const AddressHint& h) { return h.id == id; });
    std::erase_if(address_rechecks, [&](const AddressHint& h) { return h.id == id; });
}

// Makes old_id, and the ids that led to it, lead straight to new_id, so upsert_peer needs a single
// lookup. After A became B and B becomes C, both A and B lead to C. id_aliases maps an old id to
// its current one; alias_sources_ is the reverse, oldest first.
void Discovery::record_id_change(const std::string& old_id, const std::string& new_id) {
    if (old_id.empty() || new_id.empty() || old_id == new_id) {
        return;
    }
    // An origin tag the new id already has is kept, as in set_via, where the first tag stays.
    if (const auto tag = via.find(old_id); tag != via.end() && !via.contains(new_id)) {
        via[new_id] = tag->second;
    }
    // The aliases of the old id follow it, and the old id joins them: found
    // through the reverse index, so a device that changes id on every beacon
    // costs a few lookups each time, never a pass over all aliases. A device
    // keeps only its newest few; older ones no sighting uses any more.
    const auto leads_to = [&](const std::string& from, const std::string& target) {
        const auto it = id_aliases.find(from);
        return it != id_aliases.end() && it->second == target;
    };
    std::vector<std::string> moved;
    if (auto node = alias_sources_.extract(old_id)) {
        for (std::string& from : node.mapped()) {
            if (leads_to(from, old_id)) {
                moved.push_back(std::move(from));
            }
        }
    }
    drop_alias(old_id);
    moved.push_back(old_id);
    // The id the table now holds leads nowhere else.
    drop_alias(new_id);
    // Matters when a device goes back to an earlier id. With A leading to B, a change from B to A
    // collects A and B; dropping A's alias and taking A out of the list leaves just B leading to
    // A, not A leading to itself.
    std::erase(moved, new_id);
    std::vector<std::string>& sources = alias_sources_[new_id];
    for (std::string& from : moved) {
        id_aliases[from] = new_id;
        // Removed before it is added again, so an id is listed once and moves to the newest end.
        std::erase(sources, from);
        sources.push_back(std::move(from));
    }
    // Trims from the oldest end. The alias itself is erased only if it still leads here, as it may
    // have been pointed elsewhere.
    while (sources.size() > kMaxAliasesPerPeer) {
        if (leads_to(sources.front(), new_id)) {
            id_aliases.erase(sources.front());
        }
        sources.erase(sources.begin());
    }
    if (sources.empty()) {
        alias_sources_.erase(new_id);
    }
}

// Removes one alias from both maps so that they stay in step. An emptied source list is erased
// too, or alias_sources_ would collect empty lists. `from` must not refer into that list, because
// std::erase shifts its elements while comparing.
void Discovery::drop_alias(const std::string& from) {
    const auto it = id_aliases.find(from);
    if (it == id_aliases.end()) {
        return;
    }
    if (const auto sources = alias_sources_.find(it->second); sources != alias_sources_.end()) {
        std::erase(sources->second, from);
        if (sources->second.empty()) {
            alias_sources_.erase(sources);
        }
    }
    id_aliases.erase(it);
}

// Takes the whole source list out first, then erases those aliases that still lead to `target`.
void Discovery::drop_aliases_of(const std::string& target) {
    if (auto node = alias_sources_.extract(target)) {
        for (const std::string& from : node.mapped()) {
            if (const auto it = id_aliases.find(from);
                it != id_aliases.end() && it->second == target) {
                id_aliases.erase(it);
            }
        }
    }
}

DiscoveredPeer Discovery::add_manual_peer(const std::string& host, std::uint16_t port) {
    const std::string made_up = host + ":" + std::to_string(port);
    const Instant t = now();
    for (const DiscoveredPeer& p : peers) {
        if (p.host == host && p.port == port) {
            last_seen[p.id] = t;
            return p;
        }
    }
    // The entry made for this address may have moved to another one since; it is returned as it
    // stands, so the id is not added twice.
    for (const DiscoveredPeer& p : peers) {
        if (p.id == made_up) {
            last_seen[p.id] = t;
            return p;
        }
    }
    DiscoveredPeer peer{
        made_up, made_up, host, crypto::short_fingerprint(crypto::as_bytes(made_up)), "", port};
    last_seen[made_up] = t;
    // The user's own word.
    note_heard(made_up, host, t);
    note_proved(made_up, host, port);
    peers.push_back(peer);
    set_via(made_up, "manual");
    return peer;
}

// Moves an entry to another id. If new_id is not in the table, the old entry is renamed in place;
// if both are there, they are merged into the new one. old_id must not be a reference to the
// entry's own id, which is overwritten before old_id is looked up again.
void Discovery::rekey_peer(const std::string& old_id, const std::string& new_id,
                           const std::string& name, const std::string& fingerprint) {
    if (old_id == new_id || peers.empty()) {
        return;
    }
    auto has = [&](const std::string& id) {
        return std::find_if(peers.begin(), peers.end(),
                            [&](const DiscoveredPeer& p) { return p.id == id; });
    };
    if (has(new_id) == peers.end()) {
        auto it = has(old_id);
        if (it == peers.end()) {
            return;
        }
        it->id = new_id;
        // A blank name, or a fingerprint of three characters or fewer, leaves the entry's own
        // value in place.
        const std::string_view trimmed = trim_white_space(name);
        if (!trimmed.empty()) {
            it->name = std::string(trimmed);
        }
        if (fingerprint.size() > 3) {
            it->fingerprint_suffix = fingerprint;
        }
        if (const auto seen = last_seen.find(old_id); seen != last_seen.end()) {
            const Instant t = seen->second;
            last_seen.erase(seen);
            last_seen[new_id] = t;
        }
        // heard_at_ and proved_at_ are looked up by id, so without these copies the renamed device
        // would count as not heard and not proved, and unicast_reach would give None.
        if (const auto heard = heard_at_.find(old_id); heard != heard_at_.end()) {
            heard_at_[new_id] = heard->second;
        }
        if (const auto proved = proved_at_.find(old_id); proved != proved_at_.end()) {
            proved_at_[new_id] = proved->second;
        }
        return;
    }
    auto fresh = has(new_id);
    auto old = has(old_id);
    // Both ids are listed: the new entry stays and takes over the old one's address, unless that
    // has no port or a blank host.
    if (old != peers.end() && old->port != 0 && !trim_white_space(old->host).empty()) {
        fresh->host = old->host;
        fresh->port = old->port;
    }
    // Invalidates `fresh` and `old`, so neither may be used after this.
    std::erase_if(peers, [&](const DiscoveredPeer& p) { return p.id == old_id; });
    last_seen.erase(old_id);
}

// Takes in a peer found by mDNS. Its address comes from an announcement, not from the sender of a
// datagram, hence Evidence::Claimed: it is not counted as heard and cannot take over an entry by
// address.
void Discovery::note_discovered_peer(DiscoveredPeer peer) {
    if (peer.id.empty() || peer.id == local_id || !is_lan_host(peer.host) || peer.port == 0) {
        return;
    }
    // Copied first, because peer is moved into upsert_peer.
    const std::string id = peer.id;
    upsert_peer(std::move(peer), Evidence::Claimed);
    set_via(id, "mdns");
}

// The first tag for an id stays; later calls with another one change nothing.
void Discovery::set_via(const std::string& id, const std::string& tag) {
    if (id.empty() || tag.empty() || via.contains(id)) {
        return;
    }
    via[id] = tag;
}

std::optional<std::string> Discovery::via_of(const std::string& id) const {
    if (const auto it = via.find(id); it != via.end()) {
        return it->second;
    }
    return std::nullopt;
}

// The host has to match too: sightings at an earlier address say nothing about the one the entry
// holds now.
bool Discovery::heard_first_hand(const DiscoveredPeer& peer) const {
    const auto it = heard_at_.find(peer.id);
    return it != heard_at_.end() && it->second.host == peer.host;
}

// Keeps one unbroken run of sightings per id, from `since` to `last`. A different host, a time
// before the last sighting or a gap longer than kUnicastFresh starts a new run of zero length;
// otherwise `last` alone moves on.
void Discovery::note_heard(const std::string& id, const std::string& host, Instant t) {
    Heard& heard = heard_at_[id];
    if (heard.host != host || t < heard.last || t - heard.last > kUnicastFresh) {
        heard = Heard{host, t, t};
        return;
    }
    heard.last = t;
}

void Discovery::note_proved(const std::string& id, const std::string& host, std::uint16_t port) {
    proved_at_[id] = {host, port};
}

// Says how a device may be addressed directly. OwnPort needs a proof for exactly the host and port
// the entry holds now, so a change of either voids it. DiscoveryPort needs a fresh and steady run
// of sightings from the host. Anything less gives None.
Discovery::Reach Discovery::unicast_reach(const DiscoveredPeer& peer, Instant t) const {
    if (!is_unicast_target(peer.host)) {
        return Reach::None;
    }
    if (const auto proved = proved_at_.find(peer.id); proved != proved_at_.end() &&
                                                      proved->second.first == peer.host &&
                                                      proved->second.second == peer.port) {
        return Reach::OwnPort;
    }
    const auto heard = heard_at_.find(peer.id);
    if (heard == heard_at_.end() || heard->second.host != peer.host) {
        return Reach::None;
    }
    const Heard& h = heard->second;
    // The first test keeps a time before the last sighting from passing as fresh through a
    // negative difference.
    const bool fresh = t >= h.last && t - h.last <= kUnicastFresh;
    // The length of the run counts, not the number of datagrams: sightings at 0, 10 and 20
    // seconds, with no gap above kUnicastFresh, make a run of 20 seconds.
    return fresh && h.last - h.since >= kSteadyFirstHand ? Reach::DiscoveryPort : Reach::None;
}

bool Discovery::is_unicast_target(std::string_view host) const {
    const auto a = parse_ipv4(host);
    if (!a || !is_lan_ipv4(host) || !is_private_address(host)) {
        return false;
    }
    // Loopback is settled by the setting alone and skips the broadcast check.
    if ((*a)[0] == 127) {
        return allow_loopback_;
    }
    // `listed` is filled only when no list is held, and the loop then reads whichever applies by
    // reference, so the held list is not copied.
    const auto listed = pass_interfaces_ ? std::vector<LanInterface>() : env_.interfaces();
    for (const LanInterface& lan : pass_interfaces_ ? *pass_interfaces_ : listed) {
        if (lan.broadcast == *a) {
            return false;
        }
    }
    return true;
}

bool send_udp(DatagramSocket& socket, const std::string& text, const std::string& host,
              std::uint16_t port) {
    if (const auto v4 = parse_ipv4(host); v4 && is_lan_ipv4(host) && host != "255.255.255.255") {
        if (const auto ec = socket.send_v4(text, *v4, port)) {
            log::warn(kDiscoveryLogTarget, "UDP send failed",
                      {{"host", host}, {"port", port}, {"error", ec.message()}});
            return false;
        }
        return true;
    }
    if (const auto v6 = parse_ipv6(host); v6 && is_lan_host(host)) {
        // Set by send_v6 and used just to choose the log message; either kind of failure returns
        // false.
        bool bind_failed = false;
        if (const auto ec = socket.send_v6(text, *v6, port, bind_failed)) {
            log::warn(kDiscoveryLogTarget,
                      bind_failed ? "skip UDP send: v6 socket bind failed" : "UDP send failed",
                      {{"host", host}, {"port", port}, {"error", ec.message()}});
            return false;
        }
        return true;
    }
    log::warn(kDiscoveryLogTarget, "skip UDP send: host is not LAN IPv4/IPv6",
              {{"host", host}, {"port", port}});
    return false;
}

// Returns false without a log line when there is no socket. The call below names the namespace
// because the plain name would find this method instead of the free function.
bool Discovery::send_udp(const std::string& text, const std::string& host, std::uint16_t port) {
    if (!udp) {
        return false;
    }
    return discovery::send_udp(*udp, text, host, port);
}

}  // namespace crvn::discovery
