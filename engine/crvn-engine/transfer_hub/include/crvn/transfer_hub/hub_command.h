#pragma once
// The requests the engine posts to the hub's command loop, one value each.
// The order of the alternatives is the variant number.

#include <crvn/transfer_hub/hub_types.h>
#include <crvn/transfer_hub/pairing_slots.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace crvn::transfer_hub {

struct HubCommand {
    // Queue a batch for a peer.
    struct Send {
        std::string host;
        std::uint16_t port = 0;
        std::vector<SendFileItem> files;
        std::string peer_id;
        // The files' total as the caller's own check found it; the hub
        // looks at every file for it only when the caller had none.
        std::optional<std::uint64_t> total_bytes;
    };
    // Dial a peer and offer pairing (offer_text is a pairing offer line).
    struct BeginPairing {
        std::string host;
        std::uint16_t port = 0;
        std::string peer_id;
        std::string offer_text;
        // The pairing slot's generation for this offer.
        std::uint64_t generation = 0;
        // Where the offer's answers are checked (the engine's, shared).
        OfferGatePtr gate;
    };
    struct TrustProbe {
        std::string host;
        std::uint16_t port = 0;
        std::string peer_id;
    };
    // Ends the pairing of this generation, and no later one.
    struct CancelPairing {
        std::uint64_t generation = 0;
    };
    // Dial a sender that holds a batch for this device.
    struct PullReceive {
        std::string host;
        std::uint16_t port = 0;
        std::string peer_id;
    };
    struct RelaySend {
        std::string relay_endpoint;
        std::string relay_session_id;
        std::string relay_credential;
        std::vector<std::string> candidates;
        std::vector<SendFileItem> files;
        std::string peer_id;
    };
    struct RelayInbound {
        std::string relay_endpoint;
        std::string relay_session_id;
        std::string relay_credential;
        std::vector<std::string> candidates;
        std::uint64_t wait_limit_ms = 0;  // 0 = none
    };
    struct CrossnetPairing {
        std::string relay_endpoint;
        std::string relay_session_id;
        std::string relay_credential;
        std::vector<std::string> candidates;
        std::string offer_text;
        // The pairing slot's generation for this offer.
        std::uint64_t generation = 0;
        // Where the offer's answers are checked (the engine's, shared).
        OfferGatePtr gate;
    };
    struct AcceptOffer {
        std::optional<std::string> offer_id;
    };
    struct RejectOffer {
        std::optional<std::string> offer_id;
    };
    struct Shutdown {};
    // Probe host:port for the key of peer_id, whether this device trusts it
    // yet or not; the outcome goes to HubShared's identity proofs. `once`:
    // a single short try (see identity_probe_task).
    struct IdentityProbe {
        std::string host;
        std::uint16_t port = 0;
        std::string peer_id;
        std::uint64_t ticket = 0;
        bool once = false;
    };

    using Variant = std::variant<Send, BeginPairing, TrustProbe, CancelPairing, PullReceive,
                                 RelaySend, RelayInbound, CrossnetPairing, AcceptOffer, RejectOffer,
                                 Shutdown, IdentityProbe>;

    template <class T>
    requires std::is_constructible_v<Variant, T&&> HubCommand(T&& command)
        : value(std::forward<T>(command)) {}

    Variant value;
};

}  // namespace crvn::transfer_hub
