#include <crvn/common/channel.h>
#include <crvn/common/log.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/transfer_hub/batch.h>
#include <crvn/transfer_hub/freed_memory.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/send_queue.h>
#include <crvn/transfer_hub/tcp_dial.h>
#include <crvn/transfer_hub/trust_probe.h>
#include <fmt/format.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using Socket = asio::ip::tcp::socket;
using DialWin = std::pair<Socket, std::string>;

asio::awaitable<void> pause_on(const HubShared& hub, std::chrono::milliseconds pause,
                               std::chrono::milliseconds poll) {
    const auto& clock = hub.clock();
    auto wait = detail::wait_until(clock, clock.now_steady() + pause, poll);
    co_await std::move(wait);
}

// A send that cannot go on yet holds no transfer place: while `blocked`
// holds (at most until `deadline` on the hub's clock) the hub takes other
// transfers, the peer's own included; then the send waits for a free place
// as a new batch does.
template <class Blocked>
asio::awaitable<void> wait_without_place(HubShared& hub, const TransferSession& session,
                                         std::chrono::steady_clock::time_point deadline,
                                         Blocked blocked, const QueueTiming& timing) {
    const auto& clock = hub.clock();
    // A cancel ends the wait: the attempt that follows sees it.
    auto canceled = [&] { return session.cancel_flag()->load(); };
    hub.set_session_waiting(session.id(), true);
    while (blocked() && clock.now_steady() < deadline && !canceled()) {
        auto pause = pause_on(hub, timing.clock_poll, timing.clock_poll);
        co_await std::move(pause);
    }
    while (hub.busy_count() >= hub.effective_transfer_limit() && !canceled()) {
        auto pause = pause_on(hub, timing.busy_poll, timing.clock_poll);
        co_await std::move(pause);
    }
    hub.set_session_waiting(session.id(), false);
}

void log_canceled_before_start(const QueuedBatch& batch) {
    log::info(kLogTarget, "outbound batch canceled before it started",
              {{"event", "send_canceled_before_start"},
               {"peer", batch.peer_id},
               {"files", static_cast<std::uint64_t>(batch.files.size())}});
}

// The session of a send canceled before its first attempt ends as a canceled
// one does, and nothing is dialled.
void end_canceled_before_start(HubShared& hub, SessionRegistration& registration) {
    const SessionPtr& session = registration.session();
    session->cancel_batch();
    session->set_phase(TransferPhase::Canceled);
    hub.apply_session_state(*session);
    registration.finish();
}

bool paused_outbound_to(const HubShared& hub, std::string_view peer_id) {
    for (const auto& session : hub.find_sessions(std::nullopt)) {
        if (!session->inbound() && session->peer_id() == peer_id &&
            session->phase() == TransferPhase::Paused) {
            return true;
        }
    }
    return false;
}

std::string port_list_text(const std::vector<std::uint16_t>& ports) {
    return fmt::format("[{}]", fmt::join(ports, ", "));
}

std::string unreachable_text(std::string_view host, const std::vector<std::uint16_t>& ports) {
    return fmt::format(
        "cannot reach receiver at {} (ports {}) \u2014 check same Wi\u2011Fi and receiver app open",
        host, port_list_text(ports));
}

using DialResult = std::expected<Socket, std::string>;

// The peer's candidates in parallel, then the requested endpoint until the
// fallback window closes.
asio::awaitable<DialResult> dial_receiver(std::string host, std::string peer_id, std::uint16_t port,
                                          HubSharedPtr hub, QueueTiming timing) {
    const std::string trimmed(discovery::trim_white_space(host));
    if (!discovery::is_lan_host(trimmed)) {
        co_return std::unexpected("send dial: host is not LAN IPv4/IPv6 (" + trimmed + ")");
    }

    const auto candidates = hub->dial_candidates(peer_id, trimmed, port);
    if (!candidates.empty()) {
        const auto ex = co_await asio::this_coro::executor;
        std::vector<OneShot<DialWin>> slots(candidates.size());
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // A dial that finishes after the winner was chosen sends into a
            // slot nobody reads; its stream is closed when the slot goes.
            asio::co_spawn(
                ex, dial_with_timeout(candidates[i], static_cast<unsigned>(i), hub, timing),
                [slot = slots[i]](std::exception_ptr failure, std::optional<DialWin> won) {
                    if (!failure && won) {
                        slot.send(std::move(*won));
                    } else {
                        slot.close();
                    }
                });
        }
        for (auto& slot : slots) {
            auto wait = slot.recv();
            std::optional<DialWin> won = co_await std::move(wait);
            if (!won) {
                continue;
            }
            hub->set_last_error("xfer_connected " + won->second);
            log::info(kLogTarget, "send dial ok",
                      {{"addr", won->second},
                       {"candidates", static_cast<std::uint64_t>(candidates.size())}});
            hub->record_dial_success(peer_id, won->second);
            co_return std::move(won->first);
        }
    }

    const auto ports = dial_ports(port, hub->fallback_port.load(std::memory_order_relaxed));
    const auto& clock = hub->clock();
    const auto deadline = clock.now_steady() + timing.fallback_window;
    for (std::size_t attempt = 0;; ++attempt) {
        if (clock.now_steady() >= deadline) {
            co_return std::unexpected(unreachable_text(trimmed, ports));
        }
        const std::uint16_t p = ports[attempt % ports.size()];
        const std::string addr = host_port_text(trimmed, p);
        hub->set_last_error("xfer_dial " + addr);
        auto connect = dial_tcp(trimmed, p, timing.fallback_connect);
        auto connected = co_await std::move(connect);
        if (connected) {
            hub->set_last_error("xfer_connected " + addr);
            log::info(kLogTarget, "send dial ok (retry)", {{"addr", addr}});
            hub->record_dial_success(peer_id, addr);
            co_return std::move(*connected);
        }
        if (connected.error().timed_out) {
            log::warn(kLogTarget, "send dial timeout", {{"addr", addr}});
            hub->set_last_error("xfer_dial_timeout " + addr);
        } else {
            const std::string text = connected.error().text();
            log::warn(kLogTarget, "send dial failed", {{"addr", addr}, {"error", text}});
            hub->set_last_error("xfer_dial_fail " + addr + " err=" + text);
            if (is_unreachable(connected.error().error)) {
                co_return std::unexpected("cannot reach receiver at " + addr + ": " + text);
            }
        }
        auto pause = pause_on(*hub, timing.fallback_retry, timing.clock_poll);
        co_await std::move(pause);
    }
}

using HoldResult = std::expected<Socket, SendFailure>;

// Ends at `deadline` on the hub's clock, or as soon as the send is canceled:
// a canceled send neither waits out its hold nor keeps the peer's queue.
asio::awaitable<void> hold_deadline(const HubShared& hub, const TransferSession& session,
                                    std::chrono::steady_clock::time_point deadline,
                                    std::chrono::milliseconds poll) {
    const auto& clock = hub.clock();
    while (!session.cancel_flag()->load()) {
        const auto now = clock.now_steady();
        if (now >= deadline) {
            co_return;
        }
        // Steps of real time: the cancel is looked at however the clock moves.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        auto pause = detail::pause_for(std::clamp(left, std::chrono::milliseconds(1), poll));
        co_await std::move(pause);
        const auto cancel = co_await asio::this_coro::cancellation_state;
        if (cancel.cancelled() != asio::cancellation_type::none) {
            co_return;
        }
    }
}

// Waits for the receiver to dial back and pull the batch.
asio::awaitable<HoldResult> reverse_hold(std::string peer_id, std::uint64_t total_bytes,
                                         std::uint32_t file_count, std::string label,
                                         std::string dial_error, HubSharedPtr hub,
                                         SessionPtr session, QueueTiming timing) {
    log::warn(kLogTarget, "direct dial failed; reverse hold for peer pull",
              {{"error", dial_error}});
    hub->set_last_error("xfer_reverse_hold to=" + peer_id + " after_dial_fail wait_pull");
    auto ticket = hub->install_outbound_hold(peer_id);
    if (!ticket) {
        co_return std::unexpected(SendFailure::hold_unavailable("outbound hold lock"));
    }
    // Whatever ends this wait (a hub stop included) takes this hold and its
    // advertisement down, and only this one: a newer hold stays.
    OutboundHoldGuard guard(hub, ticket->hold_id);
    if (!hub->set_outbound_xfer_pack(OutboundXferPack{peer_id, total_bytes, file_count, label})) {
        co_return std::unexpected(SendFailure::hold_unavailable("xfer advertise lock"));
    }
    hub->set_last_error(fmt::format("xfer_hold to={} wait_pull files={} bytes={}", peer_id,
                                    file_count, total_bytes));
    log::info(kLogTarget, "xfer reverse hold \u2014 waiting peer pull",
              {{"peer_id", peer_id}, {"file_count", file_count}, {"total_bytes", total_bytes}});

    using namespace asio::experimental::awaitable_operators;
    const auto& clock = hub->clock();
    auto claim = ticket->stream.recv();
    auto until =
        hold_deadline(*hub, *session, clock.now_steady() + timing.hold_wait, timing.clock_poll);
    // Named locals: GCC 12 mishandles temporaries inside co_await.
    auto race = std::move(claim) || std::move(until);
    auto raced = co_await std::move(race);
    std::optional<std::optional<Socket>> outcome;
    if (raced.index() == 0) {
        outcome = std::move(std::get<0>(raced));
    } else if (session->cancel_flag()->load()) {
        // Canceled here: the hold ends as canceled, and the batch with it.
        outcome.emplace();
    }
    if (outcome && *outcome) {
        hub->clear_outbound_xfer_pack();
        hub->set_last_error("xfer_hold_claimed peer=" + peer_id);
        guard.release();
        co_return std::move(**outcome);
    }
    guard.release();
    hub->cancel_outbound_hold_if(ticket->hold_id);
    // A hold this device canceled leaves the batch canceled, as the cancel set it.
    if (!session->cancel_flag()->load()) {
        hub->set_phase(TransferPhase::Failed);
    }
    co_return std::unexpected(SendFailure::of(outcome ? SendFailure::Kind::HoldCanceled
                                                      : SendFailure::Kind::HoldTimeout));
}

}  // namespace

void enable_nodelay(asio::ip::tcp::socket& stream) {
    std::error_code ignored;
    stream.set_option(asio::ip::tcp::no_delay(true), ignored);
}

asio::awaitable<std::optional<std::pair<asio::ip::tcp::socket, std::string>>> dial_with_timeout(
    DialCandidate candidate, unsigned index, HubSharedPtr hub, QueueTiming timing) {
    if (index != 0) {
        auto stagger = pause_on(*hub, timing.candidate_stagger * index, timing.clock_poll);
        co_await std::move(stagger);
    }
    auto connect = dial_tcp(candidate.host, candidate.port, timing.candidate_connect);
    auto connected = co_await std::move(connect);
    if (!connected) {
        co_return std::nullopt;
    }
    enable_nodelay(*connected);
    co_return std::make_pair(std::move(*connected), host_port_text(candidate.host, candidate.port));
}

bool AttemptTally::give_up_after(const SendFailure& failure, bool canceled) {
    if (failure.kind() == SendFailure::Kind::TrustUnconfirmed) {
        ++deferred_;
        return canceled || deferred_ >= kMaxTrustDeferrals;
    }
    ++failed_;
    return canceled || is_final(failure.kind()) || failed_ >= kMaxSendAttempts;
}

asio::awaitable<OutboundResult> send_outbound_attempt(std::string host,
                                                      std::span<const SendFileItem> files,
                                                      std::string peer_id, HubSharedPtr hub,
                                                      SessionPtr session, std::uint16_t port,
                                                      QueueTiming timing) {
    // Every attempt starts the record afresh, from one look at the files.
    BatchListing listing = list_batch(files);
    const std::uint64_t total = listing.total;
    session->clear_lists();
    session->set_names(listing.names);
    session->set_phase(TransferPhase::Preparing);
    session->set_peer_label(host);
    session->file_count.store(static_cast<std::uint32_t>(files.size()), std::memory_order_relaxed);
    session->bytes_total.store(total, std::memory_order_relaxed);
    session->bytes_done.store(0, std::memory_order_relaxed);
    hub->apply_session_state(*session);
    const std::string label = batch_label(files);

    // The trust check's probe goes out before the transfer connection: the
    // receiver serves one connection at a time, so once it holds ours a
    // probe would wait behind it and never be answered in time.
    // A port of 0 is dialled at the fallback port; the probe goes where the
    // dial goes.
    TrustVerdict verdict = hub->cached_probe_verdict(peer_id);
    const bool remembered_trust = verdict == TrustVerdict::Trusted;
    if (verdict != TrustVerdict::Trusted && hub->handshake_probe_held(peer_id)) {
        // The peer's own inbound handshake holds its probes for a moment and
        // leaves its verdict: wait for it rather than give up at once. The
        // wait lasts until that handshake ends, not until its verdict is in:
        // its session takes a place only then, and a send dialled before
        // would take the place first and turn the peer's own batch away,
        // while the peer, busy sending, turns ours away as well.
        const auto& clock = hub->clock();
        auto wait = wait_without_place(
            *hub, *session, clock.now_steady() + timing.held_probe_wait,
            [&] { return hub->handshake_probe_held(peer_id); }, timing);
        co_await std::move(wait);
        verdict = hub->cached_probe_verdict(peer_id);
    }
    if (verdict != TrustVerdict::Trusted &&
        discovery::is_lan_host(discovery::trim_white_space(host))) {
        const std::uint16_t probe_port =
            port == 0 ? hub->fallback_port.load(std::memory_order_relaxed) : port;
        auto probe = background_probe_peer_trust(host, peer_id, probe_port, hub);
        const ProbeOutcome outcome = co_await std::move(probe);
        verdict = outcome.verdict;
        // The receiver's signed answer is what the device list shows too: a
        // receiver that stopped trusting this device no longer reads as one
        // that trusts it.
        if (verdict != TrustVerdict::Unknown) {
            hub->set_probe_verdict(peer_id, verdict);
        }
    }

    auto dial = dial_receiver(host, peer_id, port, hub, timing);
    DialResult stream = co_await std::move(dial);
    if (stream) {
        if (verdict == TrustVerdict::Unknown) {
            // No answer is no verdict (the receiver may have been busy with
            // another connection): the batch stays queued and is tried again.
            log::warn(kLogTarget, "outbound transfer deferred: peer trust not confirmed yet",
                      {{"peer_id", peer_id}, {"host", host}, {"port", port}});
            std::error_code ignored;
            stream->close(ignored);
            co_return std::unexpected(SendFailure::trust_unconfirmed());
        }
        if (verdict != TrustVerdict::Trusted) {
            log::warn(kLogTarget,
                      "outbound transfer rejected: endpoint not verified as trusted peer",
                      {{"event", "outbound_probe_rejected"},
                       {"peer_id", peer_id},
                       {"host", host},
                       {"port", port}});
            session->set_phase(TransferPhase::Canceled);
            hub->apply_session_state(*session);
            std::error_code ignored;
            stream->close(ignored);
            co_return std::unexpected(SendFailure::of(SendFailure::Kind::RemoteUntrusted));
        }
    }
    std::optional<Socket> connection;
    if (stream) {
        connection.emplace(std::move(*stream));
    } else {
        auto hold = reverse_hold(peer_id, total, static_cast<std::uint32_t>(files.size()), label,
                                 std::move(stream.error()), hub, session, timing);
        HoldResult pulled = co_await std::move(hold);
        if (!pulled) {
            co_return std::unexpected(std::move(pulled.error()));
        }
        connection.emplace(std::move(*pulled));
    }

    enable_nodelay(*connection);
    const std::string receiver = peer_id;
    auto run = run_outbound_session(std::make_unique<session::TcpStream>(std::move(*connection)),
                                    files, std::move(listing), std::move(peer_id),
                                    OutboundTiming::lan(), hub, session, timing.session);
    OutboundResult result = co_await std::move(run);
    if (!result && remembered_trust && result.error().kind() == SendFailure::Kind::Transfer &&
        session->bytes_done.load(std::memory_order_relaxed) == 0) {
        // Sent on a remembered answer and cut off before a byte moved: the
        // receiver may no longer trust this device (it closes such a
        // connection without a word). The next attempt asks it again rather
        // than fail the same way on the same answer.
        hub->forget_probe_verdict(receiver);
    }
    co_return result;
}

asio::awaitable<void> outbound_queue_worker(HubSharedPtr shared, std::string peer_id,
                                            QueueTiming timing) {
    std::optional<QueueWorkerGuard> claim;
    claim.emplace(shared, peer_id);
    for (;;) {
        if (paused_outbound_to(*shared, peer_id) && shared->has_queued(peer_id)) {
            auto pause = pause_on(*shared, timing.paused_peer_poll, timing.clock_poll);
            co_await std::move(pause);
            continue;
        }
        auto batch = shared->take_send(peer_id);
        if (!batch) {
            claim->finish();
            claim.reset();
            if (!shared->has_queued(peer_id) || !shared->claim_queue_worker(peer_id)) {
                // Nothing left, or a worker started for the batch that just
                // arrived has taken over.
                co_return;
            }
            claim.emplace(shared, peer_id);
            continue;
        }

        // Off the queue and with no session yet, the batch is in reach of the
        // user's cancel only through its mark.
        TakenSend taken(shared, batch->session_id);
        while (shared->busy_count() >= shared->effective_transfer_limit() && !taken.canceled()) {
            auto pause = pause_on(*shared, timing.busy_poll, timing.clock_poll);
            co_await std::move(pause);
        }
        if (taken.canceled()) {
            // Gone as a queued batch goes when canceled: it never started.
            (void)taken.settle();
            log_canceled_before_start(*batch);
            continue;
        }

        auto session = TransferSession::create(batch->peer_id, false, shared->clock());
        // Registered sessions are live work: none is ever listed as idle.
        session->set_phase(TransferPhase::Preparing);
        SessionRegistration registration(shared, session);
        // A cancel from here on finds the session; one that came just before
        // it was registered is in the mark.
        if (taken.settle()) {
            end_canceled_before_start(*shared, registration);
            log_canceled_before_start(*batch);
            continue;
        }
        AttemptTally tally;
        for (;;) {
            auto deliver = send_outbound_attempt(batch->host, batch->files, batch->peer_id, shared,
                                                 session, batch->port, timing);
            auto result = co_await std::move(deliver);
            if (result) {
                break;
            }
            const SendFailure& failure = result.error();
            const bool final = tally.give_up_after(
                failure, session->phase() == TransferPhase::Canceled || session->batch_canceled());
            if (final) {
                if (failure.kind() == SendFailure::Kind::TrustUnconfirmed) {
                    // Never confirmed: the batch ends as failed, not as sent.
                    session->set_phase(TransferPhase::Failed);
                    shared->apply_session_state(*session);
                }
                log::warn(kLogTarget, "outbound transfer failed (queue)",
                          {{"error", failure.text()},
                           {"attempts", tally.failed_attempts()},
                           {"deferrals", tally.trust_deferrals()}});
                break;
            }
            if (failure.kind() != SendFailure::Kind::TrustUnconfirmed) {
                log::warn(kLogTarget, "outbound transfer failed; retrying (zero progress included)",
                          {{"event", "send_retry_scheduled"},
                           {"attempt", tally.failed_attempts()},
                           {"max", kMaxSendAttempts},
                           {"partial", session->bytes_done.load(std::memory_order_relaxed) != 0},
                           {"error", failure.text()},
                           {"peer", batch->peer_id},
                           {"session", session->id()}});
            }
            if (failure.kind() == SendFailure::Kind::TrustUnconfirmed) {
                // Waiting for a verdict is no transfer: the place stays free.
                const auto& clock = shared->clock();
                auto wait = wait_without_place(
                    *shared, *session, clock.now_steady() + timing.retry_delay, [] { return true; },
                    timing);
                co_await std::move(wait);
                continue;
            }
            auto pause = pause_on(*shared, timing.retry_delay, timing.clock_poll);
            co_await std::move(pause);
            // A cancel during the delay ends the batch: the next attempt
            // would start it afresh and lose the cancel.
            if (session->batch_canceled() || session->cancel_flag()->load()) {
                log::warn(kLogTarget, "outbound transfer failed (queue)",
                          {{"error", "canceled"},
                           {"attempts", tally.failed_attempts()},
                           {"deferrals", tally.trust_deferrals()}});
                break;
            }
        }
        registration.finish();
        batch.reset();
        return_freed_memory(*shared);
        if (shared->has_queued(peer_id)) {
            auto pause = pause_on(*shared, timing.between_batches, timing.clock_poll);
            co_await std::move(pause);
        }
    }
}

asio::awaitable<void> outbound_queue_worker(HubSharedPtr shared, std::string peer_id) {
    auto worker = outbound_queue_worker(std::move(shared), std::move(peer_id), QueueTiming{});
    co_await std::move(worker);
}

}  // namespace crvn::transfer_hub
