// Pairing operations: begin, SAS check with its lock-out, cancel, manual
// and reported peers.
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/random.h>
#include <crvn/discovery/addresses.h>
#include <crvn/engine/engine.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

// Runs pairing from both sides over the pairing state machine, discovery and the hub. The asking
// side finds the peer, installs a fresh six-digit code and offers it by datagram and, if a hub is
// up, through the hub as well. The answering side checks the typed code, stores trust, pushes it
// to the hub and then acknowledges. Cancelling tells the other device before the local state is
// cleared. Peers reported by hand or by a caller enter the discovery table here, followed by a
// trust reconcile.
std::string new_sas() {
    std::array<std::uint8_t, 4> bytes{};
    crypto::random_bytes(bytes);
    // The four random bytes form one 32-bit number, first byte highest. Bytes 00 0F 42 47 make
    // 1,000,007, which the remainder below turns into 7 and the padding into "000007".
    const std::uint32_t value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                                (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    char text[8];
    // The zero padding keeps the code at six characters; with the terminator it needs seven of the
    // eight bytes.
    std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1'000'000));
    return text;
}

}  // namespace

void Engine::tick_discovery() {
    // Before the tick's own datagrams, where the offer always went: to the
    // address the ticks so far heard the device at.
    send_due_offer_datagram();
    discovery_.tick();
}

void Engine::send_due_offer_datagram() {
    // Expiry is handled before asking for a due datagram. The expired target is also noted in
    // last_mdns_event, which the diagnostics text shows.
    if (const auto to = pairing_.expire_offer_datagrams()) {
        discovery_.last_mdns_event = "pairing_offer_expired to=" + *to;
        log::info(kLogTarget, "pending pairing offer expired (TTL 120s); stop retransmitting",
                  {{"to", *to}, {"event", "pairing_offer_expired"}});
    }
    // The address is looked up afresh through this callback, so an offer can follow a device whose
    // host or port changed since it began. A device no longer in the table yields no address.
    const auto due = pairing_.offer_datagram_due(
        [this](std::string_view id) -> std::optional<pairing::EntryAddress> {
            const auto& peers = discovery_.peers;
            const auto it =
                std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == id; });
            if (it == peers.end())
                return std::nullopt;
            return pairing::EntryAddress{it->host, it->port};
        });
    if (due)
        discovery_.send_pairing_offer(due->to_id, due->sas, due->host, due->port);
}

void Engine::install_pairing_code(std::string sas) {
    pairing_.install_code(std::move(sas));
}

// Installs the code and returns it for the caller to show. It sets no code peer, and confirm_sas
// writes a trust row only when there is one.
std::string Engine::install_new_pairing_code() {
    std::string sas = new_sas();
    install_pairing_code(sas);
    return sas;
}

Result<> Engine::begin_pairing(std::string_view peer_id) {
    log::info(kLogTarget, "pairing requested",
              {{"event", "pairing_started"}, {"peer_id", peer_id}});
    // Lets discovery catch up before the lookup, so the search below works on the current table.
    tick_discovery();
    reconcile_trust_ids();
    // The device asked for, under exactly its id; an alias only when the
    // table no longer holds that id.
    const auto& peers = discovery_.peers;
    auto peer =
        std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.id == peer_id; });
    if (peer == peers.end()) {
        if (const auto alias = discovery_.id_aliases.find(std::string(peer_id));
            alias != discovery_.id_aliases.end()) {
            // An alias helps only if the id it points to is in the table; otherwise peer stays at
            // the end and the request is refused below.
            peer = std::find_if(peers.begin(), peers.end(),
                                [&](const auto& p) { return p.id == alias->second; });
        }
    }
    if (peer == peers.end())
        return fail("peer not found for pairing");
    if (!discovery::is_lan_host(peer->host)) {
        return fail("peer has no LAN address yet (host=" + peer->host + "); wait for mDNS resolve");
    }
    // A copy, so the rest of the method does not depend on the table entry staying in place. The
    // refusals are all behind us here, so a request that fails them leaves the earlier code and
    // offer uncleared by the lines below.
    const DiscoveredPeer target = *peer;
    clear_pairing_answers();
    pairing_.clear_withdrawal();
    pairing_.set_crossnet_pending(false);
    // confirm_sas and cancel_pairing read this later to know which device the code belongs to.
    pairing_.set_code_peer(target.id);
    const std::string sas = new_sas();
    install_pairing_code(sas);
    // A peer known only by its address answers under its real id, which
    // nothing here knows yet: the machine then takes any id from there, and
    // the proof checks it.
    const bool by_address = looks_like_ip_port(target.id);
    pairing_.begin_offer(pairing::OfferTarget{by_address ? std::string() : target.id, target.host,
                                              target.port, sas, pairing::OfferRoute::Lan});
    // The host passed the wider LAN check above but is not a LAN IPv4 address. This is only
    // logged: the datagram is still registered and the hub is still asked to dial.
    if (!discovery::is_lan_ipv4(target.host)) {
        log::warn(kLogTarget, "pairing offer datagram without a LAN IPv4 host",
                  {{"peer", target.id}, {"host", target.host}});
    }
    pairing_.send_offer_by_datagram(
        pairing::OfferDatagram{target.id, sas, target.host, target.port});
    // Gives the first datagram its chance now instead of at the next tick.
    send_due_offer_datagram();
    const std::string offer = discovery_.pairing_offer_text(target.id, sas);
    // The code itself stays out of the log and the diagnostics text.
    discovery_.last_mdns_event =
        "pairing_dial " + target.host + ":" + std::to_string(target.port) + "/" + target.id;
    // Without a hub the datagram is the only route. A failed enqueue is logged and the method
    // still succeeds, because success here means the offer was started, not that the peer
    // answered.
    if (hub_) {
        const std::string expected_id = by_address ? std::string() : target.id;
        if (auto sent =
                hub_->begin_pairing(target.host, target.port, expected_id, offer, pairing_.gate());
            !sent) {
            log::warn(kLogTarget, "wait_pairing_ack enqueue failed", {{"error", sent.error()}});
        }
    }
    return {};
}

// True means the code matched, even if no trust row was written. False covers a wrong code, no
// code, and a device that did the asking itself; lock-out, a cancelled request and a failed trust
// write come back as errors.
Result<bool> Engine::confirm_sas(std::string_view code) {
    if (pairing_.typed_locked())
        return fail("E_PAIRING_LOCKED");
    if (pairing_.asked_here()) {
        // The code on show here is ours: only the device that was asked
        // confirms it, and its acknowledgement completes the pairing here.
        log::warn(kLogTarget, "pairing code confirmation refused: this device asked",
                  {{"event", "pairing_confirmation_refused"}});
        return false;
    }
    // Copied before the tick and the hub events, which can change the pairing state. The typed
    // text is compared with the code that stood when the user answered.
    const std::string expected = pairing_.code().value_or("");
    tick_discovery();
    pump_hub_events();
    if (!pairing_.code() && pairing_.withdrawn_by()) {
        // The asking device cancelled before this answer: nothing is stored.
        log::info(
            kLogTarget, "pairing code confirmation after the peer cancelled",
            {{"event", "pairing_confirmation_cancelled"}, {"from", *pairing_.withdrawn_by()}});
        return fail("E_PAIRING_CANCELLED");
    }
    const std::string_view typed = trim_unicode(code);
    const auto checked = pairing_.check_typed(typed, trim_unicode(expected));
    const bool matched = checked == pairing::TypedCode::Matched;
    log::info(kLogTarget, "pairing code confirmation attempted",
              {{"event", "pairing_confirmation"},
               {"matched", matched},
               {"has_pending_sas", !expected.empty()}});
    if (!matched) {
        if (checked == pairing::TypedCode::NoCode)
            return false;
        // The attempt that brings the lock-out returns the error itself, so the caller need not
        // try again to learn of it. The log then gives the limit as the attempt count.
        const bool locked = checked == pairing::TypedCode::Locked;
        log::warn(kLogTarget, "pairing code did not match",
                  {{"event", "pairing_mismatch"},
                   {"attempts", locked ? kSasMaxMismatches : pairing_.typed_mismatches()}});
        if (locked)
            return fail("E_PAIRING_LOCKED");
        return false;
    }
    // Must come before the trust write, which passes pairing_.binding() on to the stored row.
    pairing_.set_binding_of(typed);
    bool stored = false;
    const auto& shown = pairing_.shown_request();
    if (pairing_.code_peer()) {
        const std::string id = *pairing_.code_peer();
        // A trust row needs both a code peer and a request on show. Without the request, the code
        // still counts as confirmed but stored stays false.
        if (shown) {
            // Fallbacks for a device found nowhere. The name and fingerprint come from the device
            // table, then the discovery table, then the request itself if its id is the same.
            std::string name = id;
            std::string fp = "0000";
            if (auto dev = std::find_if(devices_.begin(), devices_.end(),
                                        [&](const auto& d) { return d.id == id; });
                dev != devices_.end()) {
                name = dev->name;
                fp = dev->fingerprint_suffix;
            } else if (auto p = std::find_if(discovery_.peers.begin(), discovery_.peers.end(),
                                             [&](const auto& x) { return x.id == id; });
                       p != discovery_.peers.end()) {
                name = p->name;
                fp = p->fingerprint_suffix;
            } else if (shown->from_id == id) {
                name = shown->name;
                fp = shown->fingerprint;
            }
            // Returning here skips the acknowledgement, so the asking device is not told of a
            // pairing this side failed to store.
            if (!persist_pairing_trust(id, name, fp, pairing_.binding())) {
                return fail("E_TRUST_STORE");
            }
            stored = true;
            // The device that asked is now known under its own id at the
            // address it asked from, so its transfers can be checked back.
            if (shown->from_id == id) {
                const auto& r = *shown;
                discovery_.note_pairing_peer(
                    DiscoveredPeer{r.from_id, r.name, r.host, r.fingerprint, "", r.port});
            }
            sync_hub_state();
            for (auto& d : devices_) {
                if (d.id == id) {
                    d.trusted = true;
                    break;
                }
            }
        }
        // Comes after the trust row is stored and synced, so the hub already holds the new trust
        // when the waiting decision is released.
        hub_state_->resolve_pairing_decision(true);
        std::optional<DiscoveredPeer> ack_to;
        // The address the request came from is preferred over the discovery table. If neither has
        // the device, no acknowledgement is sent and the confirmation still succeeds.
        if (shown && shown->from_id == id) {
            const auto& r = *shown;
            ack_to = DiscoveredPeer{r.from_id, r.name, r.host, r.fingerprint, "", r.port};
        } else if (auto p = std::find_if(discovery_.peers.begin(), discovery_.peers.end(),
                                         [&](const auto& x) { return x.id == id; });
                   p != discovery_.peers.end()) {
            ack_to = *p;
        }
        if (ack_to)
            send_pairing_ack(*ack_to, std::string(typed));
        sync_hub_state();
    }
    if (stored) {
        log::info(kLogTarget, "peer pairing confirmed and trust persisted",
                  {{"event", "pairing_trusted"}});
    } else {
        log::info(kLogTarget, "peer pairing code confirmed; no trust row written",
                  {{"event", "pairing_confirmed_unstored"}});
    }
    // Left until last because the name, fingerprint and address used above are read from the shown
    // request.
    pairing_.end_shown_request();
    return true;
}

void Engine::cancel_pairing() {
    log::info(kLogTarget, "pairing cancelled", {{"event", "pairing_cancelled"}});
    // A request made of this device is turned down first; our own outgoing offer is considered
    // only when there is none. One call therefore sends at most one rejection.
    if (auto offer = pairing_.take_first_request()) {
        reject_request(offer->host, offer->port, offer->from_id, offer->sas);
    } else if (const auto* target = pairing_.offer();
               target && target->route == pairing::OfferRoute::Lan && pairing_.code()) {
        // Our own offer is out: the asked device is told, so its prompt
        // closes instead of trusting a pairing this side gave up.
        reject_request(target->host, target->port, pairing_.code_peer().value_or(target->id),
                       *pairing_.code());
    }
    // Follows the rejection above, which still needs the offer's target and the code.
    pairing_.cancel();
    hub_state_->resolve_pairing_decision(false);
    if (hub_)
        hub_->cancel_pairing();
    // After the offer's gate closed and the hub's run of it ended, so no
    // answer slips in behind.
    clear_pairing_answers();
}

// Returns the device table's record if the reconcile put the peer there, and otherwise one built
// from the peer and marked as manual.
DeviceRecord Engine::connect_manual(std::string_view host, std::uint16_t port) {
    const DiscoveredPeer peer = discovery_.add_manual_peer(std::string(host), port);
    reconcile_trust_ids();
    for (const auto& d : devices_) {
        if (d.id == peer.id)
            return d;
    }
    DeviceRecord r = record_from_peer(peer);
    r.via = "manual";
    return r;
}

Result<> Engine::note_discovered_peer(std::string id, std::string name, std::string host,
                                      std::uint16_t port, std::string fingerprint, std::string os) {
    id = std::string(trim_unicode(id));
    host = std::string(trim_unicode(host));
    name = std::string(trim_unicode(name));
    fingerprint = std::string(trim_unicode(fingerprint));
    os = std::string(trim_unicode(os));
    // Tested after trimming, so an id or host of nothing but blanks is refused like an empty one.
    if (port == 0 || id.empty() || host.empty())
        return fail("discovered peer incomplete");
    if (name.empty())
        name = id;
    // A fingerprint of three bytes or fewer is replaced by one derived from the id: "ab1" is
    // replaced, "ab12" is kept.
    if (fingerprint.size() <= 3)
        fingerprint = crypto::short_fingerprint(crypto::as_bytes(id));
    discovery_.note_discovered_peer(DiscoveredPeer{id, name, host, fingerprint, os, port});
    reconcile_trust_ids();
    return {};
}

}  // namespace crvn::engine
