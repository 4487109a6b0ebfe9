#pragma once
// The receiving side of one encrypted transfer session: who the peer is (its
// KeyExchange identity on a relay pipe, else this device's own signed trust
// probe of it), its SAS binding, the handshake as responder, the first offer
// as a pending offer for the user, and on acceptance every file of the batch
// into the inbox.
//
// Between this session's probe of the peer and the end of its handshake no
// other probe of that peer leaves this device (HandshakeProbeHold), so the
// nonce both transcripts carry is this session's own.
//
// A connection that ends before an announced batch is complete fails the
// batch rather than completing it: the sender tries again and the files
// resume from their side files.

#include <crvn/platform/clock.h>
#include <crvn/proto/frame.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace crvn::transfer_hub {

// The waits of a session; each is measured on the hub's clock.
struct InboundSessionTiming {
    // Next offer while more files were announced.
    std::chrono::milliseconds next_offer_announced{std::chrono::seconds(120)};
    // Next offer after the last announced file, or with no count known.
    std::chrono::milliseconds next_offer_last{std::chrono::seconds(3)};
    // First offer after the handshake: the peer is authenticated, but a
    // silent one must not hold the listener for good.
    std::chrono::milliseconds first_offer{std::chrono::seconds(120)};
    // How often a wait on the hub's clock looks at it again.
    std::chrono::milliseconds clock_poll{std::chrono::milliseconds(100)};
    tcp_transfer::HandshakeTimeouts handshake{};
};

// Called once the peer has proved who it is (after the handshake), with its
// device id: only then may the connection take one of the hub's admission
// slots. False refuses the session as "busy". Empty: no admission beyond
// the hub's busy check.
using InboundAdmission = std::function<bool(const std::string& peer_id)>;

// run_inbound_session (hub_tasks.h) with its waits given.
asio::awaitable<tcp_transfer::TransferResult<void>> run_inbound_session(
    frame::FramedChannel channel, proto::Frame first_frame, asio::ip::tcp::endpoint peer,
    HubSharedPtr shared, std::optional<std::string> expected_peer_id, bool via_relay,
    InboundSessionTiming timing, InboundAdmission admit = {});

// Whether an error while waiting for the next offer is the peer closing the
// connection: an I/O failure, directly or inside the channel's error. A
// fault of the protocol, the crypto or a time-out is not.
bool is_clean_end(const tcp_transfer::TransferError& error);

// Whether that end was made in order (the peer ended its sending after a
// whole frame) rather than by a reset or another failure. Over a direct
// connection a sender ends a batch only so once it has tried every item;
// it resets the connection whenever it stops short.
bool is_orderly_end(const tcp_transfer::TransferError& error);

// Whether that orderly end came right after the sender's end mark
// (kBatchEndMark) and nothing else of a frame: over a relay, the sign that
// the sender ended the batch in order.
bool ended_with_mark(const tcp_transfer::TransferError& error, const frame::FramedChannel& channel);

}  // namespace crvn::transfer_hub
