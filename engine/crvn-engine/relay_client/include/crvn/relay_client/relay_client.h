#pragma once
// Joining a relay session and turning the connection into a byte pipe to the
// other device. After negotiate() returns, every byte written reaches the
// other device and the caller runs its own frame protocol over the stream.

#include <crvn/relay_client/connect.h>
#include <crvn/relay_client/message.h>
#include <crvn/session/stream.h>

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::relay_client {

inline constexpr std::string_view kLogTarget = "crvn_engine::relay_client";

enum class Role : std::uint8_t { Initiator, Responder };
std::string_view role_name(Role role);  // "initiator" / "responder"

// Limits on each wait of an exchange with the relay, so a relay that stops
// answering can hold no caller past them.
struct RelayTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};  // resolve and connect
    std::chrono::milliseconds reply{std::chrono::seconds(15)};    // allocate and join replies
    // The relay answers "pipe" once the other device has asked for it too.
    std::chrono::milliseconds pipe_wait{std::chrono::seconds(120)};
    std::chrono::milliseconds candidate{800};                   // one direct candidate
    std::chrono::milliseconds probe{std::chrono::seconds(20)};  // the whole probe
};

// Which of the other device's candidates we dial. Only literal addresses are
// taken (a relay never makes us resolve a name), only ones a device could be
// at (no multicast, broadcast, unspecified or link-local address, no port 0),
// loopback only when allowed, and at most `max_dialled` of them.
struct CandidatePolicy {
    bool allow_loopback = false;
    std::size_t max_dialled = 4;
};

std::optional<asio::ip::tcp::endpoint> dialable_candidate(std::string_view text,
                                                          const CandidatePolicy& policy);

struct NegotiateRequest {
    std::string endpoint;  // trimmed here
    std::string session_id;
    std::string credential;
    Role role = Role::Initiator;
    std::vector<std::string> candidates;
    RelayTimeouts timeouts{};
    CandidatePolicy policy{};
};

struct ProbeOutcome {
    // The stream to the first of the other device's candidates that accepted.
    std::unique_ptr<session::TcpStream> direct;
    bool peer_reached = false;
    // The other device's reachability byte did not arrive in time; it is
    // still to come on the relay stream, ahead of any data.
    bool peer_byte_pending = false;
};

// Receives the peers message, dials candidates, exchanges reachability bytes,
// all by `deadline`. A peers message that does not arrive in time fails
// (the stream would be left mid-message); a late reachability byte is
// reported as pending.
asio::awaitable<RelayResult<ProbeOutcome>> probe_peer_candidates(session::Stream& relay,
                                                                 const RelayTimeouts& timeouts,
                                                                 const CandidatePolicy& policy);

asio::awaitable<RelayResult<std::unique_ptr<session::Stream>>> negotiate(NegotiateRequest request);

}  // namespace crvn::relay_client
