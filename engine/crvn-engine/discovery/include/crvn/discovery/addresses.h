#pragma once
// Which host texts count as usable local-network or private addresses, which
// of two addresses or names to keep, and this machine's LAN interfaces.
// Address texts are the standard textual forms only: dotted-decimal IPv4,
// IPv6 without brackets, zone index or port. Anything else (host names
// included) is no address. The rules are pure and never fail.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crvn::discovery {

using Ipv4 = std::array<std::uint8_t, 4>;

// The four octets of a dotted-decimal IPv4 text, or none.
std::optional<Ipv4> parse_ipv4(std::string_view host);
std::string ipv4_text(const Ipv4& address);
// The sixteen bytes of a standard IPv6 text, or none.
std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view host);

// IPv4 outside 224.0.0.0/4 and 169.254.0.0/16, and not 0.0.0.0.
bool is_lan_ipv4(std::string_view host);

// is_lan_ipv4, or IPv6 in 2000::/3 or fc00::/7. The caller trims.
bool is_lan_host(std::string_view host);

// IPv4 in 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10;
// IPv6 in fc00::/7, ::1 or fe80::/10.
bool is_private_address(std::string_view host);

// The host text to keep of a stored one and a newly reported one.
std::string pick_host(std::string_view stored, std::string_view fresh);

// One local interface address.
struct LanInterface {
    // A virtual, bridge or hypervisor adapter, or an address in 10.211/16.
    bool virtual_adapter = false;
    Ipv4 address{};
    // As reported, or address | ~netmask when none is.
    Ipv4 broadcast{};
    Ipv4 netmask{};

    bool operator==(const LanInterface&) const = default;
};

// One address as the operating system lists it, before the LAN rules.
struct RawInterfaceAddress {
    std::string name;
    bool ipv4 = true;
    Ipv4 address{};
    Ipv4 netmask{};
    std::optional<Ipv4> broadcast;
};

// The LAN rules over a raw list (what lan_interfaces applies to getifaddrs).
std::vector<LanInterface> lan_interfaces_from(const std::vector<RawInterfaceAddress>& raw);
// Usable IPv4 interface addresses of this machine (empty when the system
// cannot list them).
std::vector<LanInterface> lan_interfaces();

// The entries without the virtual flag; all of them when none is left.
std::vector<LanInterface> preferred_lan_interfaces(const std::vector<LanInterface>& all);
// Broadcast addresses of the preferred interfaces, in order, without
// 0.0.0.0 and repeats.
std::vector<Ipv4> subnet_broadcasts(const std::vector<LanInterface>& all);

// The address this machine would use towards the network, if any.
std::optional<Ipv4> local_lan_ipv4();

// Addresses inside one of the (address, mask) subnets first, in the given
// order, then the others.
std::vector<std::string> order_by_local_subnet(std::vector<std::string> addresses,
                                               const std::vector<std::pair<Ipv4, Ipv4>>& subnets);

// How good a display name is for showing (higher is better).
std::int32_t name_score(std::string_view name);
// The name to keep of a stored and a newly reported one.
std::string prefer_name(std::string_view stored, std::string_view fresh);
// The comparison key of a display name (Lab-Laptop.local -> lab-laptop).
std::string canonical_name(std::string_view name);
// A reported platform label cleaned to lower-case letters and digits, or "".
std::string normalize_tag(std::string_view label);

}  // namespace crvn::discovery
