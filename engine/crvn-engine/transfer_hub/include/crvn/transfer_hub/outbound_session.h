#pragma once
// The sending side of one encrypted transfer session: the handshake as
// initiator on a connection to a trusted peer, a task record for the batch,
// every file sent with the per-file sender, and progress, phase and outcome
// in the session record and the hub.
//
// The batch's outcome is this session's own count of files sent, never the
// hub's mirror (which other sessions write). A failure that leaves the
// channel unusable (the connection lost, the peer silent or out of step)
// fails the batch there, so the send queue tries again and the receiver
// resumes from what it holds; a file that cannot be read is skipped.

#include <crvn/session/stream.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/tcp_transfer/sender.h>
#include <crvn/transfer_hub/batch.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/send_failure.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace crvn::transfer_hub {

// The five timing settings of a session's connection. Of these the session
// reads only `ack`, the base acknowledgement time-out of every file.
struct OutboundTiming {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds ack;
    std::chrono::milliseconds handshake;
    std::chrono::milliseconds poll;
    std::chrono::milliseconds idle;

    // 3 s, 1 s, 10 s, 0.5 s, 5 s.
    static OutboundTiming lan();
    // 10 s, 8 s, 20 s, 2 s, 60 s.
    static OutboundTiming relay();
};

struct OutboundSessionOptions {
    tcp_transfer::HandshakeTimeouts handshake{};
    // Passed to every send_file (its clock, the FileAccept limit).
    std::chrono::nanoseconds accept_timeout = tcp_transfer::kAcceptTimeout;
    // The connection is a relay pipe. Its receiver knows this device by the
    // key in its KeyExchange, with no probe of its own, so no probe nonce goes
    // into the transcript here either: one held from a probe the receiver made
    // on the LAN belongs to a direct connection and stays for it.
    bool via_relay = false;
    // How long a batch that ended in order waits for its receiver to close.
    std::chrono::milliseconds orderly_end{5000};
};

using OutboundResult = std::expected<void, SendFailure>;

// The rebind-required text a peer without a SAS binding gets.
std::string rebind_required_text();

// Sends the batch over the connection to `peer_id`. The session record is
// the caller's (registered by it, its total bytes already set); the failure's
// kind is what the send queue's retry rule goes by. The items are the
// caller's, alive until the session ends: a batch can hold a hundred
// thousand paths, and each attempt of it would otherwise copy them all.
// `listing` is the attempt's one look at them (list_batch(items)).
asio::awaitable<OutboundResult> run_outbound_session(std::unique_ptr<session::Stream> connection,
                                                     std::span<const SendFileItem> items,
                                                     BatchListing listing, std::string peer_id,
                                                     OutboundTiming timing, HubSharedPtr hub,
                                                     SessionPtr session,
                                                     OutboundSessionOptions options = {});

}  // namespace crvn::transfer_hub
