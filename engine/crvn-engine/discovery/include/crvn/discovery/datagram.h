#pragma once
// The UDP discovery datagrams on port 39552: UTF-8 texts of "|"-separated
// fields whose first field is a six-byte kind tag. Parsing is pure: it turns
// the received bytes and their source into one of the six kinds, or nothing.

#include <crvn/discovery/pairing_text.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace crvn::discovery {

inline constexpr std::uint16_t kDiscoveryPort = 39552;
inline constexpr std::size_t kReceiveBuffer = 512;
inline constexpr std::string_view kNeighbourTag = "CRVNN1";
inline constexpr std::string_view kBeaconTag = "CRVNB1";
inline constexpr std::string_view kXferInviteTag = "CRVNX1";

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// A decimal number with an optional "+" that fits the width.
std::optional<std::uint32_t> parse_u32_text(std::string_view text);
std::optional<std::uint64_t> parse_u64_text(std::string_view text);

struct TransferHintFields {
    std::string to_id;
    std::uint32_t count = 1;
    std::uint64_t bytes = 0;
    std::string name;
    bool operator==(const TransferHintFields&) const = default;
};

struct NeighbourDatagram {
    std::string from_id;
    std::string text;  // fields 2.. joined again with "|"
};
struct BeaconDatagram {
    std::string from_id;
    std::string name;                   // exactly as received ("|" arrives as "/")
    std::optional<std::uint16_t> port;  // none: the field was not a u16
    std::string fingerprint;
    std::string os;  // normalised; empty in the older layout
    std::optional<TransferHintFields> hint;
};
struct XferInviteDatagram {
    std::string from_id;
    std::string to_id;
    std::optional<std::uint16_t> port;
    std::uint32_t count = 1;
    std::uint64_t bytes = 0;
    std::string name;
};
struct OfferDatagram {
    std::string from_id;
    std::string name;  // "/" read back as "|"
    std::string to_id;
    std::string sas;  // at most 6 characters
    std::string fingerprint;
    std::optional<std::uint16_t> port;
};

using DatagramBody = std::variant<NeighbourDatagram, BeaconDatagram, XferInviteDatagram,
                                  OfferDatagram, PairingAckText, PairingRejectText>;

struct Datagram {
    DatagramBody body;
    // The origin of a forwarded datagram when it is usable, else the source.
    std::string host;
    bool forwarded = false;
};

// `source` is the sender's address text; IPv6 sources count only when they
// carry an IPv4 address (mapped or compatible). `origin_allowed` decides
// whether a forwarded origin may stand for the sender (a third host named
// inside a datagram). None for anything that is not a well-formed datagram.
struct SourceAddress {
    std::string text;
    bool ipv6 = false;
};
std::optional<Datagram> parse_datagram(
    std::string_view bytes, const SourceAddress& source,
    const std::function<bool(std::string_view)>& origin_allowed = {});

// The text with trailing CR/LF removed and "|R|" + host appended, or none
// when it is already forwarded.
std::optional<std::string> reflected_text(std::string_view bytes, std::string_view host);

// The beacon this device sends.
std::string beacon_text(std::string_view local_id, std::string_view display_name,
                        std::uint16_t tcp_port, std::string_view os,
                        const std::optional<std::string>& xfer_pack);
// "CRVNX1|from|to|port|n|sz|name" from the pull hint, or none with fewer
// than four pieces.
std::optional<std::string> xfer_invite_text(std::string_view local_id, std::uint16_t tcp_port,
                                            std::string_view xfer_pack);

}  // namespace crvn::discovery
