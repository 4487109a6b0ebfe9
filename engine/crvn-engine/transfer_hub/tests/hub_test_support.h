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
        pairing_ack,
        pairing_decision,
        local_device_id,
        last_error,
        peer_host_map,
    };

    // Each registry is part of one of the hub's parts (or a single value of
    // its own); breaking it breaks that part as a whole.
    static void poison(HubShared& hub, Registry which) {
        switch (which) {
            case Registry::sessions:
            case Registry::primary:
            case Registry::session_paths:
            case Registry::pending_offers:
            case Registry::legacy_offer:
                return poison(hub.sessions_.state_);
            case Registry::phase:
                return poison(hub.phase_);
            case Registry::peer_label:
                return poison(hub.peer_label_);
            case Registry::send_queue:
            case Registry::peer_queues:
            case Registry::queue_workers:
            case Registry::outbound_hold:
                return poison(hub.queue_.state_);
            case Registry::trusted_ids:
            case Registry::sas_bindings:
            case Registry::identity_keys:
            case Registry::probe_verdicts:
            case Registry::probe_nonces:
                return poison(hub.trust_.state_);
            case Registry::pairing_ack:
            case Registry::pairing_decision:
                return poison(hub.pairing_.state_);
            case Registry::local_device_id:
                return poison(hub.local_device_id_);
            case Registry::last_error:
                return poison(hub.last_error_);
            case Registry::peer_host_map:
                return poison(hub.peers_.state_);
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
