#pragma once
// The discovery socket as the datagram pump sees it: an IPv4 UDP socket on
// port 39552 that never blocks. The real one is a POSIX socket; tests use an
// in-memory one, so the pump's rules run without any network.

#include <crvn/discovery/addresses.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

namespace crvn::discovery {

struct ReceivedDatagram {
    std::string bytes;
    // Dotted-decimal IPv4, or the IPv6 text of the source.
    std::string source;
    bool source_ipv6 = false;
};

class DatagramSocket {
  public:
    virtual ~DatagramSocket() = default;
    virtual std::error_code send_v4(const std::string& bytes, const Ipv4& to,
                                    std::uint16_t port) = 0;
    // Sends from a fresh IPv6 socket bound to [::]:0, closed again at once
    // (the discovery socket is IPv4 only). `bind_failed` tells the two
    // failures apart.
    virtual std::error_code send_v6(const std::string& bytes,
                                    const std::array<std::uint8_t, 16>& to, std::uint16_t port,
                                    bool& bind_failed) = 0;
    // One datagram of at most `limit` bytes; an error (would_block included)
    // ends a drain. A longer datagram is an error and is lost.
    virtual std::variant<ReceivedDatagram, std::error_code> receive(std::size_t limit) = 0;
    // Multicast set-up; every step may fail on its own.
    virtual std::error_code join_group(const Ipv4& group, const Ipv4& interface_address) = 0;
    virtual std::error_code set_multicast_loop(bool on) = 0;
    virtual std::error_code set_multicast_ttl(int ttl) = 0;
};

// Binds 0.0.0.0:`port`, allows broadcast and makes it non-blocking.
std::variant<std::unique_ptr<DatagramSocket>, std::error_code> open_udp_socket(std::uint16_t port);

// The local address of a UDP socket connected (nothing is sent) to
// `to`:`port`, when it is IPv4 and not 0.0.0.0.
std::optional<Ipv4> outbound_address_towards(const Ipv4& to, std::uint16_t port);

}  // namespace crvn::discovery
