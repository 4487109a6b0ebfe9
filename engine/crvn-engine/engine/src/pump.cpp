// The hub event pump: empties what hub tasks and discovery carriers left for
// the engine and completes pairings.
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/engine/engine.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "trust_rows.h"

namespace crvn::engine {
using detail::known_fp;
using detail::trusted_id;

bool Engine::persist_pairing_trust(const std::string& id, const std::string& name,
                                   const std::string& fingerprint,
                                   std::optional<std::string> binding) {
    // A row needs a known suffix to be kept; a device whose suffix is not
    // known yet is filed under the fingerprint of its id, as it announces it.
    const std::string fp =
        known_fp(fingerprint) ? fingerprint : crypto::short_fingerprint(crypto::as_bytes(id));
    // Trusted now however it was proved: a provisional hold of it goes.
    pairing_.drop_provisional(id);
    const bool durable = binding ? trust_.upsert(id, name, fp, std::string_view(*binding))
                                 : trust_.upsert(id, name, fp);
    if (!durable) {
        log::error(kLogTarget, "pairing trust not written",
                   {{"event", "pairing_trust_not_durable"}, {"peer", id}});
        return false;
    }
    const auto& rows = trust_.records();
    const bool stored =
        std::any_of(rows.begin(), rows.end(), [&](const auto& r) { return r.id == id; });
    if (!stored) {
        log::error(kLogTarget, "pairing trust not stored",
                   {{"event", "pairing_trust_missing"}, {"peer", id}});
        return false;
    }
    // A key vouched for by a verified QR text binds now.
    if (const auto key = qr_keys_.find(id); key != qr_keys_.end()) {
        if (auto bound = trust_.bind_identity_key(id, key->second); !bound) {
            log::warn(kLogTarget, "identity binding backfill failed",
                      {{"error", bound.error().to_string()}, {"peer", id}});
        }
        qr_keys_.erase(key);
    }
    return true;
}

void Engine::withdraw_inbound_request(const std::string& from) {
    log::info(kLogTarget, "pairing request withdrawn by the peer",
              {{"event", "pairing_withdrawn"}, {"from", from}});
    discovery_.last_mdns_event = "pairing_withdrawn from=" + from;
    if (pairing_.withdraw_request(from))
        hub_state_->resolve_pairing_decision(false);
}

void Engine::send_pairing_ack(const DiscoveredPeer& peer, const std::string& sas) {
    discovery_.send_pairing_ack(peer, sas);
    pairing_.note_published_ack(peer.id, sas);
}

void Engine::reject_request(const std::string& host, std::uint16_t port, const std::string& peer_id,
                            const std::string& sas, bool over_tcp) {
    pairing_.note_rejected(peer_id, sas);
    discovery_.send_pairing_reject(host, port, peer_id, over_tcp);
}

void Engine::take_pairing_request(InboundPairingOffer offer, bool over_tcp) {
    auto& hub = *hub_state_;
    if (!over_tcp && trusted_id(trust_, offer.from_id)) {
        // A trusted device is answered where it is known, so a datagram in
        // its name from any other host (a source is only a claim) would only
        // make this device send its answer, and dial, for whoever sent it.
        // The device itself asks from where it is known, or over TCP.
        if (const auto known = known_peer(offer.from_id); !known || known->host != offer.host) {
            log::debug(kLogTarget, "trusted device's request by datagram from elsewhere dropped",
                       {{"from_id", offer.from_id}, {"host", offer.host}});
            return;
        }
        // Each answer costs datagrams, a dial and a new DNS-SD record, and
        // a forged source costs its sender nothing: by datagram, one answer
        // an interval whatever the code. The device repeats its request
        // each second, and over TCP it is answered on its own connection.
        if (pairing_.acknowledged_lately(offer.from_id)) {
            return;
        }
    }
    if (over_tcp && trusted_id(trust_, offer.from_id)) {
        hub.resolve_pairing_decision(true);
        // The answer goes where the device is known, never to the address
        // an offer names; a copy of one answered lately is not sent again.
        auto known = known_peer(offer.from_id);
        if (known && !pairing_.acknowledged_copy(offer.from_id, offer.sas)) {
            send_pairing_ack(*known, offer.sas);
            pairing_.note_acknowledged(offer.from_id, offer.sas);
        }
        return;
    }
    const std::string host = offer.host;
    const std::uint16_t port = offer.port;
    const std::string from = offer.from_id;
    const std::string sas = offer.sas;
    switch (pairing_.take_request(std::move(offer))) {
        case pairing::RequestVerdict::Echo:
            log::info(kLogTarget, "same-SAS re-offer inside echo window; rejecting again",
                      {{"from_id", from}, {"event", "pairing_offer_rejected_echo"}});
            if (over_tcp)
                hub.resolve_pairing_decision(false);
            // A copy by datagram names a source that is only a claim: it is
            // answered by datagram, never by dialling there under the engine
            // lock (the device itself had the rejection on both carriers).
            reject_request(host, port, from, sas, over_tcp);
            break;
        case pairing::RequestVerdict::Repeat:
        case pairing::RequestVerdict::Waiting:
            // Another request is first (or this one was just turned away):
            // its connection must not wait on the answer given to another.
            if (over_tcp)
                hub.resolve_pairing_decision(false);
            break;
        case pairing::RequestVerdict::First:
            break;
    }
}

std::optional<std::string> Engine::take_pairing_text(const discovery::PairingEvent& event) {
    using pairing::AnswerVerdict;
    const auto verdict = pairing_.take(event);
    const std::string via(discovery::to_string(event.carrier));
    switch (verdict) {
        case AnswerVerdict::Queued:
            discovery::bump(discovery_.pairing_ack_rx);
            discovery_.last_mdns_event = "pairing_ack_rx via=" + via + " from=" + event.source;
            return std::nullopt;
        case AnswerVerdict::Ended: {
            const std::string by = pairing_.rejected_by()->empty()
                                       ? pairing_.code_peer().value_or(std::string())
                                       : *pairing_.rejected_by();
            discovery_.last_mdns_event = "pairing_reject_rx via=" + via + " from=" + by;
            log::info(kLogTarget, "pairing rejected by the peer",
                      {{"event", "pairing_rejected"}, {"from", by}, {"via", via}});
            end_outbound_pairing();
            return std::nullopt;
        }
        case AnswerVerdict::Copy:
            log::info(kLogTarget, "pairing reject copy dropped: it ended our offer already",
                      {{"via", via}, {"source", event.source}});
            return std::nullopt;
        case AnswerVerdict::Hint:
            log::info(kLogTarget, "pairing reject heard as a hint only; the offer stays out",
                      {{"via", via}, {"source", event.source}});
            discovery_.last_mdns_event = "pairing_reject_hint via=" + via + " from=" + event.source;
            break;
        default:
            log::info(kLogTarget, "pairing answer dropped",
                      {{"reason", pairing::to_string(verdict)},
                       {"from", pairing_.last_sender()},
                       {"via", via},
                       {"source", event.source}});
            break;
    }
    // A rejection that answers no offer of ours may be the asking device
    // withdrawing the request shown here.
    return pairing_.withdrawal_in(event);
}

void Engine::pump_hub_events() {
    auto& hub = *hub_state_;
    auto& d = discovery_;
    // 1, 2.
    hub.set_local_device_id(d.local_id);
    if (auto note = hub.last_error(); !note.empty())
        d.last_mdns_event = std::move(note);

    // 3. Requests made of this device: by datagram (as the last tick heard
    // them), then over TCP.
    pairing_.set_local_id(d.local_id);
    if (auto from = pairing_.expire_first_request()) {
        d.last_mdns_event = "pairing_inbound_expired from=" + *from;
        log::info(kLogTarget, "inbound pairing offer expired (TTL 120s)",
                  {{"from", *from}, {"event", "pairing_inbound_expired"}});
    }
    for (auto& request : d.take_pairing_requests())
        take_pairing_request(std::move(request), false);
    if (auto hub_offer = hub.take_inbound_pairing_offer())
        take_pairing_request(from_hub_offer(std::move(*hub_offer)), true);
    // 4, 5, 7. Acknowledgements and rejections from every carrier, as they
    // came: the pairing machine judges each by one rule of evidence.
    {
        auto texts = d.take_pairing_events();
        // Datagrams are stamped when this pump drains them, however long
        // they waited in the socket; the hub's texts are stamped on the same
        // footing, or a rejection read by the listener would seem older than
        // the request it withdraws whenever the engine was idle.
        const auto drained_at = clock_->now_steady();
        for (auto& text : hub.take_pairing_texts()) {
            text.received_at = std::max(text.received_at, drained_at);
            texts.push_back(std::move(text));
        }
        for (const auto& text : texts) {
            if (auto from = take_pairing_text(text))
                withdraw_inbound_request(*from);
        }
    }
    // 6. The request first in line is shown, unless our own offer is out;
    // one from a trusted device is answered where that device is known.
    if (auto trusted = pairing_.settle_requests(
            [this](std::string_view id) { return trusted_id(trust_, id); })) {
        if (auto known = known_peer(trusted->from_id))
            send_pairing_ack(*known, trusted->sas);
        hub.resolve_pairing_decision(true);
    }
    // 8. Completion: a cross-network acknowledgement was proved on its relay
    // pipe; a LAN one is proved by the probe its queue turn starts. The relay
    // task posts its answer before it marks itself ended, so the mark is read
    // first: a task seen ended has left its answer here to be taken, and an
    // answered offer is never ended below as unanswered.
    const auto crossnet_ended = hub.crossnet_pairing_ended.load(std::memory_order_acquire);
    if (auto ack = hub.take_pairing_ack_note()) {
        if (ack->carrier == transfer_hub::PairingCarrier::Relay) {
            discovery::bump(d.pairing_ack_rx);
            d.last_mdns_event = "pairing_ack_relay from=" + ack->from;
            take_relay_ack(ack->from, ack->proved);
        } else {
            log::warn(kLogTarget, "pairing ack slot ignored: LAN answers are proved here",
                      {{"from", ack->from}});
        }
    }
    take_identity_proofs();
    take_provisional_proofs();
    // A cross-network offer whose relay task ended unanswered (expired,
    // cancelled, or closed after wrong codes) is no longer shown.
    if (pairing_.crossnet_pending()) {
        const auto* out = pairing_.offer();
        const bool task_ended = out && out->route == pairing::OfferRoute::Relay &&
                                out->hub_generation != 0 && crossnet_ended >= out->hub_generation;
        if (!out || task_ended) {
            log::info(kLogTarget, "cross-network pairing ended without an answer",
                      {{"event", "crossnet_pairing_ended"}});
            d.last_mdns_event = "crossnet_pairing_ended";
            end_outbound_pairing();
        }
    }
    // 9. Reverse-pull advertisement.
    if (auto pack = hub.outbound_xfer_pack()) {
        d.publish_xfer_pull(pack->to, pack->files, pack->bytes, pack->name);
    } else if (!hub.has_outbound_hold()) {
        d.clear_xfer_pull();
    }
    // 10. Transfer invitation.
    if (!hub.receive_pending.load(std::memory_order_relaxed) && d.xfer_invite) {
        XferInvite invite = *d.xfer_invite;
        // The pull dials the device where it is known; an invitation from
        // anywhere else is only someone using its name.
        const auto known = known_peer(invite.from_id);
        if (trusted_id(trust_, invite.from_id) && (!known || known->host != invite.host)) {
            log::warn(kLogTarget, "transfer invitation dropped: not from where the peer is known",
                      {{"from", invite.from_id}, {"host", invite.host}});
            d.xfer_invite.reset();
        } else if (trusted_id(trust_, invite.from_id) && hub_) {
            invite.port = known->port;
            if (auto sent = hub_->request_pull_receive(invite.host, invite.port, invite.from_id);
                sent) {
                d.xfer_invite.reset();
                d.last_mdns_event = "xfer_pull_enqueued from=" + invite.from_id + "@" +
                                    invite.host + ":" + std::to_string(invite.port) +
                                    " n=" + std::to_string(invite.count) + " name=" + invite.name +
                                    " bytes=" + std::to_string(invite.bytes);
                log::info(kLogTarget, "enqueued reverse FileOffer pull",
                          {{"from", invite.from_id},
                           {"host", invite.host},
                           {"port", invite.port},
                           {"count", invite.count},
                           {"xname", invite.name}});
            } else {
                log::warn(kLogTarget, "enqueue_pull failed", {{"error", sent.error()}});
            }
        }
    }
}

}  // namespace crvn::engine
