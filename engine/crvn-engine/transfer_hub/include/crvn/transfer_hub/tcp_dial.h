#pragma once
// A TCP connect with a time-out, as every connection the hub dials makes it.

#include <crvn/session/stream.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace crvn::transfer_hub {

struct DialError {
    // The limit passed before a connection was made.
    bool timed_out = false;
    // The failure when not timed out; its text carries the retry markers.
    session::IoError error;

    std::string text() const;
};

// Connects to host:port within `limit` (name resolution included). The host
// is an IP address text (IPv6 without brackets) or a host name. The socket
// comes back with TCP_NODELAY switched on (a failure to set it is ignored).
asio::awaitable<std::expected<asio::ip::tcp::socket, DialError>> dial_tcp(
    std::string host, std::uint16_t port, std::chrono::milliseconds limit);

// host + ":" + port, the host as given (IPv6 without brackets).
std::string host_port_text(std::string_view host, std::uint16_t port);

}  // namespace crvn::transfer_hub
