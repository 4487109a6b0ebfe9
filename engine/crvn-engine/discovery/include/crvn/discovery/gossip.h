#pragma once
// Neighbour gossip texts: up to three "id@host:port:os:fingerprint:name"
// entries joined by ";", under 480 characters.

#include <crvn/discovery/discovered_peer.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace crvn::discovery {

inline constexpr std::size_t kMaxNeighbourEntries = 3;
inline constexpr std::size_t kNeighbourTextLimit = 480;
// The encoded name stops growing at this many characters.
inline constexpr std::size_t kNeighbourNameLimit = 72;

// The peer may be listed at all: IPv4 host outside multicast, link-local
// and 0.0.0.0, port not 0, id not empty.
bool neighbour_listable(const DiscoveredPeer& peer);
// One entry (the peer must be listable).
std::string neighbour_entry(const DiscoveredPeer& peer);
// Percent-encoding of a name, cut near 72 characters; "peer" when empty.
std::string encode_neighbour_name(std::string_view name);
std::string decode_neighbour_name(std::string_view part);

// One received entry, before the table is consulted. The fingerprint is
// already filled from the id where the entry carries none.
std::optional<DiscoveredPeer> parse_neighbour_entry(std::string_view piece);

}  // namespace crvn::discovery
