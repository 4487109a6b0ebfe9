/*
 * Learns the public address a NAT gives this device by sending STUN Binding requests over UDP and
 * reading the answers. Both coroutines take the same path: bind a socket, draw a random
 * transaction id for each request, send, then wait for datagrams up to a time limit. An answer
 * counts only if it came from the queried server and carries that request's id; the parser then
 * walks its attributes for the first usable address. Failures travel as StunError values, and no
 * state outlives a call. Classification is a separate step on addresses the caller has already
 * collected.
 */
#include <crvn/common/with_timeout.h>
#include <crvn/stun/stun.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace crvn::stun {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Network byte order; the caller must have checked that `at + 1` lies inside the span, since
// nothing is checked here.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Each byte is widened before shifting: as a plain int, a top byte of 0x80 or more would be
// shifted into the sign bit.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | std::uint32_t{b[at + 3]};
}

constexpr std::array<std::uint8_t, 4> kCookieBytes{0x21, 0x12, 0xA4, 0x42};

// The address an attribute carries, when its family and length qualify.
std::optional<SocketAddress> read_address(std::uint16_t type, std::span<const std::uint8_t> value,
                                          const TransactionId& id) {
    // Four bytes of reserved, family and port plus four of IPv4 address is the least any form
    // needs, so the fixed indexes below stay in range.
    if (value.size() < 8) {
        return std::nullopt;
    }
    const std::uint8_t family = value[1];
    std::uint16_t port = be16(value, 2);
    if (type == kAttrMappedAddress) {
        if (family != 1) {
            return std::nullopt;
        }
        asio::ip::address_v4::bytes_type a{value[4], value[5], value[6], value[7]};
        return SocketAddress(asio::ip::address_v4(a), port);
    }
    // The port is masked with the first two cookie bytes: 0x2142 on the wire becomes 0x0050, port
    // 80.
    port ^= 0x2112;
    if (family == 1) {
        asio::ip::address_v4::bytes_type a{};
        for (std::size_t i = 0; i < 4; ++i) {
            a[i] = value[4 + i] ^ kCookieBytes[i];
        }
        return SocketAddress(asio::ip::address_v4(a), port);
    }
    // IPv6 needs 4 + 16 bytes, so the length is checked again; a shorter value falls through to
    // "no address".
    if (family == 2 && value.size() >= 20) {
        asio::ip::address_v6::bytes_type a{};
        for (std::size_t i = 0; i < 16; ++i) {
            // The 16 mask bytes are the 4 cookie bytes followed by the 12 id bytes, so an IPv6
            // address decodes correctly only with the id of its own request.
            const std::uint8_t mask = i < 4 ? kCookieBytes[i] : id[i - 4];
            a[i] = value[4 + i] ^ mask;
        }
        return SocketAddress(asio::ip::address_v6(a), port);
    }
    return std::nullopt;
}

// A reflexive address is where peers elsewhere reach this device: never the
// unspecified address, a broadcast, a multicast group or this host itself,
// whatever a server (or a forged answer) says.
bool usable_reflexive(const SocketAddress& address) {
    const auto ip = address.address();
    if (ip.is_v4()) {
        const auto v4 = ip.to_v4();
        return !v4.is_unspecified() && !v4.is_loopback() && !v4.is_multicast() &&
               v4 != asio::ip::address_v4::broadcast();
    }
    const auto v6 = ip.to_v6();
    if (v6.is_v4_mapped()) {
        return usable_reflexive(
            SocketAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), address.port()));
    }
    return !v6.is_unspecified() && !v6.is_loopback() && !v6.is_multicast();
}

// Holds only the length and the sender; the payload stays in the caller's buffer and must be used
// before the next receive overwrites it.
struct Datagram {
    std::size_t size = 0;
    SocketAddress from;
};

// One datagram before `limit`; none on time-out; Io on a receive error.
asio::awaitable<StunResult<std::optional<Datagram>>> receive_one(asio::ip::udp::socket& socket,
                                                                 std::span<std::uint8_t> buf,
                                                                 milliseconds limit) {
    Datagram d;
    std::error_code ec;
    // Redirecting the error into `ec` makes a failed receive an ordinary result instead of an
    // exception thrown through the coroutine.
    auto op = socket.async_receive_from(asio::buffer(buf.data(), buf.size()), d.from,
                                        asio::redirect_error(asio::use_awaitable, ec));
    auto got = co_await with_timeout(limit, std::move(op));
    // Tested before `ec`, so a time-out is reported as an empty optional whatever the receive left
    // in `ec`.
    if (!got) {
        co_return std::optional<Datagram>{};
    }
    if (ec) {
        co_return std::unexpected(StunError::io(ec.message()));
    }
    d.size = *got;
    co_return std::optional<Datagram>(d);
}

// Bind is skipped when open fails, so `ec` keeps the first error. Port 0 in `local` lets the
// system pick a free port.
StunResult<asio::ip::udp::socket> open_bound(const asio::any_io_executor& ex,
                                             const SocketAddress& local) {
    asio::ip::udp::socket socket(ex);
    std::error_code ec;
    socket.open(local.protocol(), ec);
    if (!ec) {
        socket.bind(local, ec);
    }
    if (ec) {
        return std::unexpected(StunError::io(ec.message()));
    }
    return socket;
}

// Sends once, with no retransmission: a lost request or answer shows up to the callers as a
// time-out.
StunResult<void> send_request(asio::ip::udp::socket& socket, const SocketAddress& server,
                              const TransactionId& id) {
    const auto request = binding_request(id);
    std::error_code ec;
    socket.send_to(asio::buffer(request), server, 0, ec);
    if (ec) {
        return std::unexpected(StunError::io(ec.message()));
    }
    return {};
}

// Never negative. The cast drops fractions, so 0.4 ms left counts as 0 and ends the probe loop.
milliseconds remaining(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : milliseconds(0);
}

}  // namespace

std::string StunError::to_string() const {
    switch (kind) {
        case Kind::Io:
            return "io: " + text;
        case Kind::BadResponse: {
            // Four hex digits and the terminator need 5 bytes, and a 16-bit type cannot print
            // more.
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04x", message_type);
            return std::string("bad response (type 0x") + hex + ")";
        }
        case Kind::TransactionIdMismatch:
            return "transaction id mismatch";
        case Kind::NoMappedAddress:
            return "no mapped address attribute";
        case Kind::Timeout:
            return "query timed out";
    }
    return "query timed out";
}

std::string_view to_string(NatType type) {
    switch (type) {
        case NatType::None:
            return "None";
        case NatType::FullCone:
            return "FullCone";
        case NatType::RestrictedCone:
            return "RestrictedCone";
        case NatType::PortRestricted:
            return "PortRestricted";
        case NatType::Symmetric:
            return "Symmetric";
        case NatType::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

// The IPv6 branch compares the raw sockaddr fields because asio's endpoint equality looks at
// address and port but not at flow information.
bool same_socket_address(const SocketAddress& a, const SocketAddress& b) {
    if (a.address().is_v4() != b.address().is_v4() || a.port() != b.port()) {
        return false;
    }
    if (a.address().is_v4()) {
        return a.address().to_v4() == b.address().to_v4();
    }
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* sb = reinterpret_cast<const sockaddr_in6*>(b.data());
    return std::memcmp(&sa->sin6_addr, &sb->sin6_addr, sizeof sa->sin6_addr) == 0 &&
           sa->sin6_flowinfo == sb->sin6_flowinfo && sa->sin6_scope_id == sb->sin6_scope_id;
}

std::string address_text(const SocketAddress& address) {
    if (address.address().is_v6()) {
        return "[" + address.address().to_string() + "]:" + std::to_string(address.port());
    }
    return address.address().to_string() + ":" + std::to_string(address.port());
}

TransactionId random_transaction_id() {
    TransactionId id{};
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what is already filled. Any other failure aborts: there is no weaker fallback, because the
    // id is what ties an answer to its request.
    while (filled < id.size()) {
        const ssize_t n = ::getrandom(id.data() + filled, id.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::fputs("fatal: the system random source failed\n", stderr);
            std::abort();
        }
        filled += static_cast<std::size_t>(n);
    }
    return id;
}

std::array<std::uint8_t, kHeaderLen> binding_request(const TransactionId& id) {
    // The length field is 0 since no attributes follow; the 12 id bytes after the cookie complete
    // the 20-byte header.
    std::array<std::uint8_t, kHeaderLen> out{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(out.data() + 8, id.data(), id.size());
    return out;
}

// Checks run from size to type, cookie, id and length, and the first failure decides the error.
// Type 0 in a bad response stands for a datagram that is too short or has a wrong cookie.
StunResult<SocketAddress> parse_binding_response(std::span<const std::uint8_t> bytes,
                                                 const TransactionId& expected) {
    if (bytes.size() < kHeaderLen) {
        return std::unexpected(StunError::bad_response(0));
    }
    const std::uint16_t type = be16(bytes, 0);
    if (type != kBindingSuccess) {
        return std::unexpected(StunError::bad_response(type));
    }
    if (be32(bytes, 4) != kMagicCookie) {
        return std::unexpected(StunError::bad_response(0));
    }
    if (std::memcmp(bytes.data() + 8, expected.data(), expected.size()) != 0) {
        return std::unexpected(StunError::mismatch());
    }
    const std::size_t length = be16(bytes, 2);
    // The declared length must fit in what arrived; bytes beyond it are ignored. Under 4 there is
    // no room for even one attribute header.
    if (kHeaderLen + length > bytes.size() || length < 4) {
        return std::unexpected(StunError::no_mapped_address());
    }
    std::size_t at = kHeaderLen;
    std::size_t left = length;
    // `at + left` stays equal to the end of the declared message, so `left >= 4` keeps the two
    // header reads in range.
    while (left >= 4) {
        const std::uint16_t attr = be16(bytes, at);
        const std::size_t value_len = be16(bytes, at + 2);
        if (4 + value_len > left) {
            break;
        }
        if (attr == kAttrMappedAddress || attr == kAttrXorMappedAddress) {
            auto address = read_address(attr, bytes.subspan(at + 4, value_len), expected);
            if (address && usable_reflexive(*address)) {
                return *address;
            }
        }
        // Values are padded to 4 bytes, but the length field omits the padding: a 5-byte value
        // advances 4 + 8 = 12. The address is read before this check, so a last attribute without
        // its padding still counts.
        const std::size_t step = 4 + ((value_len + 3) & ~std::size_t{3});
        if (step > left) {
            break;
        }
        at += step;
        left -= step;
    }
    return std::unexpected(StunError::no_mapped_address());
}

NatType classify_mappings(const SocketAddress& local, const SocketAddress& first,
                          const SocketAddress& second) {
    if (same_socket_address(local, first) && same_socket_address(local, second)) {
        return NatType::None;
    }
    if (first.address().is_v4() == second.address().is_v4() &&
        first.address() == second.address() && first.port() == second.port()) {
        return NatType::RestrictedCone;
    }
    return NatType::Symmetric;
}

// The first datagram to arrive settles the query: a wrong source or a wrong id is returned as an
// error, without waiting for a later good answer. Addresses are taken by value so they live in the
// coroutine frame across suspension.
asio::awaitable<StunResult<SocketAddress>> query_mapped_address(SocketAddress local,
                                                                SocketAddress server,
                                                                StunTimeouts timeouts) {
    auto socket = open_bound(co_await asio::this_coro::executor, local);
    if (!socket) {
        co_return std::unexpected(socket.error());
    }
    const TransactionId id = random_transaction_id();
    if (auto sent = send_request(*socket, server, id); !sent) {
        co_return std::unexpected(sent.error());
    }
    std::vector<std::uint8_t> buf(kReceiveBufferLen);
    auto got = co_await receive_one(*socket, buf, timeouts.query);
    if (!got) {
        co_return std::unexpected(got.error());
    }
    if (!*got) {
        co_return std::unexpected(StunError::timeout());
    }
    const Datagram& d = **got;
    if (!same_socket_address(d.from, server)) {
        co_return std::unexpected(StunError::io("response from unexpected source"));
    }
    co_return parse_binding_response(std::span(buf.data(), d.size), id);
}

// Both requests must leave from the same socket, or differing mappings would say nothing about the
// NAT. Unlike the single query, this skips stray and malformed datagrams and keeps waiting.
asio::awaitable<StunResult<std::pair<SocketAddress, SocketAddress>>> probe_two_servers(
    SocketAddress local, SocketAddress first, SocketAddress second, StunTimeouts timeouts) {
    auto socket = open_bound(co_await asio::this_coro::executor, local);
    if (!socket) {
        co_return std::unexpected(socket.error());
    }
    const TransactionId id1 = random_transaction_id();
    const TransactionId id2 = random_transaction_id();
    if (auto sent = send_request(*socket, first, id1); !sent) {
        co_return std::unexpected(sent.error());
    }
    if (auto sent = send_request(*socket, second, id2); !sent) {
        co_return std::unexpected(sent.error());
    }
    // Fixed once for both answers, so a stream of unwanted datagrams cannot extend the wait.
    const auto deadline = Clock::now() + timeouts.probe;
    std::optional<SocketAddress> m1;
    std::optional<SocketAddress> m2;
    std::vector<std::uint8_t> buf(kReceiveBufferLen);
    while (!(m1 && m2)) {
        const auto left = remaining(deadline);
        if (left.count() == 0) {
            break;
        }
        auto got = co_await receive_one(*socket, buf, left);
        if (!got || !*got) {
            break;  // a receive error or the deadline ends the waiting
        }
        const Datagram& d = **got;
        const std::span<const std::uint8_t> bytes(buf.data(), d.size);
        // The first valid answer is kept and repeats are ignored. If both servers share one
        // address, each datagram is tried against both ids, and the id decides which request it
        // answers.
        if (!m1 && same_socket_address(d.from, first)) {
            if (auto parsed = parse_binding_response(bytes, id1)) {
                m1 = *parsed;
            }
        }
        if (!m2 && same_socket_address(d.from, second)) {
            if (auto parsed = parse_binding_response(bytes, id2)) {
                m2 = *parsed;
            }
        }
    }
    // Both mappings are needed for a result. With only one, the error names the silent server;
    // with none, it is a time-out, even if a receive error ended the loop.
    if (m1 && m2) {
        co_return std::pair(*m1, *m2);
    }
    if (!m1 && !m2) {
        co_return std::unexpected(StunError::timeout());
    }
    if (!m1) {
        co_return std::unexpected(StunError::io("no response from first STUN server"));
    }
    co_return std::unexpected(StunError::io("no response from second STUN server"));
}

}  // namespace crvn::stun
