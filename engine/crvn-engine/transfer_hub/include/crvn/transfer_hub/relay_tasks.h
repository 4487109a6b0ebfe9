#pragma once
// The hub's work through a relay session: a batch sent over a relay pipe, a
// relay pipe taken as an inbound connection, and the pairing offer of a
// cross-network QR code waiting on a relay pipe for its acknowledgement.
// Each joins the session with relay_client::negotiate and then speaks the
// ordinary frame protocol over the stream the relay pipes. Every wait on the
// relay is bounded (the relay client's limits and each task's own deadline),
// so a relay that stops answering ends the task instead of holding it.

#include <crvn/relay_client/relay_client.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/inbound.h>
#include <crvn/transfer_hub/outbound_session.h>
#include <crvn/transfer_hub/pairing_tcp.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace crvn::transfer_hub {

inline constexpr std::string_view kRelayPathText = "xfer_path relay";

struct RelayTaskTiming {
    relay_client::RelayTimeouts relay{};
    // Inbound task: before a new join after a failed join / a failed attempt.
    std::chrono::milliseconds rejoin_after_join_failure{1500};
    std::chrono::milliseconds rejoin_after_attempt_failure{800};
    // Cross-network pairing: before a new join after a failed join / a failed offer write.
    std::chrono::milliseconds pairing_after_join_failure{1500};
    std::chrono::milliseconds pairing_after_write_failure{1000};
    // Writing the pairing offer on the pipe.
    std::chrono::milliseconds offer_write{std::chrono::seconds(10)};
    // The acknowledging device's proof of its key on the same pipe: the
    // probe's write and the wait for its signed status, each.
    std::chrono::milliseconds pairing_proof{std::chrono::seconds(10)};
    // One join's wait for the scanning device's answer: a pipe that stays
    // silent longer is left and the session joined again, so a holder of
    // the QR text that joins and says nothing cannot hold the offer for its
    // whole lifetime. Long enough for a user to read and confirm the code.
    std::chrono::milliseconds pairing_pass_wait{std::chrono::seconds(60)};
    // How often deadline waits look at the hub's clock.
    std::chrono::milliseconds clock_poll{std::chrono::milliseconds(500)};
    InboundOptions inbound{};
    OutboundSessionOptions outbound{};
};

// Which of a relay peer's candidates this device dials: literal addresses a
// device could be at, loopback only where the engine allows loopback peers
// (CRVN_ALLOW_LOOPBACK), a few at most.
relay_client::CandidatePolicy relay_candidate_policy();

// Joins as initiator and sends the batch over the pipe; one attempt.
asio::awaitable<void> relay_send_task(std::string relay_endpoint, std::string relay_session_id,
                                      std::string relay_credential,
                                      std::vector<std::string> candidates,
                                      std::vector<SendFileItem> files, std::string peer_id,
                                      HubSharedPtr hub, RelayTaskTiming timing = {});

// Joins as responder and serves the pipe as an inbound connection; with a
// wait limit (milliseconds, 0 = none) it rejoins after failures until then.
asio::awaitable<void> relay_inbound_task(std::string relay_endpoint, std::string relay_session_id,
                                         std::string relay_credential,
                                         std::vector<std::string> candidates, HubSharedPtr hub,
                                         std::uint64_t wait_limit_ms, RelayTaskTiming timing = {});

// Joins as initiator, writes the pairing offer and waits for the
// acknowledgement, rejoining until it comes, the pairing of `generation`
// ends or 120 s pass. Each answer is judged at the offer's gate on the spot
// (wrong codes count there, an accepted one closes it).
asio::awaitable<void> crossnet_pairing_task(HubSharedPtr shared, std::string endpoint,
                                            std::string session_id, std::string credential,
                                            std::vector<std::string> candidates,
                                            std::string offer_text, std::uint64_t generation,
                                            OfferGatePtr gate, RelayTaskTiming timing = {});

// The sender and SAS of an acknowledgement read on the pipe. The sender is
// empty for "local" or a missing field: the task does not know the peer's id.
struct RelayAck {
    std::string from;
    std::string sas;
    // Field 4 is kAnswersProbeMark: the scanner stays on the pipe to answer a
    // trust probe. Readers that know four fields ignore it.
    bool answers_probe = false;
};

RelayAck read_relay_ack(std::span<const std::uint8_t> payload);

}  // namespace crvn::transfer_hub
