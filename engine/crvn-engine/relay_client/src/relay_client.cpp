/*
 * Negotiates with a relay and returns a stream to the other device. negotiate connects, sends the
 * join and then the pipe request through exchange, and hands the same stream to
 * probe_peer_candidates, which reads the peers message, dials the candidates the policy admits and
 * swaps one reachability byte. All steps read from one stream, so their order is fixed and a
 * failed step ends the negotiation. A direct connection found by the probe is closed again, and
 * the relay stream is what the caller gets.
 */
#include <crvn/common/log.h>
#include <crvn/common/with_timeout.h>
#include <crvn/relay_client/pipe_stream.h>
#include <crvn/relay_client/relay_client.h>

#include <array>

#include "time_left.h"

namespace crvn::relay_client {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Returns a view into the caller's text, which must outlive it; a text of blanks only gives an
// empty view.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

using detail::remaining;

bool is_dialable_v4(const asio::ip::address_v4& a, bool allow_loopback) {
    const auto b = a.to_bytes();
    if (a.is_unspecified() || a.is_multicast() || b[0] >= 240) {
        return false;  // 0.0.0.0, 224/4, 240/4 and the broadcast address
    }
    if (b[0] == 169 && b[1] == 254) {
        return false;  // link-local
    }
    if (b[0] == 0) {
        return false;
    }
    return allow_loopback || !a.is_loopback();
}

bool is_dialable_v6(const asio::ip::address_v6& a, bool allow_loopback) {
    if (a.is_v4_mapped()) {
        return is_dialable_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a), allow_loopback);
    }
    if (a.is_loopback()) {
        return allow_loopback;
    }
    // Only these two ranges are admitted, so link-local fe80::, multicast ff00:: and the
    // unspecified address fail without tests of their own. A first byte of 0xFD masked with 0xFE
    // gives 0xFC and passes as unique local.
    const auto b = a.to_bytes();
    const bool global = (b[0] & 0xE0) == 0x20;        // 2000::/3
    const bool unique_local = (b[0] & 0xFE) == 0xFC;  // fc00::/7
    return global || unique_local;
}

asio::awaitable<RelayResult<void>> send_checked(session::Stream& stream,
                                                const nlohmann::json& message, milliseconds limit) {
    auto send = send_message(stream, message);
    auto sent = co_await with_timeout(limit, std::move(send));
    // Empty means the time ran out, perhaps with the message partly written, so the stream cannot
    // carry another message. A send that failed in time returns its own error below.
    if (!sent) {
        co_return std::unexpected(RelayError::timeout("timed out sending to the relay"));
    }
    co_return std::move(*sent);
}

// Sends one request and reads its one reply. The limit applies to each half separately, so the
// whole call can take up to twice as long.
asio::awaitable<RelayResult<void>> exchange(session::Stream& stream, const nlohmann::json& request,
                                            milliseconds limit, std::string_view what,
                                            bool want_pipe) {
    auto sent = co_await send_checked(stream, request, limit);
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    auto reply = co_await recv_message_within(stream, limit, what);
    if (!reply) {
        co_return std::unexpected(reply.error());
    }
    if (auto ok = check_reply(*reply); !ok) {
        // Built with refusal, not relay, to mark the text as the relay's own answer; the failure
        // below is our reading of a reply that said ok.
        co_return std::unexpected(RelayError::refusal(ok.error()));
    }
    if (want_pipe) {
        const auto status = reply->find("status");
        if (status == reply->end() || !status->is_string() ||
            status->get<std::string>() != "pipe") {
            co_return std::unexpected(RelayError::relay("expected pipe status"));
        }
    }
    co_return RelayResult<void>{};
}

}  // namespace

std::string_view role_name(Role role) {
    return role == Role::Initiator ? "initiator" : "responder";
}

// Works on the text alone and contacts nothing. Blanks around the address are dropped, and port 0,
// which the parser lets through, is refused here.
std::optional<asio::ip::tcp::endpoint> dialable_candidate(std::string_view text,
                                                          const CandidatePolicy& policy) {
    auto address = parse_socket_address(trim(text));
    if (!address || address->port() == 0) {
        return std::nullopt;
    }
    const auto ip = address->address();
    const bool ok = ip.is_v4() ? is_dialable_v4(ip.to_v4(), policy.allow_loopback)
                               : is_dialable_v6(ip.to_v6(), policy.allow_loopback);
    if (!ok) {
        return std::nullopt;
    }
    return address;
}

asio::awaitable<RelayResult<ProbeOutcome>> probe_peer_candidates(session::Stream& relay,
                                                                 const RelayTimeouts& timeouts,
                                                                 const CandidatePolicy& policy) {
    // Taken before the peers message is read, so a slow message shortens the time for dialling and
    // for the other device's byte.
    const auto deadline = Clock::now() + timeouts.probe;
    auto peers = co_await recv_message_within(relay, timeouts.probe, "peers message");
    if (!peers) {
        co_return std::unexpected(peers.error());
    }
    // For a message that is not an object, op is the end iterator, and the test below stops at
    // is_object before looking at it.
    const auto op = peers->is_object() ? peers->find("op") : peers->end();
    if (!peers->is_object() || op == peers->end() || !op->is_string() ||
        op->get<std::string>() != "peers") {
        co_return std::unexpected(RelayError::relay("expected peers frame"));
    }

    ProbeOutcome outcome;
    std::size_t dialled = 0;
    for (const auto& text : string_elements(*peers, "peerCandidates")) {
        if (trim(text).empty()) {
            continue;
        }
        auto address = dialable_candidate(text, policy);
        if (!address) {
            log::debug(kLogTarget, "relay peer candidate skipped",
                       {{"event", "relay_candidate_skipped"}, {"candidate", text}});
            continue;
        }
        // Blank and refused candidates were skipped above and do not count. With a limit of 4, the
        // fifth dialable one ends the loop.
        if (dialled == policy.max_dialled) {
            break;
        }
        // A candidate gets its own limit or what is left of the probe, whichever is shorter: 800
        // ms by default, but 300 ms when only that remains.
        const auto left = std::min(timeouts.candidate, remaining(deadline));
        if (left.count() == 0) {
            break;
        }
        // Counted before the attempt, so failed connections use up the allowance too.
        ++dialled;
        auto stream = co_await connect_address(*address, left);
        if (stream) {
            outcome.direct = std::move(*stream);
            break;
        }
    }

    // The byte is 1 when a candidate accepted and 0 otherwise. It goes out even when nothing was
    // dialled, because the exchange expects one byte in each direction.
    const std::array<std::uint8_t, 1> mine{outcome.direct ? std::uint8_t{1} : std::uint8_t{0}};
    auto write = session::write_all(relay, mine);
    // At least one second is allowed even when dialling has used up the probe time, so that the
    // byte can still be sent.
    auto written =
        co_await with_timeout(std::max(remaining(deadline), milliseconds(1000)), std::move(write));
    if (!written) {
        co_return std::unexpected(RelayError::timeout("timed out sending the reachability byte"));
    }
    if (!*written) {
        co_return std::unexpected(RelayError::io(written->error().text));
    }

    std::array<std::uint8_t, 1> theirs{};
    auto read = session::read_exact(relay, theirs);
    auto got = co_await with_timeout(remaining(deadline), std::move(read));
    if (!got) {
        // Unlike a late peers message this is no failure: a single byte is outstanding, so the
        // reader can drop it later and still find the start of the data.
        outcome.peer_byte_pending = true;
        co_return outcome;
    }
    if (!*got) {
        const auto& error = got->error();
        co_return std::unexpected(RelayError::io(
            error.kind == session::IoError::Kind::Eof ? std::string("early eof") : error.text));
    }
    // Any value other than 1 counts as not reached.
    outcome.peer_reached = theirs[0] == 1;
    co_return outcome;
}

// The request is taken by value and so lives in the coroutine frame, which keeps t and the trimmed
// endpoint view valid across every suspension.
asio::awaitable<RelayResult<std::unique_ptr<session::Stream>>> negotiate(NegotiateRequest request) {
    const auto& t = request.timeouts;
    auto connected = co_await connect_endpoint(trim(request.endpoint), t.connect);
    if (!connected) {
        co_return std::unexpected(connected.error());
    }
    std::unique_ptr<session::TcpStream> relay = std::move(*connected);

    nlohmann::json join = {{"op", "join"},
                           {"sessionId", request.session_id},
                           {"proof", request.credential},
                           {"role", role_name(request.role)},
                           {"candidates", request.candidates}};
    // The join must be accepted before the pipe request is sent. Its reply needs only "ok", while
    // the pipe reply must also carry the "pipe" status.
    auto joined = co_await exchange(*relay, join, t.reply, "join reply", false);
    if (!joined) {
        co_return std::unexpected(joined.error());
    }
    nlohmann::json pipe = {
        {"op", "pipe"}, {"sessionId", request.session_id}, {"proof", request.credential}};
    auto piped = co_await exchange(*relay, pipe, t.pipe_wait, "pipe reply", true);
    if (!piped) {
        co_return std::unexpected(piped.error());
    }

    auto probe = co_await probe_peer_candidates(*relay, t, request.policy);
    if (!probe) {
        co_return std::unexpected(probe.error());
    }
    // Tested before direct, since the byte must be dropped whether or not a candidate accepted. A
    // direct stream held in probe is then released on return.
    if (probe->peer_byte_pending) {
        log::warn(kLogTarget, "relay negotiation timed out; keeping relay path");
        // The count of 1 matches the single byte the probe was still waiting for. Handing out the
        // bare relay stream would put that byte in front of the caller's data.
        co_return std::make_unique<PipeStream>(std::move(relay), 1);
    }
    if (probe->direct) {
        log::info(kLogTarget, "peer candidates reachable; direct data plane lands in Phase 3",
                  {{"event", "relay_direct_reachable"}, {"action", "relay_path_kept"}});
        probe->direct->close();
    } else {
        log::info(kLogTarget, "relay negotiated over relay path",
                  {{"event", "relay_negotiated_relay"}, {"reason", "candidates unreachable"}});
    }
    co_return std::unique_ptr<session::Stream>(std::move(relay));
}

}  // namespace crvn::relay_client
