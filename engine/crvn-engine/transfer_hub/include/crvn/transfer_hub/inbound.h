#pragma once
// Inbound connections: the accept loop of the transfer listener and the
// handler that decides, by a connection's first frame, what it is for (a
// trust probe, a pairing message or a transfer), after a waiting reverse
// hold had its chance to claim a silent dialler.
//
// Each connection is served in a task of its own. Connections whose peer has
// not authenticated are capped per source address and in all (a trusted
// peer's address outside the overall cap), every wait on them is bounded,
// and none takes an admission slot: idle or stalled diallers never keep a
// trusted peer's transfer out.

#include <crvn/common/channel.h>
#include <crvn/proto/frame.h>
#include <crvn/session/frame.h>
#include <crvn/tcp_transfer/handshake.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <crvn/transfer_hub/inbound_session.h>
#include <crvn/transfer_hub/pairing_tcp.h>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace crvn::transfer_hub {

using InboundResult = tcp_transfer::TransferResult<void>;

// Connections that have not authenticated, from addresses that are not a
// trusted peer's, served at once.
inline constexpr std::size_t kMaxUnauthenticatedConnections = 64;
// The same per source address, whoever it belongs to: one host never holds
// more, and a trusted peer's address is never crowded out by the others.
inline constexpr std::size_t kMaxUnauthenticatedPerAddress = 8;

struct InboundTiming {
    // How long a dialler may stay silent before a waiting hold claims it.
    std::chrono::milliseconds hold_readiness{500};
    // Limit for the whole first frame, header and payload.
    std::chrono::milliseconds first_frame{std::chrono::seconds(3)};
    // The same while half the unauthenticated cap is taken, for a dialler
    // that is not at a trusted peer's address: a flood of idle connections
    // turns over fast.
    std::chrono::milliseconds first_frame_pressed{std::chrono::seconds(1)};
    // Limit for the one reply written on a probe connection.
    std::chrono::milliseconds reply_write{std::chrono::seconds(3)};
    // Pause after a transient accept error; doubles up to the maximum.
    std::chrono::milliseconds accept_backoff_first{100};
    std::chrono::milliseconds accept_backoff_max{std::chrono::seconds(1)};
    // Connections the listener serves at once whose peer has not
    // authenticated (probes, pairing frames, first frames still coming,
    // sessions still probing or in their handshake); one more is closed at
    // once. Connections from a trusted peer's address count only against
    // their own address's cap. Each is also bounded in time: the first frame
    // within `first_frame`, a reply within `reply_write`.
    std::size_t max_unauthenticated{kMaxUnauthenticatedConnections};
    std::size_t max_unauthenticated_per_address{kMaxUnauthenticatedPerAddress};
};

// The inbound transfer session's entry point, as the handler calls it.
using InboundSessionRunner = std::function<asio::awaitable<InboundResult>(
    frame::FramedChannel channel, proto::Frame first_frame, asio::ip::tcp::endpoint peer,
    HubSharedPtr shared, std::optional<std::string> expected_peer_id, bool via_relay,
    InboundAdmission admit)>;

struct InboundOptions {
    InboundTiming timing;
    PairingTiming pairing;
    // Empty: run_inbound_session. Tests put a recorder here.
    InboundSessionRunner run_session;
};

// Where accepted connections come from; the listener in the product, a
// scripted source in tests.
class AcceptSource {
  public:
    virtual ~AcceptSource() = default;
    // The next connection, or the accept error.
    virtual asio::awaitable<std::pair<std::error_code, asio::ip::tcp::socket>> accept() = 0;
    // Releases the listening socket.
    virtual void close() = 0;
};

std::unique_ptr<AcceptSource> listener_source(asio::ip::tcp::acceptor listener);

// Accept errors after which the listener still works: a connection that died
// in the backlog, or a shortage of descriptors or memory that may pass.
bool is_transient_accept_error(const std::error_code& ec);

// accept_loop (hub_tasks.h) over any source, with the limits given.
asio::awaitable<void> accept_loop(std::unique_ptr<AcceptSource> source, Watch<bool> stop,
                                  HubSharedPtr shared, InboundOptions options);

// One connection from start to end. `peer` is the remote end (for a relay
// pipe, the address the relay task passes).
asio::awaitable<InboundResult> handle_inbound_connection(asio::ip::tcp::socket stream,
                                                         asio::ip::tcp::endpoint peer,
                                                         HubSharedPtr shared, bool via_relay,
                                                         InboundOptions options = {});

// The same from the first frame on, for a stream that is not a plain
// socket (a relay pipe). A waiting reverse hold never claims such a stream:
// the hold serves a LAN dialler, and a relay pipe is the relay's connection.
asio::awaitable<InboundResult> handle_inbound_stream(std::unique_ptr<session::Stream> stream,
                                                     asio::ip::tcp::endpoint peer,
                                                     HubSharedPtr shared, bool via_relay,
                                                     InboundOptions options = {});

}  // namespace crvn::transfer_hub
