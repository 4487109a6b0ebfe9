#pragma once
// Which host texts count as usable local-network or private addresses.
// Address texts are the standard textual forms only: dotted-decimal IPv4,
// IPv6 without brackets, zone index or port. Anything else (host names
// included) is no address. Pure functions; they never fail.

#include <string_view>

namespace crvn::discovery {

// IPv4 outside 224.0.0.0/4 and 169.254.0.0/16, and not 0.0.0.0.
bool is_lan_ipv4(std::string_view host);

// is_lan_ipv4, or IPv6 in 2000::/3 or fc00::/7. The caller trims.
bool is_lan_host(std::string_view host);

// IPv4 in 10/8, 127/8, 172.16/12, 192.168/16, 169.254/16, 100.64/10;
// IPv6 in fc00::/7, ::1 or fe80::/10.
bool is_private_address(std::string_view host);

}  // namespace crvn::discovery
