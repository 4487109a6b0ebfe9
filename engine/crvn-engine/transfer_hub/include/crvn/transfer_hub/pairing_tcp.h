#pragma once
// Pairing over the TCP transfer port: the dialling side that sends this
// device's offer and waits for the answer, and the answering side for a
// first frame of type PairingOffer, PairingAck or PairingReject.
//
// The SAS never goes into a log event or the diagnostic text: both are read
// by people and collected in files, and the code is the one secret of a
// pairing until it is confirmed.

#include <crvn/platform/clock.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::transfer_hub {

using InboundResult = tcp_transfer::TransferResult<void>;

// The limits and pauses of pairing. The two 120 s windows (the dial task's
// and a parked offer's) are read from the hub's clock; `clock_poll` is how
// often a wait on that clock looks at it again.
struct PairingTiming {
    std::chrono::milliseconds connect{std::chrono::seconds(3)};
    std::chrono::milliseconds pause_after_connect_failure{800};
    std::chrono::milliseconds pause_after_io_failure{std::chrono::seconds(1)};
    // Writing the offer (dial side) or the acknowledgement (answering side).
    std::chrono::milliseconds write{std::chrono::seconds(3)};
    std::chrono::milliseconds clock_poll{std::chrono::seconds(1)};
    // Answering side on a relay pipe: how long the pipe stays open after the
    // acknowledgement for the asking device's probe of this device's key.
    std::chrono::milliseconds proof_wait{std::chrono::seconds(10)};
};

// pairing_dial_task (hub_tasks.h) with the limits given.
asio::awaitable<void> pairing_dial_task(HubSharedPtr shared, std::string host, std::string peer_id,
                                        std::string offer_text, std::uint16_t port,
                                        std::uint64_t generation, OfferGatePtr gate,
                                        PairingTiming timing);

// The answering side of a first frame of type PairingOffer; the connection
// stays open for the acknowledgement. On a relay pipe (`via_relay`) the asking
// device can check the answer nowhere else, so after the acknowledgement the
// pipe serves its trust probe too.
asio::awaitable<InboundResult> handle_pairing_offer(frame::FramedChannel& connection,
                                                    std::span<const std::uint8_t> payload,
                                                    asio::ip::tcp::endpoint peer,
                                                    HubSharedPtr shared, PairingTiming timing = {},
                                                    bool via_relay = false);

// An acknowledgement arriving as the first frame of a new connection: posted
// only when it is addressed to this device, comes from the device the
// pending offer went to and carries its SAS.
InboundResult parse_pairing_ack(std::span<const std::uint8_t> payload,
                                const asio::ip::tcp::endpoint& peer, HubShared& shared);

// A rejection arriving as the first frame of a new connection.
InboundResult handle_pairing_reject(std::span<const std::uint8_t> payload,
                                    const asio::ip::tcp::endpoint& peer, HubShared& shared);

std::expected<InboundPairingOffer, tcp_transfer::TransferError> parse_pairing_offer(
    std::span<const std::uint8_t> payload, const asio::ip::tcp::endpoint& peer,
    const platform::Clock& clock);

// The fifth field of an acknowledgement on a relay pipe from a device that
// stays to answer the showing device's trust probe.
inline constexpr std::string_view kAnswersProbeMark = "P";

// Writes "CRVNPA|" + local id ("local" when empty) + "|" + sender id + "|" +
// SAS as one PairingAck frame, within `limit`; with `answers_probe`, a fifth
// field (kAnswersProbeMark) says this device stays to answer a trust probe.
asio::awaitable<InboundResult> write_pairing_ack(
    frame::FramedChannel& connection, const InboundPairingOffer& offer, std::string local_id,
    std::chrono::milliseconds limit = std::chrono::seconds(3), bool answers_probe = false);

// The IP text of a socket address: IPv4-mapped IPv6 as dotted IPv4.
std::string peer_ip_text(const asio::ip::tcp::endpoint& peer);
// address:port as the diagnostic texts show it.
std::string peer_address_text(const asio::ip::tcp::endpoint& peer);

}  // namespace crvn::transfer_hub
