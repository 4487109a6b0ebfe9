#pragma once
// Where the hub finds other devices: the discovered peers' addresses (each
// address text in its canonical form, to the device id), their transfer
// ports, and the addresses where a device's signed probe answer came from.
//
// One lock guards both tables, and nothing else is called under it. A throw
// under the lock breaks them for good (Guarded): reads give the empty value
// and writes are dropped.

#include <crvn/common/guarded.h>
#include <crvn/discovery/discovered_peer.h>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::transfer_hub {

// Addresses where signed answers came from, remembered at most.
inline constexpr std::size_t kMaxAnsweredAddresses = 256;

// The IP text used as a table key: the zone suffix cut, IPv4-mapped IPv6 as
// dotted IPv4, other IPv6 in RFC 5952 form; none for anything but an address.
std::optional<std::string> canonical_ip_text(std::string_view text);

class PeerEndpoints {
  public:
    void set_peer_map(std::span<const discovery::DiscoveredPeer> peers);
    void set_peer_endpoints(std::span<const discovery::DiscoveredPeer> peers);
    // The device id for an address text (looked up in its canonical form);
    // empty when the address is not in the map.
    std::string peer_id_for_host(std::string_view address) const;
    // The device id the map holds under exactly this key: of several peers
    // at one address, the last one listed.
    std::optional<std::string> peer_at(std::string_view key) const;
    // Every device id listed at exactly this key, in list order.
    std::vector<std::string> ids_at(std::string_view key) const;
    // The peer's transfer port; 0 when none is known.
    std::uint16_t port_of(std::string_view peer_id) const;
    // A signed probe answer of `peer_id` came from `host`: the device is
    // there, whatever datagrams claim. Kept across table pushes; only the
    // newest few hundred are kept. A host that is no address is ignored.
    void record_answer(std::string_view host, std::string_view peer_id);
    // The ids whose signed answers came from exactly this key, newest first.
    std::vector<std::string> answered_at(std::string_view key) const;

  private:
    friend struct HubSharedTestAccess;

    struct Answer {
        std::string host;
        std::string peer_id;
    };
    struct State {
        std::map<std::string, std::vector<std::string>, std::less<>> host_to_id;
        std::map<std::string, std::uint16_t, std::less<>> ports;
        // Oldest first; one per host and device.
        std::vector<Answer> answers;
    };

    Guarded<State> state_;
};

}  // namespace crvn::transfer_hub
