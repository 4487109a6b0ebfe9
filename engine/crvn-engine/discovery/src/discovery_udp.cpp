// The datagram pump: beacons, neighbour lists and transfer invitations out,
// the six kinds in, and forwarding of beacons towards other subnets.

#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/discovery.h>

#include <algorithm>

namespace crvn::discovery {
namespace {

struct Target {
    std::string host;
    std::uint16_t port;  // 0: the discovery port only
};

// A fingerprint the sender wrote must be the one its id gives; a short one
// stands for "unknown" and is filled in from the id.
std::optional<std::string> fingerprint_for(const std::string& id, const std::string& written) {
    const std::string expected = crypto::short_fingerprint(crypto::as_bytes(id));
    if (written.size() < 4) {
        return expected;
    }
    if (written != expected) {
        return std::nullopt;
    }
    return written;
}

}  // namespace

void Discovery::send_group(const std::string& text, bool subnets) {
    if (!udp) {
        return;
    }
    (void)udp->send_v4(text, kMulticastGroupV4, kDiscoveryPort);
    (void)udp->send_v4(text, kBroadcastV4, kDiscoveryPort);
    if (subnets) {
        for (const Ipv4& b : subnet_broadcasts(interfaces())) {
            (void)udp->send_v4(text, b, kDiscoveryPort);
        }
    }
}

void Discovery::send_beacon_round(Instant t) {
    const std::string beacon = beacon_text(local_id, display_name, tcp_port, os, xfer_pack);
    // Every trusted device, and a bounded number of the others (the ones
    // heard from most recently), so a flood of sightings never multiplies
    // into a flood of datagrams from this device; and only where the
    // evidence for each reaches, so no text, and no datagram that merely
    // claims a source, can aim this device at a bystander.
    std::vector<Target> targets;
    std::vector<std::pair<Instant, Target>> others;
    for (const DiscoveredPeer& p : peers) {
        const Reach reach = unicast_reach(p, t);
        if (reach == Reach::None) {
            continue;
        }
        Target target{p.host, reach == Reach::OwnPort ? p.port : std::uint16_t{0}};
        if (is_trusted(p.id)) {
            targets.push_back(std::move(target));
        } else if (!second_hand.contains(p.id)) {
            const auto seen = last_seen.find(p.id);
            others.emplace_back(seen == last_seen.end() ? Instant{} : seen->second,
                                std::move(target));
        }
    }
    const std::size_t keep = std::min(others.size(), kMaxUntrustedUnicastPerRound);
    std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(keep),
                      others.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < keep; ++i) {
        targets.push_back(std::move(others[i].second));
    }
    if (udp) {
        send_group(beacon, true);
        // Each address and port once a round, however many entries stand
        // there: entries placed at one host (made-up devices, absent
        // trusted ones) must not multiply what this device sends that host.
        std::vector<std::pair<std::string_view, std::uint16_t>> to;
        to.reserve(targets.size() * 2);
        const auto add = [&](const std::string& host, std::uint16_t port) {
            const std::pair<std::string_view, std::uint16_t> at{host, port};
            if (std::find(to.begin(), to.end(), at) == to.end()) {
                to.push_back(at);
            }
        };
        for (const Target& target : targets) {
            add(target.host, kDiscoveryPort);
            if (target.port != 0) {
                add(target.host, target.port);
            }
        }
        for (const auto& [host, port] : to) {
            send_udp(beacon, std::string(host), port);
        }
        const Instant fresh_at = now();
        std::vector<DiscoveredPeer> fresh;
        for (const DiscoveredPeer& p : peers) {
            if (fresh_first_hand(p, fresh_at)) {
                fresh.push_back(p);
            }
        }
        if (const auto text = neighbour_text(fresh)) {
            const std::string list = std::string(kNeighbourTag) + "|" + local_id + "|" + *text;
            send_group(list, true);
            for (const auto& [host, port] : to) {
                if (port == kDiscoveryPort) {
                    send_udp(list, std::string(host), kDiscoveryPort);
                }
            }
        }
        if (xfer_pack) {
            if (const auto invite = xfer_invite_text(local_id, tcp_port, *xfer_pack)) {
                for (const auto& [host, port] : to) {
                    send_udp(*invite, std::string(host), port);
                }
                send_group(*invite, false);
                last_mdns_event = "xfer_invite_tx to=" + std::string(split_bars(*xfer_pack)[0]);
            }
        }
    }
    bump(beacon_tx);
    last_beacon = t;
}

void Discovery::pump_udp() {
    const bool own_pass = !pass_interfaces_;
    if (own_pass) {
        pass_interfaces_ = env_.interfaces();
    }
    struct Reset {
        std::optional<std::vector<LanInterface>>& cache;
        bool own;
        ~Reset() {
            if (own) {
                cache.reset();
            }
        }
    } reset{pass_interfaces_, own_pass};
    const Instant t = now();
    if (!last_beacon || t - *last_beacon >= kBeaconInterval) {
        send_beacon_round(t);
    }
    if (!udp) {
        return;
    }
    // All waiting datagrams are received before any is handled, up to the
    // per-tick cap; the rest wait in the socket for the next tick.
    std::vector<ReceivedDatagram> received;
    while (received.size() < kMaxDatagramsPerTick) {
        auto result = udp->receive(kReceiveBuffer);
        if (auto* d = std::get_if<ReceivedDatagram>(&result)) {
            received.push_back(std::move(*d));
        } else {
            const auto ec = std::get<std::error_code>(result);
            if (ec == std::errc::message_size) {
                bump(datagrams_dropped);
            }
            break;
        }
    }
    for (const ReceivedDatagram& d : received) {
        handle_datagram(d);
    }
}

void Discovery::reflect_beacon(const std::string& bytes, const std::string& host,
                               const std::string& from_id) {
    const Instant t = now();
    // Each copy would cost a datagram per peer: a replay from one host is
    // forwarded no more often than the device's own rounds.
    if (!has_reflect_budget(t) || !first_of_round(host, from_id, t)) {
        return;
    }
    const auto text = reflected_text(bytes, host);
    if (!text) {
        return;
    }
    Counter sent = 0;
    // Sending changes nothing in the table, so it is walked in place, and
    // only while this second's budget lasts: to each host the beacon round
    // would reach, once however many entries stand there.
    std::vector<std::string_view> hosts;
    for (const DiscoveredPeer& p : peers) {
        if (!has_reflect_budget(t)) {
            break;
        }
        if (p.host == host || unicast_reach(p, t) == Reach::None ||
            std::find(hosts.begin(), hosts.end(), p.host) != hosts.end()) {
            continue;
        }
        hosts.push_back(p.host);
        if (take_reflect_budget(t) && send_udp(*text, p.host, kDiscoveryPort)) {
            bump(sent);
        }
    }
    const auto from = parse_ipv4(host);
    for (const LanInterface& lan : preferred_lan_interfaces(interfaces())) {
        const bool same_24 =
            from && std::equal(lan.address.begin(), lan.address.begin() + 3, from->begin());
        if (same_24 || lan.broadcast == Ipv4{0, 0, 0, 0}) {
            continue;
        }
        if (take_reflect_budget(t) && send_udp(*text, ipv4_text(lan.broadcast), kDiscoveryPort)) {
            bump(sent);
        }
    }
    if (sent != 0) {
        log::debug(kDiscoveryLogTarget, "beacon reflected cross-subnet",
                   {{"from", host}, {"peers", sent}});
    }
}

bool Discovery::first_of_round(const std::string& host, const std::string& from_id, Instant t) {
    const auto key = std::pair{host, from_id};
    if (const auto it = reflected_at_.find(key); it != reflected_at_.end()) {
        if (t >= it->second && t - it->second < kReflectRoundGap) {
            return false;
        }
        it->second = t;
        return true;
    }
    if (reflected_at_.size() >= kMaxReflectedSenders) {
        std::erase_if(reflected_at_, [&](const auto& e) {
            return t < e.second || t - e.second >= kReflectRoundGap;
        });
        if (reflected_at_.size() >= kMaxReflectedSenders) {
            // As many senders as this within one round: the second's
            // budget is spent long before they are.
            return false;
        }
    }
    reflected_at_.emplace(key, t);
    return true;
}

bool Discovery::has_reflect_budget(Instant t) const {
    const bool new_window =
        !reflect_window_ || t - *reflect_window_ >= std::chrono::seconds(1) || t < *reflect_window_;
    return new_window || reflected_in_window_ < kMaxReflectedPerSecond;
}

bool Discovery::take_reflect_budget(Instant t) {
    if (!reflect_window_ || t - *reflect_window_ >= std::chrono::seconds(1) ||
        t < *reflect_window_) {
        reflect_window_ = t;
        reflected_in_window_ = 0;
    }
    if (reflected_in_window_ >= kMaxReflectedPerSecond) {
        return false;
    }
    ++reflected_in_window_;
    return true;
}

void Discovery::handle_datagram(const ReceivedDatagram& received) {
    const auto parsed =
        parse_datagram(received.bytes, {received.source, received.source_ipv6},
                       [this](std::string_view origin) { return is_unicast_target(origin); });
    if (!parsed) {
        bump(datagrams_dropped);
        return;
    }
    const std::string& host = parsed->host;
    const Instant t = now();

    if (const auto* n = std::get_if<NeighbourDatagram>(&parsed->body)) {
        if (n->from_id == local_id) {
            return;
        }
        bump(beacon_rx);
        const Counter taken = ingest_gossip(n->text);
        if (taken != 0) {
            last_mdns_event = "near_gossip_rx from=" + n->from_id + " n=" + std::to_string(taken);
        }
        return;
    }
    if (const auto* b = std::get_if<BeaconDatagram>(&parsed->body)) {
        if (b->from_id == local_id) {
            return;
        }
        const auto fp = fingerprint_for(b->from_id, b->fingerprint);
        if (!fp) {
            bump(datagrams_dropped);
            log::debug(kDiscoveryLogTarget, "beacon dropped: fingerprint does not match id",
                       {{"id", b->from_id}, {"host", host}});
            return;
        }
        const std::uint16_t port = b->port.value_or(tcp_port);
        bump(beacon_rx);
        last_mdns_event = "beacon " + b->name + "@" + host;
        if (b->hint && b->hint->to_id == local_id && port != 0 && is_lan_ipv4(host)) {
            const auto& h = *b->hint;
            xfer_invite = XferInvite{b->from_id, host, h.name, h.bytes, port, h.count};
            last_mdns_event = "beacon_xfer_rx from=" + b->from_id + "@" + host + ":" +
                              std::to_string(port) + " n=" + std::to_string(h.count) +
                              " name=" + h.name;
            log::info(kDiscoveryLogTarget, "beacon xfer pull hint",
                      {{"id", b->from_id},
                       {"host", host},
                       {"port", port},
                       {"count", h.count},
                       {"xname", h.name}});
        }
        upsert_peer(DiscoveredPeer{b->from_id, b->name, host, *fp, b->os, port},
                    parsed->forwarded ? Evidence::Claimed : Evidence::Source);
        set_via(b->from_id, "beacon");
        // Forwarded only for a device steadily heard where it is known: a
        // burst of beacons under made-up ids, or a replay of a device's
        // beacon from another host, is not passed on to every peer.
        const auto sender = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
            return p.id == b->from_id && p.host == host;
        });
        if (!parsed->forwarded && is_unicast_target(host) && udp && sender != peers.end() &&
            unicast_reach(*sender, t) != Reach::None) {
            reflect_beacon(received.bytes, host, b->from_id);
        }
        return;
    }
    if (const auto* x = std::get_if<XferInviteDatagram>(&parsed->body)) {
        if (x->from_id == local_id || x->to_id != local_id) {
            return;
        }
        const std::uint16_t port = x->port.value_or(tcp_port);
        if (!is_lan_ipv4(host) || port == 0 || x->from_id.empty()) {
            return;
        }
        xfer_invite = XferInvite{x->from_id, host, x->name, x->bytes, port, x->count};
        last_mdns_event = "xfer_invite_rx from=" + x->from_id + "@" + host + ":" +
                          std::to_string(port) + " n=" + std::to_string(x->count) +
                          " name=" + x->name;
        log::info(kDiscoveryLogTarget, "udp xfer invite",
                  {{"from_id", x->from_id},
                   {"host", host},
                   {"port", port},
                   {"count", x->count},
                   {"xname", x->name}});
        return;
    }
    if (const auto* o = std::get_if<OfferDatagram>(&parsed->body)) {
        if (o->from_id.empty() || o->from_id == local_id) {
            return;
        }
        if (o->to_id != local_id) {
            log::warn(kDiscoveryLogTarget,
                      "pairing offer dropped: to_id != local_id (peer id churn?)",
                      {{"from_id", o->from_id},
                       {"to_id", o->to_id},
                       {"local", local_id},
                       {"host", host}});
            return;
        }
        const auto fp = fingerprint_for(o->from_id, o->fingerprint);
        if (!fp) {
            bump(datagrams_dropped);
            log::debug(kDiscoveryLogTarget, "pairing offer dropped: fingerprint does not match id",
                       {{"from_id", o->from_id}, {"host", host}});
            return;
        }
        const std::uint16_t port = o->port.value_or(tcp_port);
        bump(pairing_offer_rx);
        // The code is shown to the user only; it stays out of logs and events.
        last_mdns_event = "pairing_offer from=" + o->name + "@" + host;
        log::info(kDiscoveryLogTarget, "pairing offer received",
                  {{"from_id", o->from_id},
                   {"from_name", o->name},
                   {"host", host},
                   {"event", "pairing_offer_received"}});
        // Heard from before this offer, by a datagram from that address.
        const bool heard_before = std::any_of(
            peers.begin(), peers.end(),
            [&](const DiscoveredPeer& p) { return p.host == host && heard_first_hand(p); });
        // An offer never tells where a trusted device is: it is answered
        // where the device is known.
        if (!is_trusted(o->from_id)) {
            upsert_peer(DiscoveredPeer{o->from_id, o->name, host, *fp, "", port});
            set_via(o->from_id, "pairing");
        }
        // Which request is shown, and whether this one was turned away
        // already, is the engine's pairing machine's to judge.
        hand_pairing_request(InboundPairingOffer{o->from_id, o->name, o->sas, o->fingerprint, host,
                                                 t, port, heard_before});
        return;
    }
    // Acknowledgements and rejections are the engine's to judge: the
    // datagram's source is only what it claims.
    if (const auto* a = std::get_if<PairingAckText>(&parsed->body)) {
        if (a->to_id != local_id || a->from_id == local_id) {
            return;
        }
        last_mdns_event = "pairing_ack from=" + a->from_id + "@" + host;
        hand_pairing_text(
            PairingEvent{TextCarrier::Datagram, TextKind::Ack, host, false, a->to_text(), t});
        return;
    }
    if (const auto* r = std::get_if<PairingRejectText>(&parsed->body)) {
        if (r->to_id != local_id || r->from_id == local_id) {
            return;
        }
        last_mdns_event = "pairing_reject from=" + r->from_id + "@" + host;
        log::info(kDiscoveryLogTarget, "pairing reject rx",
                  {{"from_id", r->from_id}, {"host", host}, {"event", "pairing_reject_received"}});
        hand_pairing_text(
            PairingEvent{TextCarrier::Datagram, TextKind::Reject, host, false, r->to_text(), t});
    }
}

}  // namespace crvn::discovery
