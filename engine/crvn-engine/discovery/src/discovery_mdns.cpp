// DNS-SD records of this device (main, near, xfer, pack) and the pump that
// turns browse events into sightings, acknowledgements and invitations.

#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/discovery/discovery.h>
#include <crvn/discovery/gossip.h>
#include <crvn/discovery/pairing_text.h>

#include <algorithm>

namespace crvn::discovery {
namespace {

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte characters in a
// name pass through untouched. pump_mdns uses it on both sides of its comparisons.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The near value cut by whole entries so that "near=..." fits one TXT string.
std::string cap_near_value(std::string text) {
    // The key and its '=' share the TXT string with the value, so the value gets five bytes less
    // than kMaxTxtString.
    const std::size_t room = kMaxTxtString - std::string_view("near=").size();
    while (text.size() > room) {
        // With room for 10, "aaaa;bbbb;cccc" (14 bytes) is cut at index 9 to "aaaa;bbbb". A single
        // entry that is too long has no separator to cut at and gives an empty value, which
        // publish_near takes as nothing to publish.
        const auto cut = text.rfind(';');
        if (cut == std::string::npos) {
            return {};
        }
        text.resize(cut);
    }
    return text;
}

std::string counter_text(Counter n) {
    return std::to_string(n);
}

}  // namespace

// Short form of the own id used in the labels of the records, so that those of different devices
// can be told apart.
std::string Discovery::h8() const {
    return hex_prefix(local_id, 8);
}

// Every record of this device is built here, which gives them all a cleaned label, a host name
// derived from it and the TCP port in force at the time of the call. Published records keep the
// old port until they are registered again.
ServiceDescription Discovery::record(std::string label, TxtProperties txt) const {
    ServiceDescription d;
    d.label = service_label(label);
    d.host_name = d.label + ".local.";
    d.port = tcp_port;
    for (auto& [key, value] : txt) {
        value = cap_txt_value(key, value);
    }
    d.txt = std::move(txt);
    return d;
}

// TXT entries that let a receiver tie a record to a device: handle_resolved checks fp against id
// and takes no peer from a record lacking either. The optional first pair sits right behind the id
// and carries the record's own payload, such as "xfer" or "pack".
TxtProperties Discovery::identity_txt(std::string_view first_key, std::string first_value) const {
    TxtProperties txt{{"id", local_id}};
    if (!first_key.empty()) {
        txt.emplace_back(std::string(first_key), std::move(first_value));
    }
    txt.emplace_back("ver", "1");
    txt.emplace_back("fp", crypto::short_fingerprint(crypto::as_bytes(local_id)));
    txt.emplace_back("name", display_name);
    return txt;
}

ServiceDescription Discovery::main_record() const {
    std::string tail = h8();
    // When no hex prefix can be had, the first eight characters of the id are used as they stand;
    // std::min lets a shorter id through whole. The tail separates two devices that share a
    // display name.
    if (tail.empty()) {
        tail = local_id.substr(0, std::min<std::size_t>(8, local_id.size()));
    }
    TxtProperties txt = identity_txt({}, {});
    txt.emplace_back("os", os.empty() ? std::string("unknown") : os);
    return record(display_name + "-" + tail, std::move(txt));
}

// Keeps one pull hint at a time. The hint is stored in xfer_pack even without mDNS, and a changed
// hint replaces the record of the one before.
void Discovery::publish_xfer_pull(const std::string& to_id, std::uint32_t count,
                                  std::uint64_t bytes, const std::string& file_name) {
    const std::string hint = pull_hint_text(to_id, count, bytes, file_name);
    if (!mdns) {
        xfer_pack = hint;
        last_mdns_event = "mdns_xfer_pack_only to=" + to_id;
        return;
    }
    // Both parts matter: the same hint is skipped only while its record is live. After a failed
    // registration xfer_name is empty, so calling again with the same hint tries once more.
    if (xfer_pack == hint && mdns->xfer_name) {
        return;
    }
    xfer_pack = hint;
    // The old record is withdrawn and its name cleared before the new one is registered, so a
    // failure below leaves no name that would later be unregistered twice.
    if (mdns->xfer_name) {
        mdns->responder->unregister(*mdns->xfer_name);
        mdns->xfer_name.reset();
    }
    TxtProperties txt = identity_txt("xfer", hint);
    txt.emplace_back("n", std::to_string(count));
    txt.emplace_back("sz", std::to_string(bytes));
    const auto name =
        mdns->responder->register_service(record("xfer-" + h8() + "-" + hex_prefix(to_id, 4), txt));
    if (!name) {
        log::warn(kDiscoveryLogTarget, "mdns xfer register failed", {{"error", name.error()}});
        return;
    }
    mdns->xfer_name = *name;
    last_mdns_event = "mdns_xfer_tx to=" + to_id + " n=" + std::to_string(count);
    log::info(kDiscoveryLogTarget, "mdns xfer pull published",
              {{"to_id", to_id},
               {"file_count", count},
               {"total_bytes", bytes},
               {"safe_name", safe_file_name(file_name)}});
}

// The stored hint goes in any case; the record is withdrawn only if one was registered.
void Discovery::clear_xfer_pull() {
    xfer_pack.reset();
    if (mdns && mdns->xfer_name) {
        mdns->responder->unregister(*mdns->xfer_name);
        mdns->xfer_name.reset();
        last_mdns_event = "mdns_xfer_cleared";
    }
}

// Publishes the acknowledgement as a record of its own, the third way beside the datagram and the
// TCP frame in send_pairing_ack. The pack names the addressee first, so other devices that resolve
// it can tell that it is not for them.
void Discovery::publish_pairing_ack(const std::string& peer_id, const std::string& code) {
    const std::string pack = peer_id + "|" + code;
    if (!mdns) {
        last_mdns_event = "mdns_ack_pack_only to=" + peer_id;
        return;
    }
    // The same answer again keeps its record: registering it anew would
    // send its goodbye, probes and announcements once more each time.
    if (mdns->pack_name && mdns->pack_text == pack) {
        last_mdns_event = "mdns_ack_tx to=" + peer_id;
        return;
    }
    // Only one acknowledgement is published at a time: an answer to another peer, or with another
    // code, takes down the previous one.
    if (mdns->pack_name) {
        mdns->responder->unregister(*mdns->pack_name);
        mdns->pack_name.reset();
        mdns->pack_text.reset();
    }
    // The label tells acknowledgements apart without showing the code itself:
    // instance names end up in browse events and diagnostics.
    const std::string tag = crypto::sha256_hex(pack).substr(0, 4);
    const auto name = mdns->responder->register_service(
        record("ack-" + h8() + "-" + tag, identity_txt("pack", pack)));
    if (!name) {
        log::warn(kDiscoveryLogTarget, "mdns pairing ack register failed",
                  {{"error", name.error()}});
        return;
    }
    // Name and text are stored together and only after success, so a failed attempt does not look
    // like a repeat and the next call registers again.
    mdns->pack_name = *name;
    mdns->pack_text = pack;
    last_mdns_event = "mdns_ack_tx to=" + peer_id;
    log::info(kDiscoveryLogTarget, "pairing acknowledgement published",
              {{"to_id", peer_id}, {"event", "pairing_ack_published"}});
}

// Runs on each tick but does work at most once per kNearRepublish. last_near_publish advances only
// after a successful registration, so a pass that had nothing to list, or that failed, is tried
// again on the next tick.
void Discovery::publish_near(Instant t) {
    if (last_near_publish && t - *last_near_publish < kNearRepublish) {
        return;
    }
    if (peers.empty()) {
        return;
    }
    // Only peers heard directly are passed on. Listing second-hand ones would let a departed
    // device circulate between neighbours that keep repeating each other.
    std::vector<DiscoveredPeer> fresh;
    for (const DiscoveredPeer& p : peers) {
        if (fresh_first_hand(p, t)) {
            fresh.push_back(p);
        }
    }
    const auto text = neighbour_text(fresh);
    if (!text || !mdns) {
        return;
    }
    const std::string near = cap_near_value(*text);
    // The returns up to here come before the old record is withdrawn, so the last published list
    // stays up when there is nothing to replace it with.
    if (near.empty()) {
        return;
    }
    if (mdns->near_name) {
        mdns->responder->unregister(*mdns->near_name);
        mdns->near_name.reset();
    }
    TxtProperties txt{
        {"id", local_id},       {"near", near},
        {"ver", "1"},           {"fp", crypto::short_fingerprint(crypto::as_bytes(local_id))},
        {"name", display_name}, {"os", os}};
    const auto name = mdns->responder->register_service(record("near-" + h8(), std::move(txt)));
    if (!name) {
        log::warn(kDiscoveryLogTarget, "mdns near register failed", {{"error", name.error()}});
        return;
    }
    mdns->near_name = *name;
    last_near_publish = t;
    last_mdns_event = "mdns_near_tx n=" + std::to_string(peers.size());
}

// Picks the address for reaching the sender: only LAN IPv4 addresses count, and nullopt means the
// record had none.
std::optional<std::string> Discovery::chosen_address(const MdnsResolved& event) const {
    std::vector<std::string> usable;
    for (const std::string& a : event.addresses) {
        if (is_lan_ipv4(a)) {
            usable.push_back(a);
        }
    }
    if (usable.empty()) {
        return std::nullopt;
    }
    // The local subnets are consulted only when there is a choice. With several candidates, the
    // ordering by this device's own subnets decides which one comes first.
    if (usable.size() > 1) {
        std::vector<std::pair<Ipv4, Ipv4>> subnets;
        for (const LanInterface& lan : interfaces()) {
            subnets.emplace_back(lan.address, lan.netmask);
        }
        usable = order_by_local_subnet(std::move(usable), subnets);
    }
    return usable.front();
}

void Discovery::pump_mdns() {
    if (!mdns) {
        return;
    }
    std::vector<MdnsEvent> events;
    // The cap bounds the work of one tick when many devices announce at once; events beyond it are
    // left with the responder for a later tick.
    while (events.size() < kMaxMdnsEventsPerTick) {
        auto event = mdns->responder->try_take_event();
        if (!event) {
            break;
        }
        events.push_back(std::move(*event));
    }
    const Instant t = now();
    for (const MdnsEvent& event : events) {
        if (const auto* f = std::get_if<MdnsFound>(&event)) {
            bump(mdns_found);
            last_mdns_event = "found " + f->full_name + " (" + f->service_type + ")";
            log::info(kDiscoveryLogTarget, "mdns ServiceFound",
                      {{"fullname", f->full_name}, {"ty", f->service_type}});
            // A found event brings only a name, no id or address, so it cannot create a peer. It
            // is matched by text against known peers instead: one named "Desk" matches
            // "desk-ab12", and so does the start of a known id. The mark in mdns_seen then delays
            // its removal in prune().
            const std::string lower = ascii_lower(f->full_name);
            for (const DiscoveredPeer& p : peers) {
                const std::string name = ascii_lower(p.name);
                const bool by_name = !name.empty() && lower.find(name) != std::string::npos;
                const bool by_id = p.id.size() >= 8 &&
                                   lower.find(ascii_lower(p.id.substr(0, 8))) != std::string::npos;
                if (by_name || by_id) {
                    mdns_seen[p.id] = t;
                }
            }
        } else if (const auto* r = std::get_if<MdnsRemoved>(&event)) {
            // A removal is only counted and logged. The peer stays until prune() finds it too old,
            // so a brief withdrawal, such as a record being replaced, does not make a device
            // vanish.
            bump(mdns_removed);
            last_mdns_event = "removed " + r->full_name;
            log::info(kDiscoveryLogTarget, "mdns ServiceRemoved retained",
                      {{"fullname", r->full_name}, {"peers", peers.size()}});
        } else if (const auto* o = std::get_if<MdnsOther>(&event)) {
            last_mdns_event = "other " + o->description;
        } else if (const auto* resolved = std::get_if<MdnsResolved>(&event)) {
            handle_resolved(*resolved);
            // handle_resolved uses mdns without testing it, so the handle is checked again before
            // another event is passed on.
            if (!mdns) {
                return;
            }
        }
    }
}

// Reads one resolved record for everything it may carry: acknowledgement, pull hint, neighbour
// list and the sender's identity, in that order. The caller must make sure that mdns is set.
void Discovery::handle_resolved(const MdnsResolved& event) {
    bump(mdns_resolved);
    last_mdns_event = "resolved " + event.full_name;
    log::info(kDiscoveryLogTarget, "mdns ServiceResolved", {{"fullname", event.full_name}});
    // This catches the own main record by its name; the own near, xfer and ack records have other
    // names and are caught later by their id.
    if (event.full_name == mdns->full_name) {
        return;
    }
    const std::string& own = mdns->own_id;
    const std::string id = txt_value(event.txt, "id").value_or("");
    const std::string fp = txt_value(event.txt, "fp").value_or("");
    // A record whose fingerprint is not the one its id gives is dropped whole.
    if (!id.empty() && fp.size() >= 4 && fp != crypto::short_fingerprint(crypto::as_bytes(id))) {
        bump(mdns_dropped);
        log::debug(kDiscoveryLogTarget, "mdns record dropped: fingerprint does not match id",
                   {{"fullname", event.full_name}});
        return;
    }
    const auto host = chosen_address(event);

    // Only an acknowledgement addressed to this device, from a sender with an id, is handed on. A
    // missing LAN address does not stop it; the event then carries an empty host.
    if (const auto pack = txt_value(event.txt, "pack")) {
        if (const auto parts = parse_ack_pack(*pack); parts && parts->first == own && !id.empty()) {
            // The record's address is only what it claims: the engine judges.
            last_mdns_event = "mdns_ack_rx from=" + id;
            log::info(kDiscoveryLogTarget, "pairing acknowledgement received",
                      {{"from", id}, {"event", "pairing_ack_received"}});
            hand_pairing_text(PairingEvent{TextCarrier::DnsSd, TextKind::Ack, host.value_or(""),
                                           false, PairingAckText{id, own, parts->second}.to_text(),
                                           now()});
        }
    }
    if (const auto xfer = txt_value(event.txt, "xfer")) {
        if (const auto hint = parse_pull_hint(*xfer); hint && hint->to_id == own) {
            // An invitation is useful only if the files can be fetched, so it needs another
            // device's id, a LAN address and a port other than 0. A newer one overwrites the last.
            if (!id.empty() && id != own && host && is_lan_ipv4(*host) && event.port != 0) {
                xfer_invite =
                    XferInvite{id, *host, hint->name, hint->bytes, event.port, hint->count};
                last_mdns_event = "mdns_xfer_rx from=" + id + "@" + *host + ":" +
                                  std::to_string(event.port) + " n=" + std::to_string(hint->count) +
                                  " name=" + hint->name;
                log::info(kDiscoveryLogTarget, "mdns xfer pull hint",
                          {{"from", id},
                           {"host", *host},
                           {"port", event.port},
                           {"count", hint->count},
                           {"xname", hint->name}});
            }
        }
    }
    // Keeps this device from taking in its own neighbour list and from entering itself as a peer.
    if (id == own) {
        return;
    }
    // Handled ahead of the address test below, so the tips count even if the sender's record shows
    // no LAN address.
    if (const auto near = txt_value(event.txt, "near")) {
        const Counter n = ingest_gossip(*near);
        if (n > 0) {
            last_mdns_event = "mdns_near_rx from=" + id + " n=" + counter_text(n);
            log::info(kDiscoveryLogTarget, "mdns near tips ingested", {{"id", id}, {"n", n}});
        }
    }
    const std::string name = txt_value(event.txt, "name").value_or(event.full_name);
    // The earlier check covers only fingerprints of at least four characters; a record with a
    // shorter or missing one gets this far and must not become a peer.
    if (id.empty() || fp.size() < 4 || fp == "0000") {
        log::debug(kDiscoveryLogTarget, "mdns resolve without id/fp identity TXT; skip",
                   {{"fullname", event.full_name}});
        return;
    }
    std::string chosen = host.value_or("");
    if (!host) {
        log::warn(kDiscoveryLogTarget, "mdns resolved without LAN IPv4; keep prior host if any",
                  {{"fullname", event.full_name}});
        // Without an address, only a peer that is already in the table is updated, since it may
        // have a host from before. An unknown one could not be reached and is left out.
        if (std::none_of(peers.begin(), peers.end(),
                         [&](const DiscoveredPeer& p) { return p.id == id; })) {
            return;
        }
    }
    // A resolved record enters as Evidence::Claimed, just like gossip: matching id and fingerprint
    // show that the record is consistent, not who sent it.
    upsert_peer(
        DiscoveredPeer{id, name, chosen, fp, txt_value(event.txt, "os").value_or(""), event.port},
        Evidence::Claimed);
    set_via(id, "mdns");
}

}  // namespace crvn::discovery
