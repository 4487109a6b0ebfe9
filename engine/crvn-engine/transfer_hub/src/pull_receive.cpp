/*
 * Dials a peer and then receives a transfer over that outgoing connection, leaving the first word
 * to the other side. `pull` refuses early when the hub cannot take a transfer, connects, waits for
 * the first frame and passes channel and frame to the inbound session. Its failures come back as
 * text, which `pull_receive_task` turns into a log entry, the pending flag and the hub's phase.
 */
#include <crvn/common/log.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/pull_receive.h>
#include <crvn/transfer_hub/tcp_dial.h>

#include <memory>
#include <utility>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using Failure = std::expected<void, std::string>;

asio::awaitable<Failure> pull(std::string host, std::string peer_id, HubSharedPtr hub,
                              std::uint16_t port, PullTiming timing) {
    // The three refusals come before the dial, so a refused pull opens no connection. An empty
    // `peer_id` skips the per-peer test but still counts against the overall limit.
    if (hub->busy_count() >= hub->effective_transfer_limit()) {
        co_return std::unexpected(std::string("busy"));
    }
    if (!peer_id.empty() && hub->peer_busy(peer_id)) {
        co_return std::unexpected(std::string("busy"));
    }
    if (!hub->has_trusted_peers.load()) {
        co_return std::unexpected(std::string("untrusted"));
    }

    const std::string addr = host_port_text(host, port);
    log::info(kLogTarget, "pull receive dial", {{"addr", addr}});
    hub->set_last_error("xfer_pull_dial " + addr);
    auto dial = dial_tcp(host, port, timing.connect);
    auto connected = co_await std::move(dial);
    if (!connected) {
        if (connected.error().timed_out) {
            co_return std::unexpected("pull dial timeout " + addr);
        }
        co_return std::unexpected("pull dial " + addr + ": " + connected.error().text());
    }
    // Where the sender is, for the inbound session's own probe of it: the
    // host as an address, or for a host name the address the name led to
    // (an unspecified address would send that probe to this device itself).
    std::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
        // Must be read here, while `connected` still owns the socket; it is moved into the channel
        // below.
        const auto remote = connected->remote_endpoint(ec);
        ip = ec ? asio::ip::address(asio::ip::address_v4::any()) : remote.address();
    }
    const asio::ip::tcp::endpoint sender(ip, port);
    frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(*connected)),
                                 frame::kFixedSessionId);

    // Silent until the sender speaks: that silence is how its listener knows
    // to hand this connection to the waiting hold.
    const auto& clock = hub->clock();
    auto read = frame::read_frame(channel);
    auto timed = detail::until_deadline(clock, clock.now_steady() + timing.first_frame,
                                        timing.session.clock_poll, std::move(read));
    auto first = co_await std::move(timed);
    // The result has two layers: an empty outer one means the deadline passed, an inner error
    // means the read failed. Only after both tests may `**first` be used.
    if (!first) {
        co_return std::unexpected(std::string("pull handshake timeout"));
    }
    if (!*first) {
        co_return std::unexpected(session_error_text(first->error()));
    }

    // The first frame has already been taken off the channel, so the session must receive it
    // separately or it would be lost.
    auto session = run_inbound_session(std::move(channel), std::move(**first), sender, hub,
                                       std::optional<std::string>(peer_id), false, timing.session);
    auto received = co_await std::move(session);
    if (!received) {
        co_return std::unexpected(transfer_error_text(received.error()));
    }
    co_return Failure{};
}

}  // namespace

asio::awaitable<void> pull_receive_task(std::string host, std::string peer_id, HubSharedPtr shared,
                                        std::uint16_t port, PullTiming timing) {
    ReceivePendingGuard pending(shared);
    // `shared` is copied rather than moved because the phase is still checked through it after the
    // pull.
    auto run = pull(std::move(host), std::move(peer_id), shared, port, std::move(timing));
    const Failure outcome = co_await std::move(run);
    // `Failure` is an expected with an error string, so despite its name it tests true when the
    // pull succeeded.
    if (outcome) {
        // The offer went to the user; settling it clears the flag.
        pending.keep();
        co_return;
    }
    pending.clear();
    log::error(kLogTarget, "reverse transfer connection failed",
               {{"event", "pull_receive_failed"}, {"error", outcome.error()}});
    // Only a phase still at Preparing is turned into Failed; one that has already moved on is left
    // as it is.
    if (shared->phase() == TransferPhase::Preparing) {
        shared->set_phase(TransferPhase::Failed);
    }
}

asio::awaitable<void> pull_receive_task(std::string host, std::string peer_id, HubSharedPtr shared,
                                        std::uint16_t port) {
    auto task = pull_receive_task(std::move(host), std::move(peer_id), std::move(shared), port,
                                  PullTiming{});
    co_await std::move(task);
}

}  // namespace crvn::transfer_hub
