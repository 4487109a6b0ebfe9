#pragma once
// "host:port" texts: splitting, resolving and connecting, each under a deadline.
// Resolving a name runs the system resolver on a thread of its own, so a
// resolver that hangs costs the caller no more than its limit.

#include <crvn/relay_client/message.h>
#include <crvn/session/stream.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::relay_client {

struct HostPort {
    std::string host;  // without brackets
    std::uint16_t port = 0;
};

// "host:port", "a.b.c.d:port" or "[v6]:port"; no trimming. None when the text
// has no port or a port outside 0..65535.
std::optional<HostPort> split_host_port(std::string_view text);

// A literal socket address ("1.2.3.4:5", "[::1]:5"), never resolved.
std::optional<asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The addresses a text resolves to, in the resolver's order. A literal
// address is taken as it stands. Io "could not resolve to any address" when
// the name yields nothing; a timed-out Io past `limit`.
asio::awaitable<RelayResult<std::vector<asio::ip::tcp::endpoint>>> resolve_endpoint(
    std::string_view text, std::chrono::milliseconds limit);

// Resolves and tries each address in order until one connects, all within
// `limit`; the last attempt's error otherwise. TCP no-delay is switched on.
asio::awaitable<RelayResult<std::unique_ptr<session::TcpStream>>> connect_endpoint(
    std::string_view text, std::chrono::milliseconds limit);

// One connection to one address within `limit`.
asio::awaitable<RelayResult<std::unique_ptr<session::TcpStream>>> connect_address(
    const asio::ip::tcp::endpoint& address, std::chrono::milliseconds limit);

}  // namespace crvn::relay_client
