#include <arpa/inet.h>
#include <crvn/discovery/addresses.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace crvn::discovery {
namespace {

// inet_pton takes exactly the standard forms: four decimal octets for IPv4
// (no leading zeros, no shorthand), RFC 4291 text for IPv6 (no brackets or zone).
std::optional<std::array<std::uint8_t, 4>> parse_v4(std::string_view host) {
    const std::string text(host);
    std::array<std::uint8_t, 4> out{};
    if (inet_pton(AF_INET, text.c_str(), out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parse_v6(std::string_view host) {
    const std::string text(host);
    std::array<std::uint8_t, 16> out{};
    if (inet_pton(AF_INET6, text.c_str(), out.data()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::uint16_t first_group(const std::array<std::uint8_t, 16>& a) {
    return static_cast<std::uint16_t>((a[0] << 8) | a[1]);
}

bool lan_v4(const std::array<std::uint8_t, 4>& a) {
    if (a[0] >= 224 && a[0] <= 239) {
        return false;
    }
    if (a == std::array<std::uint8_t, 4>{0, 0, 0, 0}) {
        return false;
    }
    return !(a[0] == 169 && a[1] == 254);
}

}  // namespace

bool is_lan_ipv4(std::string_view host) {
    const auto v4 = parse_v4(host);
    return v4 && lan_v4(*v4);
}

bool is_lan_host(std::string_view host) {
    if (const auto v4 = parse_v4(host)) {
        return lan_v4(*v4);
    }
    if (const auto v6 = parse_v6(host)) {
        const std::uint16_t g = first_group(*v6);
        return (g & 0xE000) == 0x2000 || (g & 0xFE00) == 0xFC00;
    }
    return false;
}

bool is_private_address(std::string_view host) {
    if (const auto v4 = parse_v4(host)) {
        const auto& a = *v4;
        return a[0] == 10 || a[0] == 127 || (a[0] == 172 && (a[1] & 0xF0) == 16) ||
               (a[0] == 192 && a[1] == 168) || (a[0] == 169 && a[1] == 254) ||
               (a[0] == 100 && (a[1] & 0xC0) == 64);
    }
    if (const auto v6 = parse_v6(host)) {
        const auto& a = *v6;
        const std::uint16_t g = first_group(a);
        if ((g & 0xFE00) == 0xFC00 || (g & 0xFFC0) == 0xFE80) {
            return true;
        }
        std::array<std::uint8_t, 16> loopback{};
        loopback[15] = 1;
        return a == loopback;
    }
    return false;
}

}  // namespace crvn::discovery
