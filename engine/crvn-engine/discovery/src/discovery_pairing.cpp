// Pairing carriers: the outbound offer (datagrams, sent when the engine's
// pairing machine finds one due), the acknowledgement (datagram, TCP frame and DNS-SD record) and
// the rejection (datagram and TCP frame). Codes never reach a log line.

#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/discovery.h>
#include <crvn/discovery/pairing_text.h>

#include <algorithm>

namespace crvn::discovery {
namespace {

std::string yes_no(bool value) {
    return value ? "true" : "false";
}

}  // namespace

// The text names the addressee because the same bytes also go out by multicast and broadcast,
// where other devices receive them. tcp_port is the one chosen in start().
std::string Discovery::pairing_offer_text(const std::string& to_id, const std::string& sas) const {
    return PairingOfferText::make(local_id, display_name, to_id, sas, tcp_port).to_text();
}

// Sends one offer up to four times: to the host on the discovery port and on its own port, then to
// the multicast group and as a broadcast, which can still arrive when the known host is empty or
// outdated. Without a socket nothing is sent or counted.
void Discovery::send_pairing_offer(const std::string& peer_id, const std::string& sas,
                                   const std::string& host, std::uint16_t port) {
    if (!udp) {
        return;
    }
    const std::string text = pairing_offer_text(peer_id, sas);
    bool unicast_ok = false;
    if (!host.empty()) {
        unicast_ok = send_udp(text, host, kDiscoveryPort);
        // The send stands left of || so that it runs even after the first one succeeded; the other
        // way round, a true unicast_ok would skip it. One success of the two is enough.
        unicast_ok = send_udp(text, host, port) || unicast_ok;
    }
    (void)udp->send_v4(text, kMulticastGroupV4, kDiscoveryPort);
    (void)udp->send_v4(text, kBroadcastV4, kDiscoveryPort);
    // Counts offers, not datagrams: the copies above add one in total.
    bump(pairing_offer_tx);
    last_mdns_event =
        "pairing_offer_tx to=" + peer_id + "@" + host + " unicast_ok=" + yes_no(unicast_ok);
    log::info(kDiscoveryLogTarget, "pairing offer sent",
              {{"to_id", peer_id},
               {"host", host},
               {"unicast_ok", unicast_ok},
               {"event", "pairing_offer_sent"}});
}

// Tries each carrier in turn, since the sender cannot know which of them reaches the peer. A
// failed datagram or TCP frame only shows in the status line and does not stop the rest.
void Discovery::send_pairing_ack(const DiscoveredPeer& peer, const std::string& sas) {
    const std::string where = peer.id + "@" + peer.host + ":" + std::to_string(peer.port);
    // Without a socket the TCP frame and the DNS-SD record still carry the answer.
    if (!udp) {
        const bool tcp_ok = env_.send_ack_tcp(peer.host, peer.port, local_id, peer.id, sas);
        last_mdns_event = "pairing_ack_tx to=" + where + " udp=no_sock tcp_ok=" + yes_no(tcp_ok);
        log::info(kDiscoveryLogTarget, "pairing ack tx (tcp only)",
                  {{"to", peer.id}, {"host", peer.host}, {"port", peer.port}, {"tcp_ok", tcp_ok}});
        publish_pairing_ack(peer.id, sas);
        return;
    }
    const std::string text = PairingAckText{local_id, peer.id, sas}.to_text();
    const bool udp_ok = send_udp(text, peer.host, kDiscoveryPort);
    (void)udp->send_v4(text, kMulticastGroupV4, kDiscoveryPort);
    (void)udp->send_v4(text, kBroadcastV4, kDiscoveryPort);
    const bool tcp_ok = env_.send_ack_tcp(peer.host, peer.port, local_id, peer.id, sas);
    last_mdns_event =
        "pairing_ack_tx to=" + where + " udp_ok=" + yes_no(udp_ok) + " tcp_ok=" + yes_no(tcp_ok);
    log::info(kDiscoveryLogTarget, "pairing ack tx",
              {{"to", peer.id},
               {"host", peer.host},
               {"port", peer.port},
               {"unicast_ok", udp_ok},
               {"tcp_ok", tcp_ok}});
    // Comes last, and its own status then replaces the line set above in last_mdns_event, unless
    // registering the record fails.
    publish_pairing_ack(peer.id, sas);
}

// A rejection goes only to the given host, neither to the group nor as a broadcast, and leaves no
// record behind.
void Discovery::send_pairing_reject(const std::string& host, std::uint16_t port,
                                    const std::string& peer_id, bool over_tcp) {
    const std::string text = PairingRejectText{local_id, peer_id}.to_text();
    bool udp_ok = false;
    if (udp) {
        udp_ok = send_udp(text, host, kDiscoveryPort);
        if (!(port == kDiscoveryPort && !udp_ok)) {
            udp_ok = send_udp(text, host, port) || udp_ok;
        }
    }
    // With over_tcp false the call is not made at all, and tcp_ok is reported as false.
    const bool tcp_ok = over_tcp && env_.send_reject_tcp(host, port, local_id, peer_id);
    last_mdns_event = "pairing_reject_tx to=" + peer_id + "@" + host + " udp_ok=" + yes_no(udp_ok) +
                      " tcp_ok=" + yes_no(tcp_ok);
    log::info(kDiscoveryLogTarget, "pairing reject tx",
              {{"to", peer_id},
               {"host", host},
               {"port", port},
               {"udp_ok", udp_ok},
               {"tcp_ok", tcp_ok},
               {"event", "pairing_reject_sent"}});
}

// Holds acknowledgements and the like until take_pairing_events collects them. When the queue is
// full, the new event is dropped and counted, and those already waiting keep their place.
void Discovery::hand_pairing_text(PairingEvent event) {
    if (pairing_events.size() >= kMaxPairingEvents) {
        bump(datagrams_dropped);
        return;
    }
    pairing_events.push_back(std::move(event));
}

void Discovery::hand_pairing_request(InboundPairingOffer offer) {
    // A repeat of a request still waiting here adds nothing (the device
    // sends one a second); it only keeps whether its host was heard before.
    for (auto& waiting : pairing_requests) {
        // Sender, code and host must all agree. The same device with a new code, or seen at
        // another host, is a request of its own.
        if (waiting.from_id == offer.from_id && waiting.sas == offer.sas &&
            waiting.host == offer.host) {
            waiting.located = waiting.located || offer.located;
            return;
        }
    }
    if (pairing_requests.size() >= kMaxPairingEvents) {
        // A request from a host heard before takes the place of the oldest
        // one only a datagram's claimed source tells apart.
        const auto weak = std::find_if(pairing_requests.begin(), pairing_requests.end(),
                                       [](const auto& r) { return !r.located; });
        // Counted once on either path, because a full queue loses exactly one request: the new one
        // or the one it displaces.
        bump(datagrams_dropped);
        // The new request is dropped if its host was not heard before, or if every waiting one
        // already has a known host. Otherwise the oldest unlocated one makes way and the size
        // stays at the limit.
        if (!offer.located || weak == pairing_requests.end()) {
            return;
        }
        pairing_requests.erase(weak);
    }
    pairing_requests.push_back(std::move(offer));
}

// Hands over the waiting requests, oldest first, and leaves the queue empty so that none is
// delivered twice.
std::vector<InboundPairingOffer> Discovery::take_pairing_requests() {
    std::vector<InboundPairingOffer> out(std::make_move_iterator(pairing_requests.begin()),
                                         std::make_move_iterator(pairing_requests.end()));
    // Moving the elements out does not remove them: without this, emptied shells would stay queued
    // and count towards the limit.
    pairing_requests.clear();
    return out;
}

// Same handover as take_pairing_requests, for the events queued by hand_pairing_text.
std::vector<PairingEvent> Discovery::take_pairing_events() {
    std::vector<PairingEvent> out(std::make_move_iterator(pairing_events.begin()),
                                  std::make_move_iterator(pairing_events.end()));
    pairing_events.clear();
    return out;
}

// Enters a device met through pairing into the peer table. It ignores this device itself and any
// peer without an id or a usable fingerprint, which prune() would throw out again anyway.
void Discovery::note_pairing_peer(DiscoveredPeer peer) {
    if (peer.id.empty() || peer.id == local_id || peer.fingerprint_suffix.size() < 4 ||
        peer.fingerprint_suffix == "0000") {
        return;
    }
    const std::string id = peer.id;
    // No evidence is named here, so the default of upsert_peer applies, whereas gossip and mDNS
    // pass Evidence::Claimed.
    upsert_peer(std::move(peer));
    set_via(id, "pairing");
}

}  // namespace crvn::discovery
