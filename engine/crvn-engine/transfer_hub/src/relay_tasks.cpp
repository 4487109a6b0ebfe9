/*
 * Carries out three jobs over a relay: sending a batch, waiting for an inbound transfer, and
 * keeping a pairing offer open until a device answers it. Each one joins a relay session through a
 * request from `join_request` and then runs a transfer session or a short frame exchange on the
 * resulting stream. The public tasks return nothing; outcomes show in the log and in the hub's
 * phase, last error and pairing state. Inbound waits with a limit and pairing waits follow the
 * hub's clock and rejoin after failures, while a send negotiates once. The public tasks run their
 * coroutines through `detail::on_own_strand`.
 */
#include <crvn/common/log.h>
#include <crvn/common/with_timeout.h>
#include <crvn/crypto/random.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/proto/utf8.h>
#include <crvn/relay_client/connect.h>
#include <crvn/tcp_transfer/target_path.h>
#include <crvn/transfer_hub/hub_thread.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/relay_tasks.h>
#include <crvn/transfer_hub/trust_probe.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using relay_client::Role;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The fields are views into `text`, which must outlive them. Empty fields are kept, so "a||b"
// gives "a", "" and "b", and empty text gives one empty field; the result therefore has at least
// one element.
std::vector<std::string_view> split_bars(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

// Senders, receivers and pairing waits all build their request here, so the same candidate policy
// applies to both roles. The strings are taken by value: a caller that retries passes copies and
// keeps its own for the next join.
relay_client::NegotiateRequest join_request(std::string endpoint, std::string session_id,
                                            std::string credential, Role role,
                                            std::vector<std::string> candidates,
                                            const RelayTaskTiming& timing) {
    relay_client::NegotiateRequest request;
    request.endpoint = std::move(endpoint);
    request.session_id = std::move(session_id);
    request.credential = std::move(credential);
    request.role = role;
    request.candidates = std::move(candidates);
    request.timeouts = timing.relay;
    request.policy = relay_candidate_policy();
    return request;
}

using Joined = relay_client::RelayResult<std::unique_ptr<session::Stream>>;

// The negotiation, or none when the hub's clock reaches `deadline` first.
asio::awaitable<std::optional<Joined>> join_by(const HubShared& hub, Clock::time_point deadline,
                                               relay_client::NegotiateRequest request,
                                               milliseconds poll) {
    auto negotiation = relay_client::negotiate(std::move(request));
    auto bounded = detail::until_deadline(hub.clock(), deadline, poll, std::move(negotiation));
    auto joined = co_await std::move(bounded);
    co_return joined;
}

// The remote end of a pipe as a socket address; 127.0.0.1:0 when unreadable.
asio::ip::tcp::endpoint pipe_peer(const session::Stream& stream) {
    if (auto address = relay_client::parse_socket_address(stream.remote_endpoint())) {
        return *address;
    }
    return {asio::ip::address_v4::loopback(), 0};
}

// Order matters in this send: the cancel mark is taken first, then the hub shows the batch, then
// the pipe is negotiated, and only then does a session exist that a cancel can reach directly. The
// mark is therefore tested once after the negotiation and once more when the session is
// registered.
asio::awaitable<void> send_over_relay(std::string endpoint, std::string session_id,
                                      std::string credential, std::vector<std::string> candidates,
                                      std::vector<SendFileItem> files, std::string peer_id,
                                      HubSharedPtr hub, RelayTaskTiming timing) {
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& file : files) {
        names.push_back(file.name);
    }
    // Until its session is registered the user's cancel reaches this send
    // only through this mark, taken before the hub shows it preparing.
    TakenSend taken(hub, crypto::random_uuid_v4(), true);
    BatchListing listing = list_batch(files);
    // Copied out now because `listing` is moved into the outbound session later, while the hub and
    // the session both need the total.
    const std::uint64_t total = listing.total;
    hub->clear_session_lists();
    hub->set_session_names(names);
    hub->set_phase(TransferPhase::Preparing);
    // Relaxed stores keep each number whole but give a reader on another thread no order between
    // them.
    hub->file_count.store(static_cast<std::uint32_t>(files.size()), std::memory_order_relaxed);
    hub->total_bytes.store(total, std::memory_order_relaxed);
    hub->bytes_done.store(0, std::memory_order_relaxed);
    auto canceled_before_start = [&] {
        log::warn(kLogTarget, "relay send failed",
                  {{"error", "canceled"}, {"session_id", session_id}});
    };

    auto negotiation =
        relay_client::negotiate(join_request(std::move(endpoint), session_id, std::move(credential),
                                             Role::Initiator, std::move(candidates), timing));
    Joined pipe = co_await std::move(negotiation);
    if (!pipe) {
        const std::string error = pipe.error().to_string();
        // Nothing else will move the phase the engine preset: a send that never
        // started must not show as preparing for ever. The phase is set before
        // the failure is reported, so whoever sees the report sees it failed.
        if (hub->phase() == TransferPhase::Preparing) {
            hub->set_phase(TransferPhase::Failed);
        }
        log::warn(kLogTarget, "relay send failed", {{"error", error}, {"session_id", session_id}});
        co_return;
    }
    if (taken.canceled()) {
        // Canceled while the pipe was negotiated: the receiver gets nothing.
        (*pipe)->close();
        canceled_before_start();
        co_return;
    }
    hub->set_last_error(std::string(kRelayPathText));

    auto session = TransferSession::create(peer_id, false, hub->clock());
    session->file_count.store(static_cast<std::uint32_t>(files.size()), std::memory_order_relaxed);
    session->bytes_total.store(total, std::memory_order_relaxed);
    session->set_names(std::move(names));
    session->set_phase(TransferPhase::Preparing);
    // The session already has its names, totals and phase at this point, so whoever finds it
    // through the hub sees it filled in.
    SessionRegistration registration(hub, session);
    // Catches a cancel that arrived after the check above but before the registration. Without
    // this second test such a cancel would be lost, because the mark was the only thing it could
    // reach.
    if (taken.settle()) {
        (*pipe)->close();
        session->cancel_batch();
        session->set_phase(TransferPhase::Canceled);
        // Copies the session's state to the hub, so the canceled phase must be set on the session
        // before this call.
        hub->apply_session_state(*session);
        registration.finish();
        canceled_before_start();
        co_return;
    }

    OutboundSessionOptions outbound = timing.outbound;
    // Set on a copy of the timing's options, so the session is marked as relayed whatever the
    // caller put there.
    outbound.via_relay = true;
    auto run = run_outbound_session(std::move(*pipe), files, std::move(listing), peer_id,
                                    OutboundTiming::relay(), hub, session, outbound);
    OutboundResult result = co_await std::move(run);
    // Ends the registration before the result is looked at, so a failed send leaves through the
    // same step as a successful one.
    registration.finish();
    if (!result) {
        log::warn(kLogTarget, "relay send failed",
                  {{"error", result.error().text()}, {"session_id", session_id}});
    }
}

asio::awaitable<void> receive_over_relay(std::string endpoint, std::string session_id,
                                         std::string credential,
                                         std::vector<std::string> candidates, HubSharedPtr hub,
                                         std::uint64_t wait_limit_ms, RelayTaskTiming timing) {
    // A limit of 0 means no deadline and a single attempt: the first failed join or transfer ends
    // the task. Any other value allows rejoining until that many milliseconds have passed, so
    // 30000 keeps trying for about 30 seconds.
    const bool bounded = wait_limit_ms != 0;
    const auto deadline = bounded ? hub->clock().now_steady() + milliseconds(wait_limit_ms)
                                  : Clock::time_point::max();
    auto fail = [&](const std::string& error) {
        log::warn(kLogTarget, "relay inbound failed",
                  {{"error", error}, {"session_id", session_id}});
    };
    for (;;) {
        // Built anew on each round from copies, because the negotiation consumes the request.
        auto request =
            join_request(endpoint, session_id, credential, Role::Responder, candidates, timing);
        // Only a starting value, as this type needs one: both branches below either replace it or
        // leave the coroutine.
        Joined pipe = std::unexpected(relay_client::RelayError::io("not joined"));
        if (bounded) {
            auto join = join_by(*hub, deadline, std::move(request), timing.clock_poll);
            std::optional<Joined> joined = co_await std::move(join);
            // No value means the deadline came first. A negotiation that failed in time is a value
            // holding an error and is handled below, where it may be retried.
            if (!joined) {
                fail("relay inbound join deadline exceeded " + session_id);
                co_return;
            }
            pipe = std::move(*joined);
        } else {
            auto join = relay_client::negotiate(std::move(request));
            pipe = co_await std::move(join);
        }
        if (!pipe) {
            const std::string error = pipe.error().to_string();
            if (!bounded) {
                fail(error);
                co_return;
            }
            log::warn(kLogTarget, "relay inbound join failed; rejoining",
                      {{"error", error}, {"session_id", session_id}});
            // The pause itself does not look at the deadline; the next `join_by` is bound by it
            // and ends the wait.
            auto pause = detail::pause_for(timing.rejoin_after_join_failure);
            co_await std::move(pause);
            continue;
        }
        hub->set_last_error(std::string(kRelayPathText));
        // Taken before the pipe is moved into the handler on the next line.
        const auto peer = pipe_peer(**pipe);
        auto handle = handle_inbound_stream(std::move(*pipe), peer, hub, true, timing.inbound);
        InboundResult result = co_await std::move(handle);
        // One completed inbound stream ends the task; it does not go back to wait for another.
        if (result) {
            co_return;
        }
        const std::string error = transfer_error_text(result.error());
        // The deadline limits joining, not a transfer that is already running. With a limit of 60
        // seconds, an attempt that fails after 55 is followed by a rejoin, while one that fails
        // after 70 ends the task.
        if (bounded && hub->clock().now_steady() < deadline) {
            log::warn(kLogTarget, "relay inbound attempt failed; rejoining",
                      {{"error", error}, {"session_id", session_id}});
            auto pause = detail::pause_for(timing.rejoin_after_attempt_failure);
            co_await std::move(pause);
            continue;
        }
        fail(error);
        co_return;
    }
}

// `Finished` ends the whole wait, whether an answer was taken or nothing more can come of it.
// `NextPass` keeps the offer open and lets the loop test its end conditions before it joins again.
enum class PassEnd { Finished, NextPass };

// Holds what the passes share. `wait_for_crossnet_ack` owns it and each pass borrows it by const
// reference, so strings are copied out of it and never moved. `generation` tells this offer apart
// from others when its end is tested or reported, and `gate` may be null, in which case no answer
// is accepted.
struct PairingState {
    HubSharedPtr shared;
    std::string endpoint;
    std::string session_id;
    std::string credential;
    std::vector<std::string> candidates;
    std::string offer_text;
    std::uint64_t generation = 0;
    OfferGatePtr gate;
    Clock::time_point deadline;
    RelayTaskTiming timing;
};

// One join of the pairing wait: offer out, one frame back.
asio::awaitable<PassEnd> pairing_pass(const PairingState& state) {
    const auto& shared = state.shared;
    const auto& sid = state.session_id;
    auto join = join_by(*shared, state.deadline,
                        join_request(state.endpoint, sid, state.credential, Role::Initiator,
                                     state.candidates, state.timing),
                        state.timing.clock_poll);
    std::optional<Joined> joined = co_await std::move(join);
    // As in the inbound wait, the outer layer is the deadline and the inner one the negotiation:
    // the first ends the wait, the second only this pass.
    if (!joined) {
        log::warn(kLogTarget, "crossnet pairing wait expired (join)", {{"session_id", sid}});
        co_return PassEnd::Finished;
    }
    if (!*joined) {
        log::warn(kLogTarget, "crossnet pairing join failed; retrying",
                  {{"error", joined->error().to_string()}, {"session_id", sid}});
        shared->set_last_error("relay_join_fail sid=" + sid);
        auto pause = detail::pause_for(state.timing.pairing_after_join_failure);
        co_await std::move(pause);
        co_return PassEnd::NextPass;
    }

    // The channel now owns the pipe, and every way out below closes it, so the next pass starts on
    // a fresh one.
    frame::FramedChannel channel(std::move(**joined), frame::kFixedSessionId);
    // A view of the text in `state`, which outlives the write because the caller keeps it for the
    // whole wait. The offer is sent again on every pass, since each pass has a new pipe.
    const std::span<const std::uint8_t> offer(
        reinterpret_cast<const std::uint8_t*>(state.offer_text.data()), state.offer_text.size());
    auto write = frame::write_frame(channel, proto::FrameType::PairingOffer, offer);
    auto timed_write = with_timeout(state.timing.offer_write, std::move(write));
    auto written = co_await std::move(timed_write);
    // An empty `written` is a timeout and holds no error to read, hence the separate text for it.
    if (!written || !*written) {
        const std::string error =
            written ? session_error_text(written->error()) : std::string("offer write timed out");
        log::warn(kLogTarget, "crossnet pairing offer send failed",
                  {{"error", error}, {"session_id", sid}});
        auto pause = detail::pause_for(state.timing.pairing_after_write_failure);
        co_await std::move(pause);
        channel.close();
        co_return PassEnd::NextPass;
    }
    shared->set_last_error("relay_offer_sent sid=" + sid);

    // The earlier of the two limits. With a pass wait of 20 seconds and 50 left, the read stops
    // after 20 and the pipe is joined again; with 8 left it stops at the deadline. The comparison
    // of `pass_end` with the deadline below tells the two cases apart.
    const auto pass_end =
        std::min(state.deadline, shared->clock().now_steady() + state.timing.pairing_pass_wait);
    auto read = frame::read_frame(channel);
    auto held =
        detail::until_deadline(shared->clock(), pass_end, state.timing.clock_poll, std::move(read));
    auto answer = co_await std::move(held);
    if (!answer) {
        channel.close();
        if (pass_end < state.deadline) {
            log::warn(kLogTarget, "crossnet pairing pipe silent; rejoining", {{"session_id", sid}});
            co_return PassEnd::NextPass;
        }
        log::warn(kLogTarget, "crossnet pairing wait expired on relay pipe", {{"session_id", sid}});
        co_return PassEnd::Finished;
    }
    if (!*answer) {
        log::warn(kLogTarget, "crossnet pairing ack recv failed; rejoining",
                  {{"error", session_error_text(answer->error())}, {"session_id", sid}});
        channel.close();
        co_return PassEnd::NextPass;
    }
    // Refers into `answer`, which stays alive to the end of the function. From here on the name
    // also hides the namespace `frame`.
    const proto::Frame& frame = **answer;
    // Another frame type ends the whole wait, whereas a failed read above only ends this pass.
    if (frame.frame_type() != proto::FrameType::PairingAck) {
        channel.close();
        log::warn(kLogTarget, "unexpected frame while waiting crossnet pairing ack",
                  {{"ty", static_cast<std::uint8_t>(frame.frame_type())}, {"session_id", sid}});
        co_return PassEnd::Finished;
    }
    const RelayAck ack = read_relay_ack(frame.payload());
    if (ack.from.empty()) {
        // An answer that names nobody could only be taken by its code, which
        // every holder of the QR text has: it would end the offer while the
        // code is still shown, with no device to trust.
        channel.close();
        log::warn(kLogTarget, "crossnet pairing ack dropped: no sender id", {{"session_id", sid}});
        co_return PassEnd::NextPass;
    }
    // Whoever holds the QR text can join and answer under any id. A scanner
    // that says it stays on the pipe proves, before its answer counts, that
    // it holds the key that id derives from and trusts this device. One that
    // closes the pipe after its answer, as the plain protocol does, is taken
    // by its code alone, and the engine keeps that pairing provisional until
    // a session's handshake proves the id.
    const auto check_at_gate = [&] {
        // This asks the gate about an answer, while `accept` further down makes it take one.
        // Without a gate both read as NoSession.
        return state.gate ? state.gate->check(ack.from, ack.sas, PairingCarrier::Relay)
                          : pairing::GateCheck::NoSession;
    };
    bool proved = false;
    // The probe is run only for an answer whose code the gate would take now. With any other code
    // the answer goes straight to `accept`, which gives the reason for refusing it.
    if (ack.answers_probe && check_at_gate() == pairing::GateCheck::Accepted) {
        // A proof read in the offer's last moments still gets its own wait.
        ProbeTiming timing;
        timing.send = state.timing.pairing_proof;
        timing.receive = state.timing.pairing_proof;
        auto probe = probe_identity_on(channel, ack.from, shared, timing);
        const ProbeOutcome proof = co_await std::move(probe);
        channel.close();
        // Returning here keeps the answer away from `accept`, so an id that was not proved does
        // not use up the offer and the next pass can still take another answer.
        if (proof.verdict != TrustVerdict::Trusted) {
            log::warn(
                kLogTarget, "crossnet pairing ack not proved; rejoining",
                {{"from", ack.from}, {"session_id", sid}, {"verdict", to_string(proof.verdict)}});
            co_return PassEnd::NextPass;
        }
        proved = true;
    }
    channel.close();
    // The answer counts only through this call. An earlier Accepted from the check is not enough,
    // because the gate may have closed or taken another answer while the probe was running.
    const auto check = state.gate ? state.gate->accept(ack.from, ack.sas, PairingCarrier::Relay)
                                  : pairing::GateCheck::NoSession;
    if (check != pairing::GateCheck::Accepted) {
        log::warn(kLogTarget, "crossnet pairing ack dropped: sas mismatch or no session",
                  {{"from", ack.from}, {"session_id", sid}, {"reason", to_string(check)}});
        // The gate is asked anew after the refusal: Locked ends the wait, anything else leads to
        // another pass.
        if (check_at_gate() == pairing::GateCheck::Locked) {
            // Someone is guessing the code on the pipe: the offer ends here,
            // and its code is no longer shown, rather than stay up while no
            // answer, the genuine one included, can count.
            log::warn(kLogTarget, "crossnet pairing ended: too many wrong codes",
                      {{"session_id", sid}});
            shared->set_last_error("relay_pairing_locked sid=" + sid);
            co_return PassEnd::Finished;
        }
        co_return PassEnd::NextPass;
    }
    // The gate closed as it took the answer: a second one reads NoSession.
    shared->set_pairing_ack(ack.from, PairingCarrier::Relay, proved);
    log::info(kLogTarget, "crossnet pairing ack rx (relay, verified)",
              {{"from", ack.from}, {"session_id", sid}, {"proved", proved}});
    shared->set_last_error("relay_ack_ok from=" + ack.from);
    co_return PassEnd::Finished;
}

asio::awaitable<void> wait_for_crossnet_ack(PairingState state) {
    const auto& shared = state.shared;
    const auto& sid = state.session_id;
    // However the wait ends, the engine then stops showing the offer's code.
    struct Ended {
        // A reference is enough, since it names the coroutine's own parameter, which is destroyed
        // after the locals.
        const HubSharedPtr& shared;
        std::uint64_t generation;
        // As a destructor this covers each return below, an exception, and a coroutine destroyed
        // while suspended. The stored generation says which offer has ended.
        ~Ended() { shared->crossnet_pairing_ended.store(generation); }
    } ended{shared, state.generation};
    log::info(kLogTarget, "crossnet pairing wait start (relay join)",
              {{"endpoint", state.endpoint}, {"session_id", sid}});
    shared->set_last_error("relay_pairing_wait sid=" + sid);
    for (;;) {
        // These three tests run only between passes. A cancel, or an answer recorded elsewhere,
        // that comes during a pass is noticed here once that pass is over.
        if (shared->clock().now_steady() >= state.deadline) {
            log::warn(kLogTarget, "crossnet pairing wait expired", {{"session_id", sid}});
            co_return;
        }
        if (shared->pairing_ended(state.generation)) {
            log::info(kLogTarget, "crossnet pairing wait canceled", {{"session_id", sid}});
            co_return;
        }
        // An answer is already recorded on the hub, so joining again would only offer a pairing
        // that has been answered.
        if (shared->has_pairing_ack()) {
            co_return;
        }
        auto pass = pairing_pass(state);
        if (co_await std::move(pass) == PassEnd::Finished) {
            co_return;
        }
    }
}

}  // namespace

relay_client::CandidatePolicy relay_candidate_policy() {
    relay_client::CandidatePolicy policy;
    const char* value = std::getenv("CRVN_ALLOW_LOOPBACK");
    // Unset, empty and "0" mean no; any other text means yes, so "1" allows loopback candidates
    // and so does "false". The variable is read again for each request.
    policy.allow_loopback = value != nullptr && *value != '\0' && std::string_view(value) != "0";
    return policy;
}

// Fields are separated by bars and counted from 0: 1 is the sender's id, 3 the code and 4 the
// probe mark. "a|dev7|b|4821" gives `from` dev7, `sas` 4821 and `answers_probe` false, as there is
// no fifth field. A payload that is not valid UTF-8 is read as empty text and leaves every member
// empty or false.
RelayAck read_relay_ack(std::span<const std::uint8_t> payload) {
    const std::string_view text =
        proto::is_valid_utf8(payload)
            ? std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())
            : std::string_view();
    const auto fields = split_bars(discovery::trim_white_space(text));
    RelayAck ack;
    // "local" is not taken as an id. `from` then stays empty, and `pairing_pass` drops the answer
    // and rejoins.
    if (fields.size() >= 2 && fields[1] != "local") {
        ack.from = std::string(fields[1]);
    }
    if (fields.size() >= 4) {
        ack.sas = std::string(fields[3]);
    }
    // The mark must match exactly; fields after the fifth are ignored.
    ack.answers_probe = fields.size() >= 5 && fields[4] == kAnswersProbeMark;
    return ack;
}

asio::awaitable<void> relay_send_task(std::string relay_endpoint, std::string relay_session_id,
                                      std::string relay_credential,
                                      std::vector<std::string> candidates,
                                      std::vector<SendFileItem> files, std::string peer_id,
                                      HubSharedPtr hub, RelayTaskTiming timing) {
    auto task =
        send_over_relay(std::move(relay_endpoint), std::move(relay_session_id),
                        std::move(relay_credential), std::move(candidates), std::move(files),
                        std::move(peer_id), std::move(hub), std::move(timing));
    // Creating `task` has not run any of it: an asio awaitable starts when it is awaited, so the
    // send's first access to the hub already happens inside this wrapper.
    auto stranded = detail::on_own_strand(std::move(task));
    co_await std::move(stranded);
}

asio::awaitable<void> relay_inbound_task(std::string relay_endpoint, std::string relay_session_id,
                                         std::string relay_credential,
                                         std::vector<std::string> candidates, HubSharedPtr hub,
                                         std::uint64_t wait_limit_ms, RelayTaskTiming timing) {
    // The wait limit starts to count when the inner coroutine runs, as the deadline is computed
    // there.
    auto task = receive_over_relay(std::move(relay_endpoint), std::move(relay_session_id),
                                   std::move(relay_credential), std::move(candidates),
                                   std::move(hub), wait_limit_ms, std::move(timing));
    auto stranded = detail::on_own_strand(std::move(task));
    co_await std::move(stranded);
}

asio::awaitable<void> crossnet_pairing_task(HubSharedPtr shared, std::string endpoint,
                                            std::string session_id, std::string credential,
                                            std::vector<std::string> candidates,
                                            std::string offer_text, std::uint64_t generation,
                                            OfferGatePtr gate, RelayTaskTiming timing) {
    // Must be read before `shared` is moved into the state below. It is fixed once for the whole
    // wait, so retries and pauses use up the same time and do not extend it.
    const auto deadline = shared->clock().now_steady() + kPairingWait;
    PairingState state{std::move(shared),
                       std::move(endpoint),
                       std::move(session_id),
                       std::move(credential),
                       std::move(candidates),
                       std::move(offer_text),
                       generation,
                       std::move(gate),
                       deadline,
                       std::move(timing)};
    auto task = wait_for_crossnet_ack(std::move(state));
    auto stranded = detail::on_own_strand(std::move(task));
    co_await std::move(stranded);
}

}  // namespace crvn::transfer_hub
