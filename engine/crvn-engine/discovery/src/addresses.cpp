/*
 * Judges, filters and ranks the host addresses and device names that discovery meets, and keeps no
 * state between calls. Address tests turn text into bytes with inet_pton and compare ranges on
 * those bytes, so text that is not an address simply fails the test. Interface data runs from the
 * system's list through lan_interfaces_from, which works on plain values, then through the
 * preference for non-virtual adapters to the broadcast addresses. Names run through canonical_name
 * into name_score, and prefer_name compares the two scores.
 */
#include <arpa/inet.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/discovery/udp_socket.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace crvn::discovery {
namespace {

// The view need not end in a NUL, which inet_pton requires, hence the copy into a string.
std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view host) {
    const std::string text(host);
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

// The first 16 bits in network order, so the prefix tests can use the usual notation: bytes FE 80
// give 0xFE80.
std::uint16_t first_group(const std::array<std::uint8_t, 16>& a) {
    return static_cast<std::uint16_t>((a[0] << 8) | a[1]);
}

bool lan_v4(const Ipv4& a) {
    if (a[0] >= 224 && a[0] <= 239) {
        return false;
    }
    if (a == Ipv4{0, 0, 0, 0}) {
        return false;
    }
    return !(a[0] == 169 && a[1] == 254);
}

bool in_10_211(std::string_view host) {
    const auto a = parse_ipv4(host);
    return a && (*a)[0] == 10 && (*a)[1] == 211;
}

// Touches A to Z only and ignores the locale, so the bytes of multi-byte UTF-8 characters stay
// intact.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and count as
// below 0x80.
bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_ip_text(std::string_view text) {
    return parse_ipv4(text).has_value() || parse_v6(text).has_value();
}

}  // namespace

std::optional<Ipv4> parse_ipv4(std::string_view host) {
    const std::string text(host);
    Ipv4 out{};
    if (inet_pton(AF_INET, text.c_str(), out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_ipv6(std::string_view host) {
    return parse_v6(host);
}

std::string ipv4_text(const Ipv4& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
           std::to_string(a[3]);
}

bool is_lan_ipv4(std::string_view host) {
    const auto v4 = parse_ipv4(host);
    return v4 && lan_v4(*v4);
}

// For IPv6 this accepts global unicast 2000::/3 and unique local fc00::/7; link-local fe80:: and
// loopback ::1 are refused. Host names that are not address literals give false, as nothing is
// resolved.
bool is_lan_host(std::string_view host) {
    if (const auto v4 = parse_ipv4(host)) {
        return lan_v4(*v4);
    }
    if (const auto v6 = parse_v6(host)) {
        const std::uint16_t g = first_group(*v6);
        return (g & 0xE000) == 0x2000 || (g & 0xFE00) == 0xFC00;
    }
    return false;
}

bool is_private_address(std::string_view host) {
    if (const auto v4 = parse_ipv4(host)) {
        const auto& a = *v4;
        return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
               (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
               (a[0] == 100 && (a[1] & 0xC0) == 64);
    }
    if (const auto v6 = parse_v6(host)) {
        const auto& a = *v6;
        const std::uint16_t g = first_group(a);
        // Unique local fc00::/7 or link-local fe80::/10; of the rest only ::1 counts as private.
        if ((g & 0xFE00) == 0xFC00 || (g & 0xFFC0) == 0xFE80) {
            return true;
        }
        std::array<std::uint8_t, 16> loopback{};
        loopback[15] = 1;
        return a == loopback;
    }
    return false;
}

std::string pick_host(std::string_view stored, std::string_view fresh) {
    if (!is_lan_ipv4(stored)) {
        return std::string(fresh);
    }
    if (!is_lan_ipv4(fresh)) {
        return std::string(stored);
    }
    if (in_10_211(fresh) && !in_10_211(stored)) {
        return std::string(stored);
    }
    return std::string(fresh);
}

// Input order is kept, and of several entries with one address the first wins. Taking plain
// records instead of asking the system lets these rules run on made-up interfaces.
std::vector<LanInterface> lan_interfaces_from(const std::vector<RawInterfaceAddress>& raw) {
    std::vector<LanInterface> out;
    for (const RawInterfaceAddress& entry : raw) {
        if (!entry.ipv4) {
            continue;
        }
        const std::string name = ascii_lower(entry.name);
        if (name == "ppp" || name == "llw") {
            continue;
        }
        bool tunnel = false;
        for (const std::string_view prefix : {"utun", "ipsec", "ppp", "awdl", "llw"}) {
            // The prefix must be followed by something, so "utun3" is skipped while a bare "utun"
            // is not; bare "ppp" and "llw" are caught by the test above.
            if (name.size() > prefix.size() && name.starts_with(prefix)) {
                tunnel = true;
            }
        }
        if (tunnel) {
            continue;
        }
        const Ipv4& a = entry.address;
        if (a == Ipv4{0, 0, 0, 0} || a[0] == 127 || (a[0] >= 224 && a[0] <= 239) ||
            (a[0] == 169 && a[1] == 254) || (a[0] == 198 && a[1] == 18)) {
            continue;
        }
        LanInterface lan;
        lan.address = a;
        lan.netmask = entry.netmask;
        // Virtual adapters stay in the list, only marked, so that preferred_lan_interfaces can
        // fall back on them. The names were lowered before, which is why the patterns are in lower
        // case.
        lan.virtual_adapter =
            name.starts_with("bridge") || name.starts_with("vethernet") ||
            name.find("vnic") != std::string::npos || name.find("parallels") != std::string::npos ||
            name.find("vmnet") != std::string::npos || name.find("vbox") != std::string::npos ||
            name.find("hyper-v") != std::string::npos || (a[0] == 10 && a[1] == 211);
        if (entry.broadcast) {
            lan.broadcast = *entry.broadcast;
        } else {
            for (std::size_t i = 0; i < 4; ++i) {
                lan.broadcast[i] = static_cast<std::uint8_t>(a[i] | ~entry.netmask[i]);
            }
        }
        const bool seen = std::any_of(out.begin(), out.end(),
                                      [&](const LanInterface& l) { return l.address == a; });
        if (!seen) {
            out.push_back(lan);
        }
    }
    return out;
}

// A failed system call gives an empty list, which callers cannot tell from a host without usable
// interfaces.
std::vector<LanInterface> lan_interfaces() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return {};
    }
    std::vector<RawInterfaceAddress> raw;
    for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) {
            continue;
        }
        RawInterfaceAddress entry;
        entry.name = it->ifa_name != nullptr ? it->ifa_name : "";
        // Entries of other families are still recorded, with ipv4 false, and lan_interfaces_from
        // drops them.
        entry.ipv4 = it->ifa_addr->sa_family == AF_INET;
        if (entry.ipv4) {
            auto copy = [](const sockaddr* sa, Ipv4& out) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
                // sin_addr is in network byte order, so its four bytes are already in
                // dotted-decimal order and need no swap.
                std::memcpy(out.data(), &in->sin_addr, 4);
            };
            copy(it->ifa_addr, entry.address);
            if (it->ifa_netmask != nullptr) {
                copy(it->ifa_netmask, entry.netmask);
            }
            // The flag has to be checked first, because on some platforms the same field holds the
            // peer's address on a point-to-point link.
            if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
                it->ifa_broadaddr->sa_family == AF_INET) {
                Ipv4 b{};
                copy(it->ifa_broadaddr, b);
                entry.broadcast = b;
            }
        }
        raw.push_back(std::move(entry));
    }
    // The records hold copies, so nothing points into the system's list once it is freed.
    freeifaddrs(list);
    return lan_interfaces_from(raw);
}

// When every interface is virtual the full list comes back, so a host with nothing else can still
// take part.
std::vector<LanInterface> preferred_lan_interfaces(const std::vector<LanInterface>& all) {
    std::vector<LanInterface> out;
    for (const LanInterface& l : all) {
        if (!l.virtual_adapter) {
            out.push_back(l);
        }
    }
    return out.empty() ? all : out;
}

// Two interfaces in one subnet share a broadcast address, which is listed once to avoid sending
// the same datagram twice.
std::vector<Ipv4> subnet_broadcasts(const std::vector<LanInterface>& all) {
    std::vector<Ipv4> out;
    for (const LanInterface& l : preferred_lan_interfaces(all)) {
        if (l.broadcast == Ipv4{0, 0, 0, 0} ||
            std::find(out.begin(), out.end(), l.broadcast) != out.end()) {
            continue;
        }
        out.push_back(l.broadcast);
    }
    return out;
}

std::optional<Ipv4> local_lan_ipv4() {
    // The address the routing table picks toward a documentation address
    // (nothing is sent: a UDP connect only chooses the route).
    return outbound_address_towards(Ipv4{192, 0, 2, 1}, 9);
}

// A stable split: addresses inside a given subnet come first, and both halves keep their incoming
// order. Text that is not IPv4 goes to the second half.
std::vector<std::string> order_by_local_subnet(std::vector<std::string> addresses,
                                               const std::vector<std::pair<Ipv4, Ipv4>>& subnets) {
    auto local = [&](const std::string& text) {
        const auto a = parse_ipv4(text);
        if (!a) {
            return false;
        }
        return std::any_of(subnets.begin(), subnets.end(), [&](const auto& s) {
            const auto& [net, mask] = s;
            // An all-zero mask would match every address and make the ordering meaningless.
            if (mask == Ipv4{0, 0, 0, 0}) {
                return false;
            }
            for (std::size_t i = 0; i < 4; ++i) {
                if (((*a)[i] ^ net[i]) & mask[i]) {
                    return false;
                }
            }
            return true;
        });
    };
    std::vector<std::string> ordered;
    std::vector<std::string> others;
    for (std::string& a : addresses) {
        (local(a) ? ordered : others).push_back(std::move(a));
    }
    ordered.insert(ordered.end(), std::make_move_iterator(others.begin()),
                   std::make_move_iterator(others.end()));
    return ordered;
}

std::int32_t name_score(std::string_view name) {
    std::int32_t score = 0;
    if (is_ascii(name)) {
        const auto u = static_cast<std::size_t>(std::count(name.begin(), name.end(), '_'));
        // Catches names made largely of underscores. "a_b_c" has 2 in 5 bytes (8 >= 5) and loses
        // 20; "my_living_room_pc" has 3 in 17 (12 < 17) and loses nothing.
        if (u >= 2 && ((u >= 3 && name.starts_with('_')) ||
                       (name.find(' ') == std::string_view::npos && 4 * u >= name.size()))) {
            score -= 20;
        }
    }
    if (is_ip_text(name)) {
        score -= 15;
    } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        const std::string_view before = name.substr(0, colon);
        const std::string_view after = name.substr(colon + 1);
        if (is_ip_text(before) && parse_port_text(after).has_value()) {
            score -= 15;
        }
    }
    if (name.find(".local") != std::string_view::npos) {
        score -= 2;
    }
    // True when canonicalising removes at least ten bytes. One "-" with eight hex digits is nine
    // and goes unpunished; "desk-1a2b3c4d-5e6f" shrinks by fourteen.
    if (canonical_name(name).size() + 9 < name.size()) {
        score -= 1;
    }
    if (!trim_white_space(name).empty()) {
        score += 2;
    }
    if (!is_ascii(name)) {
        score += 5;
    }
    score -= static_cast<std::int32_t>(name.size() / 8);
    return score;
}

// On equal scores the stored name stays, so two equally good names do not alternate.
std::string prefer_name(std::string_view stored, std::string_view fresh) {
    if (fresh.empty()) {
        return std::string(stored);
    }
    if (stored.empty()) {
        return std::string(fresh);
    }
    return name_score(fresh) > name_score(stored) ? std::string(fresh) : std::string(stored);
}

// Reduces spellings of one device name to a common form: "Desk.local-1a2b" becomes "desk". The
// result may be empty, for instance when only dashes remain.
std::string canonical_name(std::string_view name) {
    std::string text = ascii_lower(trim_white_space(name));
    std::replace(text.begin(), text.end(), '.', '-');
    for (;;) {
        const auto dash = text.rfind('-');
        if (dash == std::string::npos) {
            break;
        }
        const std::string_view tail = std::string_view(text).substr(dash + 1);
        // Repeats for stacked suffixes. Any four or eight hex characters count, so "office-2024"
        // becomes "office" too.
        if ((tail.size() == 4 || tail.size() == 8) &&
            std::all_of(tail.begin(), tail.end(), is_hex)) {
            text.erase(dash);
        } else {
            break;
        }
    }
    if (text.ends_with("-local")) {
        text.erase(text.size() - 6);
    }
    const auto first = text.find_first_not_of('-');
    if (first == std::string::npos) {
        return {};
    }
    const auto last = text.find_last_not_of('-');
    return text.substr(first, last - first + 1);
}

// Turns a label into a short tag of a-z and 0-9, or nothing when it looks like a placeholder, an
// address or host name, or a long dashed identifier. "Gaming-PC" gives "gamingpc"; a dashed label
// of 13 bytes or more gives an empty tag.
std::string normalize_tag(std::string_view label) {
    const std::string text = ascii_lower(trim_white_space(label));
    if (text.empty() || text == "unknown" || text == "r") {
        return {};
    }
    if (text.find('.') != std::string::npos || text.find(':') != std::string::npos) {
        return {};
    }
    if (text.find('-') != std::string::npos && text.size() > 12) {
        return {};
    }
    std::string out;
    for (const char c : text) {
        if (((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) && out.size() < 32) {
            out += c;
        }
    }
    return out;
}

}  // namespace crvn::discovery
