#pragma once
// Plain records that the transfer hub's shared state, its commands and its
// tasks pass around.

#include <crvn/session/transfer_session.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::transfer_hub {

using session::TransferPhase;
using session::TransferSession;
using SessionPtr = std::shared_ptr<TransferSession>;

// 1 trusted, 0 untrusted, 2 unknown: the byte the probe and the cache use.
enum class TrustVerdict : std::uint8_t { Untrusted = 0, Trusted = 1, Unknown = 2 };

// What a trust probe at one address proved: the verdict of the device that
// answered there with the key of `peer_id` (unknown: nothing was proved).
// `ticket` is the asker's own tag, handed back unchanged.
struct IdentityProof {
    std::string peer_id;
    std::string host;
    std::uint16_t port = 0;
    TrustVerdict verdict = TrustVerdict::Unknown;
    std::uint64_t ticket = 0;
};

std::string_view to_string(TrustVerdict verdict);

// Preparing, transferring or paused.
bool is_active(TransferPhase phase);

// One file of a batch to send.
struct SendFileItem {
    std::string path;
    std::string name;

    bool operator==(const SendFileItem&) const = default;
};

// One batch waiting to be sent to one peer.
struct QueuedBatch {
    std::string session_id;
    std::string host;
    std::vector<SendFileItem> files;
    std::string peer_id;
    std::uint64_t total_bytes = 0;
    std::uint16_t port = 0;

    bool operator==(const QueuedBatch&) const = default;
};

// The advertisement of a held batch: the receiver should pull it.
struct OutboundXferPack {
    std::string to;
    std::uint64_t bytes = 0;
    std::uint32_t files = 0;
    std::string name;

    bool operator==(const OutboundXferPack&) const = default;
};

// What the engine shows of the first pending inbound offer.
struct PendingOfferInfo {
    std::string name;
    std::uint64_t size = 0;
    std::string peer_host;
    std::string peer_id;

    bool operator==(const PendingOfferInfo&) const = default;
};

// One entry of the pending-offer list.
struct PendingOfferEntry {
    std::string offer_id;
    std::string peer_id;
    std::string peer_host;
    std::string name;
    std::uint64_t size = 0;

    bool operator==(const PendingOfferEntry&) const = default;
};

// A pairing offer received on the transfer port, as the answering side parsed it.
struct InboundPairingOffer {
    std::string from_id;
    std::string name;
    std::string sas;
    std::string fingerprint;
    std::string host;
    std::chrono::steady_clock::time_point received_at{};
    std::uint16_t port = 0;

    bool operator==(const InboundPairingOffer&) const = default;
};

// A device an inbound connection may have come from.
struct ProbeCandidate {
    std::string peer_id;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const ProbeCandidate&) const = default;
};

// An endpoint to dial for a peer.
struct DialCandidate {
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const DialCandidate&) const = default;
};

using ProbeNonce = std::array<std::uint8_t, 16>;

inline constexpr std::uint16_t kDefaultTransferPort = 39551;

// The ports a peer is dialled at in turn: the requested one (`fallback` for
// 0), then `fallback` when that was another.
inline std::vector<std::uint16_t> dial_ports(std::uint16_t port, std::uint16_t fallback) {
    const std::uint16_t first = port == 0 ? fallback : port;
    std::vector<std::uint16_t> ports{first};
    if (first != fallback) {
        ports.push_back(fallback);
    }
    return ports;
}

}  // namespace crvn::transfer_hub
