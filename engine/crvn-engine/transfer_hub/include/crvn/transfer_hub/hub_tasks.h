#pragma once
// The tasks the hub's command loop starts. Each runs on the hub's runtime,
// holds its own reference to the shared state and reports only through it
// (and its logs); none returns a result to the loop.
//
// Ownership of marks the loop or the handle set before starting a task:
//  - outbound_queue_worker: the peer is already in queue_workers
//    (enqueue_send claimed it); the worker owns that claim (QueueWorkerGuard).
//  - trust_probe_task: the peer's in-flight mark was set by
//    HubHandle::request_trust_probe; the task owns it (ProbeInFlightGuard).
//  - pull_receive_task: receive_pending was set by the loop; the task owns
//    it (ReceivePendingGuard; keep() once an offer is up for the user).

#include <crvn/common/channel.h>
#include <crvn/proto/frame.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>

namespace crvn::transfer_hub {

// Serves the listener's connections one after another until `stop` reads true.
asio::awaitable<void> accept_loop(asio::ip::tcp::acceptor listener, Watch<bool> stop,
                                  HubSharedPtr shared);

// Sends the peer's queued batches, one at a time, until its queue is empty.
asio::awaitable<void> outbound_queue_worker(HubSharedPtr shared, std::string peer_id);

// Dials the peer with the pairing offer and waits for its answer, while the
// pairing `generation` is neither canceled nor superseded and its gate
// takes answers.
asio::awaitable<void> pairing_dial_task(HubSharedPtr shared, std::string host, std::string peer_id,
                                        std::string offer_text, std::uint16_t port,
                                        std::uint64_t generation, OfferGatePtr gate);

// Probes the peer and stores the verdict.
asio::awaitable<void> trust_probe_task(std::string peer_id, std::string host, std::uint16_t port,
                                       HubSharedPtr shared);

// Probes host:port for the key of peer_id (a few tries while nothing answers)
// and posts what it proved to the identity proofs. `once`: one try, whose
// connection must be made within kRecheckConnect, for a device asked again
// where it is known, where silence means it has gone.
asio::awaitable<void> identity_probe_task(HubSharedPtr shared, std::string host,
                                          std::string peer_id, std::uint16_t port,
                                          std::uint64_t ticket, bool once);

// The inbound transfer session for a connection that passed admission: the
// channel with its counters as the first-frame read left them, that first
// frame, the remote end, and the device the connection must prove to be
// (given only by pull receive). via_relay is true for relay pipes.
asio::awaitable<tcp_transfer::TransferResult<void>> run_inbound_session(
    frame::FramedChannel channel, proto::Frame first_frame, asio::ip::tcp::endpoint peer,
    HubSharedPtr shared, std::optional<std::string> expected_peer_id, bool via_relay);

// Dials a sender that holds a batch for this device and receives it.
asio::awaitable<void> pull_receive_task(std::string host, std::string peer_id, HubSharedPtr shared,
                                        std::uint16_t port);

}  // namespace crvn::transfer_hub
