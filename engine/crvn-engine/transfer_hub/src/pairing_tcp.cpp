/*
 * Carries both ends of a pairing exchange over TCP. The offering end dials the peer's ports in
 * turn, writes its offer and holds the socket for an answer, redialling until an answer settles
 * it, the generation ends or the wait runs out. The receiving end parses an offer, acknowledges a
 * trusted id at once or parks a decision and waits for it, then answers on the same connection
 * and, on a relay pipe, may serve one key probe. Received answers are posted to HubShared as text
 * for the engine to judge.
 */
#include <crvn/common/log.h>
#include <crvn/common/with_timeout.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/proto/utf8.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/pairing_tcp.h>
#include <crvn/transfer_hub/tcp_dial.h>
#include <crvn/transfer_hub/trust_probe.h>

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using tcp_transfer::TransferError;

// The view borrows the payload and checks nothing, so callers test for UTF-8 first.
std::string_view as_text(std::span<const std::uint8_t> payload) {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
}

// The payload as text; invalid UTF-8 reads as no text.
std::string_view utf8_or_empty(std::span<const std::uint8_t> payload) {
    return proto::is_valid_utf8(payload) ? as_text(payload) : std::string_view();
}

std::string port_list_text(const std::vector<std::uint16_t>& ports) {
    std::string out = "[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += std::to_string(ports[i]);
    }
    return out + "]";
}

// An answer read on the offer's own connection, handed on as it came.
discovery::PairingEvent offer_connection_text(const HubShared& shared, const std::string& host,
                                              discovery::TextKind kind,
                                              std::span<const std::uint8_t> payload) {
    // Host and payload text are copied, so the event can outlive the frame. A host without a
    // canonical form is kept as given, and a payload that is not valid UTF-8 still makes an event,
    // with empty text.
    return discovery::PairingEvent{
        discovery::TextCarrier::OfferConnection, kind,
        canonical_ip_text(host).value_or(host),  false,
        std::string(utf8_or_empty(payload)),     shared.clock().now_steady()};
}

// Finished ends the whole dial loop; NextPass asks for another try on the next port in the
// rotation.
enum class PassEnd { Finished, NextPass };

// Fixed for the whole loop and lent by reference to each dial_once call. The deadline is an
// absolute time shared by all passes, so redialling does not extend the wait.
struct DialState {
    HubSharedPtr shared;
    std::string host;
    std::string peer_id;
    std::string offer_text;
    OfferGatePtr gate;
    PairingTiming timing;
    std::chrono::steady_clock::time_point deadline;
};

// One dial of the loop: connect, write the offer, hold for the answer.
asio::awaitable<PassEnd> dial_once(const DialState& state, std::uint16_t port) {
    const std::string addr = host_port_text(state.host, port);
    const auto& shared = state.shared;

    auto dial = dial_tcp(state.host, port, state.timing.connect);
    auto socket = co_await std::move(dial);
    if (!socket) {
        if (socket.error().timed_out) {
            log::warn(kLogTarget, "pairing dial connect timeout", {{"addr", addr}});
            shared->set_last_error("dial_timeout " + addr);
        } else {
            const std::string error = socket.error().text();
            log::warn(kLogTarget, "pairing dial failed", {{"error", error}, {"addr", addr}});
            shared->set_last_error("dial_fail " + addr + " err=" + error);
        }
        // The loop has no delay of its own, so each path that returns NextPass pauses first;
        // otherwise a refused connection would be retried in a tight loop.
        auto pause = detail::pause_for(state.timing.pause_after_connect_failure);
        co_await std::move(pause);
        co_return PassEnd::NextPass;
    }

    frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(*socket)),
                                 frame::kFixedSessionId);
    // The bytes stay in state.offer_text, which lives in the caller's frame until this pass is
    // done, so the write can borrow them while suspended.
    const std::span<const std::uint8_t> offer(
        reinterpret_cast<const std::uint8_t*>(state.offer_text.data()), state.offer_text.size());
    auto write = frame::write_frame(channel, proto::FrameType::PairingOffer, offer);
    auto timed_write = with_timeout(state.timing.write, std::move(write));
    auto written = co_await std::move(timed_write);
    // Two layers: an empty written means the time limit passed, a filled one holds the result of
    // the write, which may itself be an error.
    if (!written || !*written) {
        const std::string error =
            written ? session_error_text(written->error()) : std::string("offer write timed out");
        log::warn(kLogTarget, "pairing offer tcp send failed", {{"error", error}, {"addr", addr}});
        shared->set_last_error("dial_send_fail " + addr + " err=" + error);
        channel.close();
        auto pause = detail::pause_for(state.timing.pause_after_io_failure);
        co_await std::move(pause);
        co_return PassEnd::NextPass;
    }

    log::info(kLogTarget, "pairing offer tcp sent; holding for Ack",
              {{"addr", addr}, {"peer_id", state.peer_id}});
    shared->set_last_error("dial_holding " + addr + " peer=" + state.peer_id);

    // The read may use all that is left of the shared deadline. If earlier passes leave 40
    // seconds, this socket is held for about 40 seconds at most.
    auto read = frame::read_frame(channel);
    auto held = detail::until_deadline(shared->clock(), state.deadline, state.timing.clock_poll,
                                       std::move(read));
    auto answer = co_await std::move(held);
    // No result by the deadline means there is no time for another pass either, so the loop ends
    // here.
    if (!answer) {
        log::warn(kLogTarget, "pairing ack wait expired on held socket",
                  {{"peer_id", state.peer_id}});
        co_return PassEnd::Finished;
    }
    if (!*answer) {
        const std::string error = session_error_text(answer->error());
        log::warn(kLogTarget, "pairing ack recv failed; will redial",
                  {{"error", error}, {"addr", addr}});
        channel.close();
        auto pause = detail::pause_for(state.timing.pause_after_io_failure);
        co_await std::move(pause);
        co_return PassEnd::NextPass;
    }
    // The connection is held for a single frame. That frame is kept in answer, so it can still be
    // read after the close.
    channel.close();
    const proto::Frame& frame = **answer;
    switch (frame.frame_type()) {
        case proto::FrameType::PairingAck: {
            const auto held = discovery::read_held_pairing_ack(utf8_or_empty(frame.payload()));
            const std::string from = held.from.value_or(state.peer_id);
            // The engine judges the answer; this connection only needs to
            // know whether offering again could still get a better one.
            shared->post_pairing_text(offer_connection_text(
                *shared, state.host, discovery::TextKind::Ack, frame.payload()));
            // The text has been posted by now, whatever the check says; the verdict only steers
            // the loop. Accepted and NoSession end it, and any other verdict leads to a redial.
            // Without a gate the verdict is NoSession, so the first answer ends the dialling.
            const auto check = state.gate ? state.gate->check(from, held.sas, PairingCarrier::Lan)
                                          : pairing::GateCheck::NoSession;
            if (check == pairing::GateCheck::Accepted) {
                log::info(kLogTarget, "pairing ack tcp rx (dial, verified)",
                          {{"from", from}, {"peer_id", state.peer_id}, {"addr", addr}});
                shared->set_last_error("dial_ack_ok from=" + from + " " + addr);
                co_return PassEnd::Finished;
            }
            log::warn(kLogTarget, "pairing ack tcp dropped: sas mismatch or no session",
                      {{"from", from},
                       {"peer_id", state.peer_id},
                       {"addr", addr},
                       {"reason", to_string(check)}});
            shared->set_last_error("dial_ack_miss sas from=" + from + " " + addr);
            if (check == pairing::GateCheck::NoSession) {
                // Nothing waits for an answer any more (cancelled or
                // expired): offering again would only make the peer answer
                // again.
                co_return PassEnd::Finished;
            }
            // A refused answer is offered again at the pace of a failed one.
            auto pause = detail::pause_for(state.timing.pause_after_io_failure);
            co_await std::move(pause);
            co_return PassEnd::NextPass;
        }
        // A reject ends the loop with no gate check. One without a usable sender is logged under
        // the dialled peer's id, while the posted event carries the payload text unchanged if it
        // is valid UTF-8.
        case proto::FrameType::PairingReject: {
            auto from = discovery::reject_sender_field(utf8_or_empty(frame.payload()));
            std::string sender = from && !from->empty() ? std::move(*from) : state.peer_id;
            log::info(kLogTarget, "pairing reject tcp rx (dial)",
                      {{"from", sender}, {"peer_id", state.peer_id}, {"addr", addr}});
            shared->post_pairing_text(offer_connection_text(
                *shared, state.host, discovery::TextKind::Reject, frame.payload()));
            shared->set_last_error("dial_reject from=" + sender + " " + addr);
            co_return PassEnd::Finished;
        }
        default: {
            log::warn(kLogTarget, "unexpected frame while waiting pairing ack",
                      {{"ty", static_cast<std::uint8_t>(frame.frame_type())}, {"addr", addr}});
            auto pause = detail::pause_for(state.timing.pause_after_io_failure);
            co_await std::move(pause);
            co_return PassEnd::NextPass;
        }
    }
}

}  // namespace

// Gives an IPv4 peer one spelling: an address that a dual-stack socket reports wrapped in IPv6
// form comes out as plain dotted IPv4. Others go through canonical_ip_text, or stay as printed
// when that gives nothing.
std::string peer_ip_text(const asio::ip::tcp::endpoint& peer) {
    auto address = peer.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    const std::string text = address.to_string();
    return canonical_ip_text(text).value_or(text);
}

std::string peer_address_text(const asio::ip::tcp::endpoint& peer) {
    return session::detail::endpoint_text(peer);
}

namespace {

// Strings and handles are taken by value so that the coroutine's frame owns them; the dialling
// spans many suspensions, and the caller's own arguments may be gone by then.
asio::awaitable<void> dial_until_answered(HubSharedPtr shared, std::string host,
                                          std::string peer_id, std::string offer_text,
                                          std::uint16_t port, std::uint64_t generation,
                                          OfferGatePtr gate, PairingTiming timing) {
    // host and peer_id are copied because the messages below still use them; the offer text and
    // gate are moved, as only dial_once needs them. The deadline is fixed here, before the first
    // dial.
    DialState state{shared,
                    host,
                    peer_id,
                    std::move(offer_text),
                    std::move(gate),
                    timing,
                    shared->clock().now_steady() + kPairingWait};
    const auto ports = dial_ports(port, shared->fallback_port.load(std::memory_order_relaxed));
    const std::string ports_text = port_list_text(ports);
    log::info(kLogTarget, "pairing ack wait start (tcp dial)",
              {{"host", host}, {"ports", ports_text}, {"peer_id", peer_id}});
    shared->set_last_error("dial_start " + host + " ports=" + ports_text + " peer=" + peer_id);
    // Tested before the first connect, so no offer is written to a host that is_lan_host refuses.
    if (!discovery::is_lan_host(host)) {
        log::error(kLogTarget, "pairing dial aborted: host is not LAN IPv4/IPv6",
                   {{"host", host}, {"peer_id", peer_id}});
        shared->set_last_error("dial_abort bad_host=" + host + " peer=" + peer_id);
        co_return;
    }
    std::size_t port_index = 0;
    for (;;) {
        // Three reasons to stop are tested before each pass, not during one: time is up, the
        // generation has ended, or an acknowledgement is already held.
        if (shared->clock().now_steady() >= state.deadline) {
            log::warn(kLogTarget, "pairing ack wait expired", {{"peer_id", peer_id}});
            co_return;
        }
        if (shared->pairing_ended(generation)) {
            log::info(kLogTarget, "pairing ack wait canceled", {{"peer_id", peer_id}});
            co_return;
        }
        if (shared->has_pairing_ack()) {
            co_return;
        }
        // Ports are tried in rotation: with two ports, passes 0, 1, 2 and 3 use entries 0, 1, 0
        // and 1. The list must hold at least one port for the remainder to be defined.
        const std::uint16_t next = ports[port_index % ports.size()];
        ++port_index;
        auto pass = dial_once(state, next);
        if (co_await std::move(pass) == PassEnd::Finished) {
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<void> pairing_dial_task(HubSharedPtr shared, std::string host, std::string peer_id,
                                        std::string offer_text, std::uint16_t port,
                                        std::uint64_t generation, OfferGatePtr gate,
                                        PairingTiming timing) {
    // The arguments are moved on into the loop's own frame; this task completes when that loop
    // does.
    auto task =
        dial_until_answered(std::move(shared), std::move(host), std::move(peer_id),
                            std::move(offer_text), port, generation, std::move(gate), timing);
    auto stranded = detail::on_own_strand(std::move(task));
    co_await std::move(stranded);
}

asio::awaitable<void> pairing_dial_task(HubSharedPtr shared, std::string host, std::string peer_id,
                                        std::string offer_text, std::uint16_t port,
                                        std::uint64_t generation, OfferGatePtr gate) {
    auto task = pairing_dial_task(std::move(shared), std::move(host), std::move(peer_id),
                                  std::move(offer_text), port, generation, std::move(gate),
                                  PairingTiming{});
    co_await std::move(task);
}

// Turns the payload into an offer without changing shared state. Encoding is tested before
// parsing, and either failure comes back as a protocol error. A sas longer than kReceivedSasLength
// is cut by utf8_prefix, not refused.
std::expected<InboundPairingOffer, TransferError> parse_pairing_offer(
    std::span<const std::uint8_t> payload, const asio::ip::tcp::endpoint& peer,
    const platform::Clock& clock) {
    if (!proto::is_valid_utf8(payload)) {
        return std::unexpected(TransferError::protocol("pairing offer utf8"));
    }
    const auto text = discovery::PairingOfferText::parse(as_text(payload));
    if (!text) {
        return std::unexpected(TransferError::protocol("pairing offer format"));
    }
    InboundPairingOffer offer;
    offer.from_id = text->from_id;
    offer.name = text->from_name;
    offer.sas = std::string(discovery::utf8_prefix(text->sas, discovery::kReceivedSasLength));
    offer.fingerprint = text->from_fingerprint;
    // The host comes from the connection but the port from the text: the source port of an
    // incoming connection is normally a temporary one, not one the sender listens on.
    offer.host = peer_ip_text(peer);
    offer.received_at = clock.now_steady();
    offer.port = text->from_port;
    return offer;
}

// Echoes the offer's from_id and sas, so the asking end can match the answer to its offer.
// connection and offer are references and must live until the write completes. Running out of time
// is reported as a protocol error, a failed write as a session error.
asio::awaitable<InboundResult> write_pairing_ack(frame::FramedChannel& connection,
                                                 const InboundPairingOffer& offer,
                                                 std::string local_id,
                                                 std::chrono::milliseconds limit,
                                                 bool answers_probe) {
    // parse_pairing_ack refuses an empty sender, so an unset local id goes out as "local".
    std::string text =
        discovery::PairingAckText{local_id.empty() ? std::string("local") : std::move(local_id),
                                  offer.from_id, offer.sas}
            .to_text();
    if (answers_probe) {
        // Readers of the four fields ignore a fifth.
        text += '|';
        text += kAnswersProbeMark;
    }
    // Taken only after the optional mark is appended, since appending may move the buffer. text
    // lives in this frame until the write is done.
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                text.size());
    auto write = frame::write_frame(connection, proto::FrameType::PairingAck, payload);
    auto timed = with_timeout(limit, std::move(write));
    auto written = co_await std::move(timed);
    if (!written) {
        co_return std::unexpected(TransferError::protocol("pairing ack write timed out"));
    }
    if (!*written) {
        co_return std::unexpected(TransferError::session(written->error()));
    }
    co_return InboundResult{};
}

namespace {

// After the acknowledgement on a relay pipe: the asking device proves who
// answered by probing this device's key on the same pipe. Whatever comes, the
// answer already given stands, so a missing probe only ends the pipe.
asio::awaitable<void> serve_pairing_proof(frame::FramedChannel& connection,
                                          const HubSharedPtr& shared, const PairingTiming& timing) {
    auto read = frame::read_frame(connection);
    auto timed = with_timeout(timing.proof_wait, std::move(read));
    auto next = co_await std::move(timed);
    // Running out of time and failing to read are treated alike: no probe came, and that is not an
    // error.
    if (!next || !*next) {
        log::info(kLogTarget, "pairing proof not asked on the relay pipe");
        co_return;
    }
    const proto::Frame& frame = **next;
    if (frame.frame_type() != proto::FrameType::TrustProbe) {
        log::warn(kLogTarget, "unexpected frame after a pairing ack on the relay pipe",
                  {{"ty", static_cast<std::uint8_t>(frame.frame_type())}});
        co_return;
    }
    auto answer = answer_trust_probe(connection, frame.payload(), shared, timing.write);
    if (auto answered = co_await std::move(answer); !answered) {
        log::warn(kLogTarget, "pairing proof on the relay pipe not answered",
                  {{"error", transfer_error_text(answered.error())}});
    }
}

}  // namespace

// Sees one received offer through on its connection. A trusted from_id is acknowledged straight
// away; any other waits up to kPairingWait for a decision. Refusal, expiry and an occupied slot
// all return success with no acknowledgement written, which leaves errors for offers that do not
// parse and writes that fail.
asio::awaitable<InboundResult> handle_pairing_offer(frame::FramedChannel& connection,
                                                    std::span<const std::uint8_t> payload,
                                                    asio::ip::tcp::endpoint peer,
                                                    HubSharedPtr shared, PairingTiming timing,
                                                    bool via_relay) {
    auto parsed = parse_pairing_offer(payload, peer, shared->clock());
    if (!parsed) {
        co_return std::unexpected(std::move(parsed.error()));
    }
    const InboundPairingOffer offer = std::move(*parsed);
    const std::string peer_text = peer_address_text(peer);
    log::info(kLogTarget, "pairing offer tcp rx",
              {{"from", offer.from_id}, {"name", offer.name}, {"peer", peer_text}});

    if (shared->is_trusted_id(offer.from_id)) {
        // Read once and used twice: the mark in the acknowledgement and the wait for a probe must
        // agree even if the setting changes meanwhile.
        const bool prove = via_relay && shared->answers_pairing_probe.load();
        auto ack =
            write_pairing_ack(connection, offer, shared->local_device_id(), timing.write, prove);
        InboundResult result = co_await std::move(ack);
        if (result && prove) {
            auto proof = serve_pairing_proof(connection, shared, timing);
            co_await std::move(proof);
        }
        co_return result;
    }

    auto channel = OneShotSender<bool>::make();
    OneShot<bool> decision = channel.second;
    // One offer at a time may wait for a decision. The parking call can still refuse after the
    // first test, if another handler parked in between. The guard is made only after this point,
    // so an offer turned away here does not empty the slots of the one waiting.
    if (shared->pairing_decision_parked() ||
        !shared->park_pairing_decision(std::move(channel.first))) {
        log::info(kLogTarget, "pairing offer tcp ignored (already parked)", {{"peer", peer_text}});
        co_return InboundResult{};
    }
    // Empties both slots however the wait ends, a torn-down handler included.
    ParkedPairingGuard parked(shared);
    // Published after the sender is parked, so whoever sees the offer can already answer it.
    shared->set_inbound_pairing_offer(offer);

    auto recv = decision.recv();
    auto wait = detail::until_deadline(shared->clock(), shared->clock().now_steady() + kPairingWait,
                                       timing.clock_poll, std::move(recv));
    // Three layers: the outer is empty when the deadline passed, the inner when the channel gave
    // no value, and the bool is the decision itself. Only a true that arrived in time leads to an
    // acknowledgement.
    const std::optional<std::optional<bool>> outcome = co_await std::move(wait);
    parked.release();

    if (!outcome || !*outcome || !**outcome) {
        co_return InboundResult{};
    }
    // Read after the wait, so the setting in force when the decision arrives is the one that
    // counts.
    const bool prove = via_relay && shared->answers_pairing_probe.load();
    auto ack = write_pairing_ack(connection, offer, shared->local_device_id(), timing.write, prove);
    auto written = co_await std::move(ack);
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    log::info(kLogTarget, "pairing ack tcp tx (parked dial)", {{"from", offer.from_id}});
    if (prove) {
        auto proof = serve_pairing_proof(connection, shared, timing);
        co_await std::move(proof);
    }
    co_return InboundResult{};
}

// Takes an acknowledgement that reached the listener. Bad encoding, bad format or an empty sender
// gives a protocol error, while one that is not for this device is dropped and still returns
// success.
InboundResult parse_pairing_ack(std::span<const std::uint8_t> payload,
                                const asio::ip::tcp::endpoint& peer, HubShared& shared) {
    if (!proto::is_valid_utf8(payload)) {
        return std::unexpected(TransferError::protocol("pairing ack utf8"));
    }
    auto ack = discovery::PairingAckText::parse(as_text(payload));
    if (!ack) {
        return std::unexpected(TransferError::protocol("pairing ack format"));
    }
    const std::string from = std::move(ack->from_id);
    if (from.empty()) {
        return std::unexpected(TransferError::protocol("pairing ack empty from"));
    }
    const std::string to = std::move(ack->to_id);
    const std::string peer_text = peer_address_text(peer);
    const std::string local = shared.local_device_id();
    // With local id A, an answer to B is dropped, and so is one from A to A; one from B to A
    // passes. An empty local id leaves nothing to compare, so the test is skipped.
    if (!local.empty() && (to != local || from == local)) {
        log::warn(kLogTarget, "pairing ack tcp dropped: wrong recipient",
                  {{"from_id", from}, {"to_id", to}, {"peer", peer_text}});
        return {};
    }
    // Where it came from is known (the connection's peer address); who sent
    // it is for the engine to prove.
    shared.post_pairing_text(discovery::PairingEvent{
        discovery::TextCarrier::Listener, discovery::TextKind::Ack, peer_ip_text(peer), false,
        std::string(as_text(payload)), shared.clock().now_steady()});
    log::info(kLogTarget, "pairing ack tcp rx", {{"from_id", from}, {"peer", peer_text}});
    return {};
}

// Returns success whatever the payload holds. There is no dialled peer here whose id could stand
// in for a missing sender, so a reject without one is logged but not posted.
InboundResult handle_pairing_reject(std::span<const std::uint8_t> payload,
                                    const asio::ip::tcp::endpoint& peer, HubShared& shared) {
    const std::string from =
        discovery::reject_sender_field(utf8_or_empty(payload)).value_or(std::string());
    log::info(kLogTarget, "pairing reject tcp rx",
              {{"from", from}, {"peer", peer_address_text(peer)}});
    if (!from.empty()) {
        shared.post_pairing_text(discovery::PairingEvent{
            discovery::TextCarrier::Listener, discovery::TextKind::Reject, peer_ip_text(peer),
            false, std::string(utf8_or_empty(payload)), shared.clock().now_steady()});
    }
    return {};
}

}  // namespace crvn::transfer_hub
