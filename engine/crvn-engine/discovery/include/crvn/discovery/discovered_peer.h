#pragma once
// One entry of the engine's peer table: a device on the local network.

#include <cstdint>
#include <string>

namespace crvn::discovery {

struct DiscoveredPeer {
    std::string id;
    std::string name;
    // The address the peer was heard from or reported at.
    std::string host;
    // Shorter than 4 characters or "0000" counts as unknown.
    std::string fingerprint_suffix;
    std::string os;
    // TCP transfer port; 0 when unknown.
    std::uint16_t port = 0;

    bool operator==(const DiscoveredPeer&) const = default;
};

}  // namespace crvn::discovery
