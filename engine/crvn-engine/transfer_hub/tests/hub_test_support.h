#pragma once
// Helpers shared by the hub's tests: breaking a registry the way a failing
// holder would, and small builders.

#include <crvn/transfer_hub/hub_shared.h>

#include <stdexcept>
#include <string>
#include <utility>

namespace crvn::transfer_hub {

// Reaches the registries of HubShared so a test can break one: a throw inside
// the registry's update marks it broken, as a failing holder would.
struct HubSharedTestAccess {
    template <class T>
    static void poison(Guarded<T>& registry) {
        try {
            registry.with([](T&) -> void { throw std::runtime_error("holder failed"); });
        } catch (const std::runtime_error&) {
        }
    }

    enum class Registry {
        sessions,
        primary,
        phase,
        peer_label,
        session_paths,
        pending_offers,
        legacy_offer,
        send_queue,
        peer_queues,
        queue_workers,
        outbound_hold,
        trusted_ids,
        sas_bindings,
        identity_keys,
        probe_verdicts,
        probe_nonces,
        pairing_session,
        pairing_ack,
        pairing_decision,
        local_device_id,
        last_error,
        peer_host_map,
    };

    static void poison(HubShared& hub, Registry which) {
        switch (which) {
            case Registry::sessions:
                return poison(hub.sessions_);
            case Registry::primary:
                return poison(hub.primary_session_id_);
            case Registry::phase:
                return poison(hub.phase_);
            case Registry::peer_label:
                return poison(hub.peer_label_);
            case Registry::session_paths:
                return poison(hub.session_paths_);
            case Registry::pending_offers:
                return poison(hub.pending_offers_);
            case Registry::legacy_offer:
                return poison(hub.legacy_offer_);
            case Registry::send_queue:
                return poison(hub.send_queue_);
            case Registry::peer_queues:
                return poison(hub.peer_queues_);
            case Registry::queue_workers:
                return poison(hub.queue_workers_);
            case Registry::outbound_hold:
                return poison(hub.outbound_hold_);
            case Registry::trusted_ids:
                return poison(hub.trusted_ids_);
            case Registry::sas_bindings:
                return poison(hub.sas_bindings_);
            case Registry::identity_keys:
                return poison(hub.identity_keys_);
            case Registry::probe_verdicts:
                return poison(hub.probe_verdicts_);
            case Registry::probe_nonces:
                return poison(hub.probe_nonces_);
            case Registry::pairing_session:
                return poison(hub.active_pairing_session_);
            case Registry::pairing_ack:
                return poison(hub.pairing_ack_slot_);
            case Registry::pairing_decision:
                return poison(hub.pairing_decision_);
            case Registry::local_device_id:
                return poison(hub.local_device_id_);
            case Registry::last_error:
                return poison(hub.last_error_);
            case Registry::peer_host_map:
                return poison(hub.peer_host_map_);
        }
    }
};

inline SessionPtr make_session(std::string peer, bool inbound, TransferPhase phase) {
    auto session = TransferSession::create(std::move(peer), inbound);
    session->set_phase(phase);
    return session;
}

// A pending offer and the receiving end of its decision.
inline std::pair<PendingOffer, OneShot<bool>> make_offer(std::string offer_id, std::string peer_id,
                                                         SessionPtr session = nullptr) {
    auto [sender, receiver] = OneShotSender<bool>::make();
    PendingOffer offer;
    offer.offer_id = std::move(offer_id);
    offer.name = "file-of-" + offer.offer_id;
    offer.peer_host = "192.168.1.9";
    offer.peer_id = std::move(peer_id);
    offer.size = 1000;
    offer.session = std::move(session);
    offer.decision = std::move(sender);
    return {std::move(offer), receiver};
}

}  // namespace crvn::transfer_hub
