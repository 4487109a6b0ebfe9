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
    auto& d = discovery_;
    log::info(kLogTarget, "pairing request withdrawn by the peer",
              {{"event", "pairing_withdrawn"}, {"from", from}});
    d.last_mdns_event = "pairing_withdrawn from=" + from;
    std::erase_if(d.queued_requests, [&](const auto& q) { return q.from_id == from; });
    std::optional<InboundPairingOffer> shown = pairing_.shown_request();
    if (d.inbound_pairing && d.inbound_pairing->from_id == from) {
        shown = shown ? shown : d.inbound_pairing;
        d.inbound_pairing.reset();
    }
    if (!shown || shown->from_id != from)
        return;
    // A copy of the same offer still on its way is refused, not shown again.
    d.last_rejected = discovery::RejectedPairingOffer{from, shown->sas, clock_->now_steady()};
    if (pairing_.shown_request() && pairing_.shown_request()->from_id == from)
        pairing_.clear_shown_request();
    const auto* out = pairing_.offer();
    if (!(out && out->route == pairing::OfferRoute::Lan) && pairing_.code_peer() == from)
        pairing_.drop_code();
    hub_state_->resolve_pairing_decision(false);
    pairing_.set_withdrawn_by(from);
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
    // withdrawing the request shown here: over TCP, from where it asked, and
    // only a request that came before the rejection (which carries no code,
    // so one that came since may answer something older): it arrived first,
    // or was already shown at the last pump.
    const auto shown_before = [&](const InboundPairingOffer& o) {
        return o.received_at <= event.received_at ||
               std::find(shown_at_last_pump_.begin(), shown_at_last_pump_.end(),
                         std::pair{o.from_id, o.sas}) != shown_at_last_pump_.end();
    };
    const auto& request = pairing_.shown_request();
    for (const auto* shown :
         {discovery_.inbound_pairing ? &std::as_const(*discovery_.inbound_pairing) : nullptr,
          request ? &*request : nullptr}) {
        if (shown && shown_before(*shown) &&
            pairing_.withdraws_request(event, shown->from_id, shown->host)) {
            return shown->from_id;
        }
    }
    return std::nullopt;
}

void Engine::pump_hub_events() {
    auto& hub = *hub_state_;
    auto& d = discovery_;
    // 1, 2.
    hub.set_local_device_id(d.local_id);
    if (auto note = hub.last_error(); !note.empty())
        d.last_mdns_event = std::move(note);

    // 3. Pairing offer that arrived over TCP.
    if (auto hub_offer = hub.take_inbound_pairing_offer()) {
        auto offer = std::optional(from_hub_offer(std::move(*hub_offer)));
        if (trusted_id(trust_, offer->from_id)) {
            hub.resolve_pairing_decision(true);
            // The answer goes where the device is known, never to the
            // address an offer names.
            if (auto known = known_peer(offer->from_id))
                d.send_pairing_ack(*known, offer->sas);
        } else if (d.last_rejected && d.last_rejected->peer_id == offer->from_id &&
                   d.last_rejected->sas == offer->sas &&
                   clock_->now_steady() - d.last_rejected->at <
                       kRejectEchoWindow + std::chrono::seconds(1)) {
            hub.resolve_pairing_decision(false);
            d.send_pairing_reject(offer->host, offer->port, offer->from_id, offer->sas);
        } else if (!d.offer_inbound(std::move(*offer))) {
            // Another request is shown: this one's connection must not wait
            // on the answer given to that one.
            hub.resolve_pairing_decision(false);
        }
    }
    // 4, 5, 7. Acknowledgements and rejections from every carrier, as they
    // came: the pairing machine judges each by one rule of evidence.
    pairing_.set_local_id(d.local_id);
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
    // 6. Inbound offer waiting for the user. One that discovery let expire
    // is no longer shown nor confirmable: its sender stopped waiting too.
    if (const auto& shown = pairing_.shown_request();
        !d.inbound_pairing && shown &&
        clock_->now_steady() - shown->received_at > discovery::kInboundOfferLifetime) {
        if (pairing_.code_peer() == shown->from_id && pairing_.code() == shown->sas)
            pairing_.drop_code();
        pairing_.clear_shown_request();
    }
    // Our own offer ended unanswered when it expired; while it is out, the
    // requests of others wait.
    (void)pairing_.expire();
    const auto* offer_out = pairing_.offer();
    const bool outbound_active = offer_out && offer_out->route == pairing::OfferRoute::Lan;
    d.promote_queued_request();
    if (d.inbound_pairing) {
        const auto offer = *d.inbound_pairing;
        const auto& shown = pairing_.shown_request();
        const bool shown_is_other =
            shown && (shown->from_id != offer.from_id || shown->sas != offer.sas);
        if (trusted_id(trust_, offer.from_id)) {
            if (auto known = known_peer(offer.from_id))
                d.send_pairing_ack(*known, offer.sas);
            hub.resolve_pairing_decision(true);
            d.inbound_pairing.reset();
            if (!shown_is_other)
                pairing_.clear_shown_request();
        } else if (!shown_is_other && !outbound_active) {
            // The prompt and the code that confirm checks are this one
            // request's; while our own offer is out, the request waits.
            if (!shown) {
                pairing_.show_request(offer);
                pairing_.set_withdrawn_by(std::nullopt);
            }
            pairing_.set_code_peer(offer.from_id);
            pairing_.set_code(offer.sas);
        }
    }
    // 8. Completion: a cross-network acknowledgement was proved on its relay
    // pipe; a LAN one is proved by the probe its queue turn starts.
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
        const bool task_ended =
            out && out->route == pairing::OfferRoute::Relay && out->hub_generation != 0 &&
            hub.crossnet_pairing_ended.load(std::memory_order_relaxed) >= out->hub_generation;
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
    shown_at_last_pump_.clear();
    const auto& request = pairing_.shown_request();
    for (const auto* shown : {d.inbound_pairing ? &std::as_const(*d.inbound_pairing) : nullptr,
                              request ? &*request : nullptr})
        if (shown)
            shown_at_last_pump_.emplace_back(shown->from_id, shown->sas);
}

}  // namespace crvn::engine
