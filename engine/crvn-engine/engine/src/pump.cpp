// The hub event pump: empties what hub tasks and discovery carriers left for
// the engine and completes pairings.
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/engine/engine.h>

#include <algorithm>
#include <limits>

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
    std::optional<InboundPairingOffer> shown = inbound_pairing_request_;
    if (d.inbound_pairing && d.inbound_pairing->from_id == from) {
        shown = shown ? shown : d.inbound_pairing;
        d.inbound_pairing.reset();
    }
    if (!shown || shown->from_id != from)
        return;
    // A copy of the same offer still on its way is refused, not shown again.
    d.last_rejected = discovery::RejectedPairingOffer{from, shown->sas, clock_->now_steady()};
    if (inbound_pairing_request_ && inbound_pairing_request_->from_id == from)
        inbound_pairing_request_.reset();
    if (!pairing_target_ && pairing_peer_id_ == from) {
        pairing_peer_id_.reset();
        pairing_sas_.reset();
        pairing_binding_.reset();
    }
    hub_state_->resolve_pairing_decision(false);
    inbound_withdrawn_by_ = from;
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
    // 4. Rejection over TCP: of our offer, or the asking device withdrawing
    // the request shown here, sent from where that request came.
    auto note = hub.take_pairing_reject_note();
    const auto carrier = [&] {
        return note->on_our_offer ? discovery::RejectCarrier::OfferConnection
                                  : discovery::RejectCarrier::Listener;
    };
    // The peer sent it on every carrier at once: a late copy of the one that
    // ended our offer neither withdraws the request it made since nor ends
    // a newer offer of ours.
    if (note && d.is_copy_of_taken_rejection(note->from, carrier())) {
        log::info(kLogTarget, "pairing reject tcp copy dropped: it ended our offer already",
                  {{"from", note->from}});
        note.reset();
    }
    std::optional<std::string> reject;
    if (note)
        reject = note->from;
    const auto asked_from = [&](const InboundPairingOffer& o) {
        const bool shown_before =
            std::find(shown_at_last_pump_.begin(), shown_at_last_pump_.end(),
                      std::pair{o.from_id, o.sas}) != shown_at_last_pump_.end();
        return !note->on_our_offer && shown_before && o.from_id == note->from &&
               (note->host.empty() || note->host == o.host);
    };
    if (note && !(d.pending_offer && d.answers_pending_offer(note->from, d.pending_offer->host)) &&
        ((d.inbound_pairing && asked_from(*d.inbound_pairing)) ||
         (inbound_pairing_request_ && asked_from(*inbound_pairing_request_)))) {
        d.inbound_withdrawn_by = note->from;
        reject.reset();
    }
    if (auto from = std::exchange(d.inbound_withdrawn_by, std::nullopt))
        withdraw_inbound_request(*from);
    // A copy of a rejection this device has already taken, arriving late on
    // a slower carrier (its own offer's connection answers after the
    // datagram did), answers nothing now: it must not end what came since.
    const bool own_pairing_out = d.pending_offer || d.paired_ack_from || pairing_proof_from_ ||
                                 pairing_target_ || crossnet_pairing_pending_;
    if (reject && !own_pairing_out) {
        log::info(kLogTarget, "pairing reject tcp dropped: no offer of ours is out",
                  {{"from", *reject}});
        reject.reset();
    }
    if (reject && d.pending_offer && !d.answers_pending_offer(*reject, d.pending_offer->host)) {
        // Only the peer our offer went to may end it.
        log::info(kLogTarget, "pairing reject tcp dropped: not from the offered peer",
                  {{"from", *reject}, {"peer_id", d.pending_offer->peer_id}});
        reject.reset();
    }
    if (reject) {
        d.last_mdns_event = "pairing_reject_tcp from=" + *reject;
        d.rejected_by = *reject;
        d.take_rejection(*reject, carrier());
        d.pending_offer.reset();
        d.pending_offer_created.reset();
        d.pending_offer_sent.reset();
        if (hub_)
            hub_->cancel_pairing();
    }
    // 5.
    if (d.rejected_by) {
        d.pending_offer.reset();
        d.pending_offer_created.reset();
        d.pending_offer_sent.reset();
        pairing_sas_.reset();
        pairing_peer_id_.reset();
        pairing_binding_.reset();
        pairing_target_.reset();
        pairing_proof_from_.reset();
        crossnet_pairing_pending_ = false;
        if (hub_)
            hub_->cancel_pairing();
    }
    // 6. Inbound offer waiting for the user. One that discovery let expire
    // is no longer shown nor confirmable: its sender stopped waiting too.
    if (!d.inbound_pairing && inbound_pairing_request_ &&
        clock_->now_steady() - inbound_pairing_request_->received_at >
            discovery::kInboundOfferLifetime) {
        if (pairing_peer_id_ == inbound_pairing_request_->from_id &&
            pairing_sas_ == inbound_pairing_request_->sas) {
            pairing_peer_id_.reset();
            pairing_sas_.reset();
            pairing_binding_.reset();
        }
        inbound_pairing_request_.reset();
    }
    // Our own offer ended unanswered (it expired): nothing waits on its target.
    const bool outbound_active = d.pending_offer || d.paired_ack_from || pairing_proof_from_;
    if (!outbound_active)
        pairing_target_.reset();
    d.promote_queued_request();
    if (d.inbound_pairing) {
        const auto offer = *d.inbound_pairing;
        const bool shown_is_other =
            inbound_pairing_request_ && (inbound_pairing_request_->from_id != offer.from_id ||
                                         inbound_pairing_request_->sas != offer.sas);
        if (trusted_id(trust_, offer.from_id)) {
            if (auto known = known_peer(offer.from_id))
                d.send_pairing_ack(*known, offer.sas);
            hub.resolve_pairing_decision(true);
            d.inbound_pairing.reset();
            if (!shown_is_other)
                inbound_pairing_request_.reset();
        } else if (!shown_is_other && !outbound_active) {
            // The prompt and the code that confirm checks are this one
            // request's; while our own offer is out, the request waits.
            if (!inbound_pairing_request_) {
                inbound_pairing_request_ = offer;
                inbound_withdrawn_by_.reset();
            }
            pairing_peer_id_ = offer.from_id;
            pairing_sas_ = offer.sas;
            pairing_binding_ = crypto::sha256_hex(offer.sas);
        }
    }
    // 7. Acknowledgement over TCP or a relay pipe.
    std::optional<std::string> relay_ack;
    if (auto ack = hub.take_pairing_ack_note()) {
        discovery::bump(d.pairing_ack_rx);
        if (ack->carrier == transfer_hub::PairingCarrier::Relay) {
            d.last_mdns_event = "pairing_ack_relay from=" + ack->from;
            relay_ack = std::move(ack->from);
        } else {
            d.last_mdns_event = "pairing_ack_tcp from=" + ack->from;
            d.paired_ack_from = std::move(ack->from);
        }
    }
    // 8. Completion: a LAN acknowledgement starts the proof, whose outcome
    // stores the pairing; a cross-network one is the relay pipe's answer.
    if (relay_ack)
        take_pairing_ack(*relay_ack, true);
    if (auto from = std::exchange(d.paired_ack_from, std::nullopt))
        take_pairing_ack(*from, false);
    take_identity_proofs();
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
    for (const auto* shown : {d.inbound_pairing ? &*d.inbound_pairing : nullptr,
                              inbound_pairing_request_ ? &*inbound_pairing_request_ : nullptr})
        if (shown)
            shown_at_last_pump_.emplace_back(shown->from_id, shown->sas);
}

}  // namespace crvn::engine
