#pragma once
// The engine's names for local discovery: the discovery record it owns and
// the messages it reads from it after a tick or the hub pump.

#include <crvn/discovery/addresses.h>
#include <crvn/discovery/discovered_peer.h>
#include <crvn/discovery/discovery.h>
#include <crvn/transfer_hub/hub_types.h>

namespace crvn::engine {

using discovery::DiscoveredPeer;
using discovery::Discovery;
using discovery::DiscoveryEnv;
using discovery::InboundPairingOffer;
using discovery::Instant;
using discovery::prefer_name;
using discovery::RejectedPairingOffer;
using discovery::XferInvite;

// An offer that arrived over TCP, as discovery holds offers: where it came
// from is known.
inline InboundPairingOffer from_hub_offer(transfer_hub::InboundPairingOffer offer) {
    return InboundPairingOffer{std::move(offer.from_id),
                               std::move(offer.name),
                               std::move(offer.sas),
                               std::move(offer.fingerprint),
                               std::move(offer.host),
                               offer.received_at,
                               offer.port,
                               /*located=*/true};
}

}  // namespace crvn::engine
