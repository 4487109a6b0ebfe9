// The hub event pump: empties what hub tasks and discovery carriers left for
// the engine and completes pairings.
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/engine/engine.h>

#include <algorithm>
#include <limits>

namespace crvn::engine {
namespace {

bool trusted_id(const trust_store::TrustStore& trust, std::string_view id) {
    const auto& rows = trust.records();
    return std::any_of(rows.begin(), rows.end(),
                       [&](const auto& r) { return r.id == id && !r.revoked_at; });
}

DiscoveredPeer peer_from_offer(const InboundPairingOffer& offer) {
    return DiscoveredPeer{offer.from_id, offer.name, offer.host, offer.fingerprint, "", offer.port};
}

bool known_fp(std::string_view fp) {
    return !fp.empty() && fp != "0000";
}

}  // namespace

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
            d.send_pairing_ack(peer_from_offer(*offer), offer->sas);
        } else if (d.last_rejected && d.last_rejected->peer_id == offer->from_id &&
                   d.last_rejected->sas == offer->sas &&
                   clock_->now_steady() - d.last_rejected->at <
                       kRejectEchoWindow + std::chrono::seconds(1)) {
            hub.resolve_pairing_decision(false);
            d.send_pairing_reject(offer->host, offer->port, offer->from_id, offer->sas);
        } else {
            d.inbound_pairing = std::move(*offer);
        }
    }
    // 4. Rejection over TCP.
    auto reject = hub.take_pairing_reject();
    if (reject && d.pending_offer && !d.answers_pending_offer(*reject, d.pending_offer->host)) {
        // Only the peer our offer went to may end it.
        log::info(kLogTarget, "pairing reject tcp dropped: not from the offered peer",
                  {{"from", *reject}, {"peer_id", d.pending_offer->peer_id}});
        reject.reset();
    }
    if (reject) {
        d.last_mdns_event = "pairing_reject_tcp from=" + *reject;
        d.rejected_by = *reject;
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
    if (d.inbound_pairing) {
        const auto offer = *d.inbound_pairing;
        if (trusted_id(trust_, offer.from_id)) {
            d.send_pairing_ack(peer_from_offer(offer), offer.sas);
            hub.resolve_pairing_decision(true);
            d.inbound_pairing.reset();
            inbound_pairing_request_.reset();
        } else {
            inbound_pairing_request_ = offer;
            if (!pairing_sas_) {
                pairing_peer_id_ = offer.from_id;
                pairing_sas_ = offer.sas;
                pairing_binding_ = crypto::sha256_hex(offer.sas);
            }
        }
    }
    // 7. Acknowledgement over TCP.
    if (auto ack = hub.take_pairing_ack()) {
        discovery::bump(d.pairing_ack_rx);
        d.last_mdns_event = "pairing_ack_tcp from=" + *ack;
        d.paired_ack_from = *ack;
    }
    // 8. Completion.
    if (auto from = std::exchange(d.paired_ack_from, std::nullopt)) {
        const std::string a = *from;
        if (!pairing_peer_id_ && !crossnet_pairing_pending_) {
            log::warn(kLogTarget,
                      "pairing ack ignored: no active pairing session (possible forgery)",
                      {{"event", "pairing_ack_no_session"}, {"from", a}});
        } else {
            const std::optional<std::string> p = pairing_peer_id_;
            auto label = peer_name_and_fingerprint(a);
            if (!label && p)
                label = peer_name_and_fingerprint(*p);
            std::string name = label ? label->first : a;
            std::string fp =
                label ? label->second
                      : (crossnet_pairing_pending_ ? crypto::short_fingerprint(crypto::as_bytes(a))
                                                   : std::string("0000"));
            if (p && *p != a) {
                // The peer answered under a new id: the row of the old id moves,
                // unless it is bound to an identity key, which a move would drop.
                const auto& rows = trust_.records();
                const auto old_row = std::find_if(rows.begin(), rows.end(),
                                                  [&](const auto& r) { return r.id == *p; });
                if (old_row == rows.end() || old_row->identity_pubkey.empty()) {
                    trust_.migrate_id(*p, a, name, fp);
                    trust_.forget(*p);
                }
                for (auto& rec : devices_) {
                    if (rec.id == *p) {
                        rec.id = a;
                        rec.name = name;
                        if (known_fp(fp))
                            rec.fingerprint_suffix = fp;
                        rec.trusted = true;
                        break;
                    }
                }
                for (auto& peer : d.peers) {
                    if (peer.id == *p) {
                        peer.id = a;
                        if (known_fp(fp))
                            peer.fingerprint_suffix = fp;
                        break;
                    }
                }
                if (const auto seen = d.last_seen.find(*p); seen != d.last_seen.end()) {
                    const auto at = seen->second;
                    d.last_seen.erase(seen);
                    d.last_seen[a] = at;
                } else {
                    d.last_seen[a] = clock_->now_steady();
                }
                d.id_aliases[*p] = a;
            }
            const bool stored = persist_pairing_trust(a, name, fp, pairing_binding_);
            pairing_binding_.reset();
            if (stored) {
                const std::string kept_fp =
                    known_fp(fp) ? fp : crypto::short_fingerprint(crypto::as_bytes(a));
                for (auto& rec : devices_) {
                    if (rec.id == a || rec.fingerprint_suffix == kept_fp)
                        rec.trusted = true;
                }
            }
            pairing_peer_id_ = a;
            pairing_sas_.reset();
            crossnet_pairing_pending_ = false;
            d.pending_offer.reset();
            d.pending_offer_created.reset();
            d.pending_offer_sent.reset();
            if (hub_)
                hub_->cancel_pairing();
            sync_hub_state();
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
        const XferInvite invite = *d.xfer_invite;
        if (trusted_id(trust_, invite.from_id) && hub_) {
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
