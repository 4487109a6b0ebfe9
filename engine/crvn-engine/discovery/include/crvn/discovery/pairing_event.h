#pragma once
// A pairing text as a carrier received it: which carrier, the address it
// came from and the text itself. The carriers judge nothing; the engine's
// pairing machine reads the text and applies the one rule of evidence.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crvn::discovery {

enum class TextCarrier : std::uint8_t {
    Datagram,         // a UDP datagram on the discovery or transfer port
    DnsSd,            // a DNS-SD record (the "pack" acknowledgement)
    Listener,         // the first frame of a new connection to our listener
    OfferConnection,  // the answer on the connection that carried our own offer
    RelayPipe,        // the relay pipe of a cross-network offer
};

// What a carrier says about the address a text came from. A datagram's
// source or a record's address is only claimed (one forged packet on a LAN);
// a TCP connection's peer address is where a device is; only a signed answer
// (a trust probe, a handshake) proves which device it is.
enum class SourceEvidence : std::uint8_t { Claimed, Located, Proven };

constexpr SourceEvidence evidence_of(TextCarrier carrier) {
    switch (carrier) {
        case TextCarrier::Listener:
        case TextCarrier::OfferConnection:
            return SourceEvidence::Located;
        case TextCarrier::Datagram:
        case TextCarrier::DnsSd:
        case TextCarrier::RelayPipe:  // the relay end says nothing of the device
            break;
    }
    return SourceEvidence::Claimed;
}

std::string_view to_string(TextCarrier carrier);

// What the text is: a carrier that frames its texts (a TCP frame's type)
// says so; a datagram or record is read by its tag.
enum class TextKind : std::uint8_t { ByTag, Ack, Reject };

struct PairingEvent {
    TextCarrier carrier = TextCarrier::Datagram;
    TextKind kind = TextKind::ByTag;
    // The sender's address as the carrier has it (no port); empty when the
    // carrier tells none.
    std::string source;
    // The carrier has already proved who sent it (a signed answer on the
    // same channel). No carrier does so today; kept so the rule reads whole.
    bool proven = false;
    std::string text;
    // When the carrier received it (the engine's clock): a rejection, which
    // carries no code, answers only a request that came before it.
    std::chrono::steady_clock::time_point received_at{};

    SourceEvidence evidence() const {
        return proven ? SourceEvidence::Proven : evidence_of(carrier);
    }
    bool operator==(const PairingEvent&) const = default;
};

// A request another device made of this one, as a carrier heard it.
struct InboundPairingOffer {
    std::string from_id;
    std::string name;  // "/" turned back into "|"
    std::string sas;   // at most 6 characters
    std::string fingerprint;
    std::string host;
    std::chrono::steady_clock::time_point received_at{};
    std::uint16_t port = 0;
    // Where it came from is known: over TCP, or by datagram from a host
    // heard first-hand before. Such a request goes ahead of those that only
    // a datagram's claimed source tells apart.
    bool located = false;
    bool operator==(const InboundPairingOffer&) const = default;
};

struct RejectedPairingOffer {
    std::string peer_id;
    std::string sas;
    std::chrono::steady_clock::time_point at{};
    // When a copy of it was last turned away again.
    std::optional<std::chrono::steady_clock::time_point> echoed_at;
};

}  // namespace crvn::discovery
