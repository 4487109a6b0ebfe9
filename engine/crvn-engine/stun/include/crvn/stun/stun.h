#pragma once
// STUN Binding (RFC 5389) as far as learning this device's server-reflexive
// address goes: one query to one server, a two-server probe over one socket,
// the response parser and the NAT classification built on them.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace crvn::stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kAttrMappedAddress = 0x0001;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::size_t kHeaderLen = 20;
// Answers are read whole, up to the largest UDP payload: some servers send
// more than a typical MTU's worth of attributes.
inline constexpr std::size_t kReceiveBufferLen = 65535;

using TransactionId = std::array<std::uint8_t, 12>;
using SocketAddress = asio::ip::udp::endpoint;

struct StunError {
    enum class Kind : std::uint8_t {
        Io,
        BadResponse,
        TransactionIdMismatch,
        NoMappedAddress,
        Timeout
    };

    Kind kind = Kind::Io;
    std::string text;                // Io only
    std::uint16_t message_type = 0;  // BadResponse only

    static StunError io(std::string text) { return {Kind::Io, std::move(text), 0}; }
    static StunError bad_response(std::uint16_t type) { return {Kind::BadResponse, {}, type}; }
    static StunError mismatch() { return {Kind::TransactionIdMismatch, {}, 0}; }
    static StunError no_mapped_address() { return {Kind::NoMappedAddress, {}, 0}; }
    static StunError timeout() { return {Kind::Timeout, {}, 0}; }

    std::string to_string() const;
};

template <class T>
using StunResult = std::expected<T, StunError>;

enum class NatType : std::uint8_t {
    None = 0,
    FullCone = 1,
    RestrictedCone = 2,
    PortRestricted = 3,
    Symmetric = 4,
    Unknown = 5,
};
std::string_view to_string(NatType type);

struct StunTimeouts {
    std::chrono::milliseconds query{std::chrono::seconds(3)};
    std::chrono::milliseconds probe{std::chrono::seconds(6)};
};

// Field by field: family, address bytes and port; for IPv6 also flow
// information and scope id.
bool same_socket_address(const SocketAddress& a, const SocketAddress& b);

// "1.2.3.4:5" / "[::1]:5".
std::string address_text(const SocketAddress& address);

TransactionId random_transaction_id();
std::array<std::uint8_t, kHeaderLen> binding_request(const TransactionId& id);

// The mapped address of a Binding success response; only the `bytes` given.
// An address no peer could reach this device at (unspecified, broadcast,
// multicast, loopback) is passed over like an attribute of another family.
StunResult<SocketAddress> parse_binding_response(std::span<const std::uint8_t> bytes,
                                                 const TransactionId& expected);

NatType classify_mappings(const SocketAddress& local, const SocketAddress& first,
                          const SocketAddress& second);

asio::awaitable<StunResult<SocketAddress>> query_mapped_address(SocketAddress local,
                                                                SocketAddress server,
                                                                StunTimeouts timeouts = {});

asio::awaitable<StunResult<std::pair<SocketAddress, SocketAddress>>> probe_two_servers(
    SocketAddress local, SocketAddress first, SocketAddress second, StunTimeouts timeouts = {});

}  // namespace crvn::stun
