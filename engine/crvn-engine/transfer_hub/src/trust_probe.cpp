/*
 * Runs both ends of a signed question between two devices: does the other one trust this one? Each
 * end signs and checks bytes from the same payload builders, so a signature covers the ids, the
 * nonce and, in the reply, the answer itself. The asking side dials, exchanges one frame each way
 * and reports a verdict, and a step that fails gives the unknown outcome instead of an error. The
 * answering side checks the signature before it records or reveals anything. The task coroutines
 * on top add retries and pass the verdict on to the shared hub state.
 */
#include <crvn/common/with_timeout.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/crypto/random.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/tcp_dial.h>
#include <crvn/transfer_hub/trust_probe.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "clock_wait.h"

namespace crvn::transfer_hub {
namespace {

using tcp_transfer::TransferError;

// A device list shows an answer while its renewal runs for at most as long
// as a probe may take.
static_assert(ProbeTiming{}.connect + ProbeTiming{}.send + ProbeTiming{}.receive ==
              kProbeTimeLimit);

void append(crypto::Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

template <std::size_t N>
void append(crypto::Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Copies N bytes from offset and relies on the caller for the range; both parse methods compare
// the payload with its exact length before they call it.
template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

}  // namespace

// The bytes a prober signs: label, id, a bar, nonce. The answering side rebuilds them from the key
// in the frame, so a change of order or separator on one side alone makes valid probes fail.
crypto::Bytes build_trust_probe_payload(std::string_view prober_id, const ProbeNonce& nonce) {
    crypto::Bytes out;
    out.reserve(kProbeLabel.size() + prober_id.size() + 1 + nonce.size());
    append(out, kProbeLabel);
    append(out, prober_id);
    out.push_back('|');
    append(out, nonce);
    return out;
}

// The last byte puts the answer under the signature, so a status whose flag was changed on the way
// no longer verifies. The 4 in the reserve is three separators plus that byte.
crypto::Bytes build_trust_status_payload(std::string_view responder_id, std::string_view prober_id,
                                         const ProbeNonce& nonce, bool trusted) {
    crypto::Bytes out;
    out.reserve(kStatusLabel.size() + responder_id.size() + prober_id.size() + nonce.size() + 4);
    append(out, kStatusLabel);
    append(out, responder_id);
    out.push_back('|');
    append(out, prober_id);
    out.push_back('|');
    append(out, nonce);
    out.push_back('|');
    out.push_back(trusted ? 0x01 : 0x00);
    return out;
}

// The layout is fixed: key at 0, nonce at 32, signature at 48, which makes 32 + 16 + 64 = 112
// bytes. There are no length fields, so parse depends on this exact order.
crypto::Bytes TrustProbeBody::encode() const {
    crypto::Bytes out;
    out.reserve(kTrustProbeLen);
    append(out, prober_key);
    append(out, nonce);
    append(out, signature);
    return out;
}

// Checks the shape only. The signature is still unproved when this returns, and the caller has to
// verify it before using the key as an identity.
std::optional<TrustProbeBody> TrustProbeBody::parse(std::span<const std::uint8_t> payload) {
    if (payload.size() != kTrustProbeLen) {
        return std::nullopt;
    }
    TrustProbeBody body;
    body.prober_key = take<32>(payload, 0);
    body.nonce = take<16>(payload, 32);
    body.signature = take<64>(payload, 48);
    return body;
}

crypto::Bytes TrustStatusBody::encode() const {
    crypto::Bytes out;
    out.reserve(kTrustStatusLen);
    append(out, responder_key);
    append(out, nonce);
    out.push_back(trusted ? 0x01 : 0x00);
    append(out, signature);
    return out;
}

std::optional<TrustStatusBody> TrustStatusBody::parse(std::span<const std::uint8_t> payload) {
    // The size test must come first, since it makes index 48 valid. That byte is the flag after
    // the 32-byte key and the 16-byte nonce, and values other than 0 and 1 are refused because the
    // signed payload can only be rebuilt with one of those two.
    if (payload.size() != kTrustStatusLen || payload[48] > 1) {
        return std::nullopt;
    }
    TrustStatusBody body;
    body.responder_key = take<32>(payload, 0);
    body.nonce = take<16>(payload, 32);
    body.trusted = payload[48] == 1;
    body.signature = take<64>(payload, 49);
    return body;
}

ProbeNonce new_probe_nonce() {
    ProbeNonce nonce{};
    crypto::random_bytes(nonce);
    // These two lines set the version 4 and variant bits of a UUID, which leaves 122 random bits.
    // For example 0xAB at index 6 becomes 0x4B, and 0xFF at index 8 becomes 0xBF.
    nonce[6] = static_cast<std::uint8_t>((nonce[6] & 0x0F) | 0x40);
    nonce[8] = static_cast<std::uint8_t>((nonce[8] & 0x3F) | 0x80);
    return nonce;
}

// Answers one probe that has already been read from the channel. A prober this device does not
// trust still gets a signed reply, with the flag at 0; an error is returned only for a bad probe,
// a missing identity or a failed write.
asio::awaitable<InboundResult> answer_trust_probe(frame::FramedChannel& channel,
                                                  std::span<const std::uint8_t> payload,
                                                  HubSharedPtr shared,
                                                  std::chrono::milliseconds write_limit) {
    const auto probe = TrustProbeBody::parse(payload);
    if (!probe) {
        co_return std::unexpected(TransferError::protocol("invalid trust probe"));
    }
    const auto& nonce = probe->nonce;
    // The id is computed from the key in the frame and not taken from a claim, so a valid
    // signature proves the id along with the key.
    const std::string prober_id = crypto::device_id_from_key(probe->prober_key);
    const auto message = build_trust_probe_payload(prober_id, nonce);
    if (!crypto::verify_signature(probe->prober_key, message, probe->signature)) {
        co_return std::unexpected(TransferError::protocol("invalid trust probe signature"));
    }
    const auto identity = shared->local_identity();
    if (!identity) {
        co_return std::unexpected(TransferError::protocol("identity unavailable"));
    }
    // Recorded after the signature check, whatever the trust answer is, and before the reply goes
    // out. The nonce therefore stays recorded even if the write below fails.
    const bool trusted = shared->is_trusted_id(prober_id);
    shared->record_authenticated_probe(prober_id, nonce);

    const std::string responder_id = crypto::device_id_from_key(identity->public_key());
    const auto status = build_trust_status_payload(responder_id, prober_id, nonce, trusted);
    const auto reply =
        TrustStatusBody{identity->public_key(), nonce, trusted, identity->sign(status)}.encode();

    auto write = frame::write_frame(channel, proto::FrameType::TrustStatus, reply);
    auto timed = with_timeout(write_limit, std::move(write));
    auto written = co_await std::move(timed);
    // The outer test catches the time limit, the inner one a failed write; both end in the same
    // protocol error.
    if (!written || !*written) {
        co_return std::unexpected(TransferError::protocol("trust status send failed"));
    }
    co_return InboundResult{};
}

namespace {

// One probe frame out and one status back on a channel open to the peer.
asio::awaitable<ProbeOutcome> probe_on(frame::FramedChannel& channel, const std::string& peer_id,
                                       const HubShared& shared, const ProbeTiming& timing) {
    ProbeOutcome unknown;
    const auto identity = shared.local_identity();
    if (!identity) {
        co_return unknown;
    }
    const std::string local_id = crypto::device_id_from_key(identity->public_key());
    const ProbeNonce nonce = new_probe_nonce();
    const auto message = build_trust_probe_payload(local_id, nonce);
    const auto probe =
        TrustProbeBody{identity->public_key(), nonce, identity->sign(message)}.encode();

    auto write = frame::write_frame(channel, proto::FrameType::TrustProbe, probe);
    auto timed_write = with_timeout(timing.send, std::move(write));
    auto written = co_await std::move(timed_write);
    if (!written || !*written) {
        co_return unknown;
    }
    // Reading has its own limit, so a slow send does not use up the time the peer has to answer.
    auto read = frame::read_frame(channel);
    auto timed_read = with_timeout(timing.receive, std::move(read));
    auto answer = co_await std::move(timed_read);
    if (!answer || !*answer) {
        co_return unknown;
    }
    const proto::Frame& frame = **answer;
    if (frame.frame_type() != proto::FrameType::TrustStatus) {
        co_return unknown;
    }
    const auto status = TrustStatusBody::parse(frame.payload());
    if (!status) {
        co_return unknown;
    }
    const std::string responder_id = crypto::device_id_from_key(status->responder_key);
    // The reply must come from the device that was asked for and must repeat this probe's nonce. A
    // status signed for an earlier probe carries another nonce and is not taken as an answer.
    if (responder_id != peer_id || status->nonce != nonce) {
        co_return unknown;
    }
    // Rebuilt from the local id and nonce plus the received flag, so the signature has to cover
    // this prober, this probe and this very answer.
    const auto signed_status =
        build_trust_status_payload(responder_id, local_id, nonce, status->trusted);
    if (!crypto::verify_signature(status->responder_key, signed_status, status->signature)) {
        co_return unknown;
    }
    co_return ProbeOutcome{status->trusted ? TrustVerdict::Trusted : TrustVerdict::Untrusted,
                           nonce};
}

// One dial and one exchange. With trusted_only set, a peer outside the local trusted set is not
// contacted at all; without it the peer need not be trusted here. The checks that need no network
// come before the dial.
asio::awaitable<ProbeOutcome> probe_once(std::string host, std::string peer_id, std::uint16_t port,
                                         HubSharedPtr shared, ProbeTiming timing,
                                         bool trusted_only = true) {
    ProbeOutcome unknown;
    if (trusted_only && !shared->is_trusted_id(peer_id)) {
        co_return unknown;
    }
    if (discovery::trim_white_space(host).empty() || port == 0 || !shared->local_identity()) {
        co_return unknown;
    }
    // The host is copied and not moved, because record_probe_answer needs it after the exchange.
    auto dial = dial_tcp(host, port, timing.connect);
    auto socket = co_await std::move(dial);
    if (!socket) {
        co_return unknown;
    }
    frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(*socket)),
                                 frame::kFixedSessionId);
    auto probe = probe_on(channel, peer_id, *shared, timing);
    const ProbeOutcome outcome = co_await std::move(probe);
    channel.close();
    // Untrusted passes as well as Trusted: either one is a signed answer from peer_id, and that is
    // what ties the host to the device.
    if (outcome.verdict != TrustVerdict::Unknown) {
        // The device itself answered from there.
        shared->record_probe_answer(host, peer_id);
    }
    co_return outcome;
}

}  // namespace

// Asks only peers in the local trusted set; for other ids it gives the unknown outcome without
// dialing.
asio::awaitable<ProbeOutcome> probe_peer_trust(std::string host, std::string peer_id,
                                               std::uint16_t port, HubSharedPtr shared,
                                               ProbeTiming timing) {
    auto probe = probe_once(std::move(host), std::move(peer_id), port, std::move(shared), timing);
    auto stranded = detail::on_own_strand(std::move(probe));
    const ProbeOutcome outcome = co_await std::move(stranded);
    co_return outcome;
}

// The final false lifts the local trust test, so a peer not trusted here yet can still prove that
// it holds its key.
asio::awaitable<ProbeOutcome> probe_peer_identity(std::string host, std::string peer_id,
                                                  std::uint16_t port, HubSharedPtr shared,
                                                  ProbeTiming timing) {
    auto probe =
        probe_once(std::move(host), std::move(peer_id), port, std::move(shared), timing, false);
    auto stranded = detail::on_own_strand(std::move(probe));
    const ProbeOutcome outcome = co_await std::move(stranded);
    co_return outcome;
}

// Posts one proof when the tries are over, even if the verdict is still Unknown, so whoever waits
// for this ticket hears of a failure too. The ticket is handed back unchanged.
asio::awaitable<void> identity_probe_task(HubSharedPtr shared, std::string host,
                                          std::string peer_id, std::uint16_t port,
                                          std::uint64_t ticket, bool once) {
    // A peer that just stored its trust row, or one busy for a moment, gets
    // a few tries (a recheck one); a verdict either way ends them.
    const int attempts = once ? 1 : 3;
    ProbeTiming timing;
    // A recheck shortens only the connect step; the send and receive limits keep their defaults.
    if (once) {
        timing.connect = kRecheckConnect;
    }
    TrustVerdict verdict = TrustVerdict::Unknown;
    // The pause sits before the second and third try, so the first starts at once, three tries
    // wait 1000 ms in total, and nothing is waited for after the last.
    for (int attempt = 0; attempt < attempts && verdict == TrustVerdict::Unknown; ++attempt) {
        if (attempt > 0) {
            auto pause = detail::pause_for(std::chrono::milliseconds(500));
            co_await std::move(pause);
        }
        auto probe = probe_peer_identity(host, peer_id, port, shared, timing);
        verdict = (co_await std::move(probe)).verdict;
    }
    shared->post_identity_proof(IdentityProof{peer_id, host, port, verdict, ticket});
}

// Works on a channel the caller already has open: it neither dials nor closes, and it does not
// record the host. The channel is held by reference and must outlive this coroutine.
asio::awaitable<ProbeOutcome> probe_identity_on(frame::FramedChannel& channel, std::string peer_id,
                                                HubSharedPtr shared, ProbeTiming timing) {
    auto probe = probe_on(channel, peer_id, *shared, timing);
    co_return co_await std::move(probe);
}

asio::awaitable<ProbeOutcome> background_probe_peer_trust(std::string host, std::string peer_id,
                                                          std::uint16_t port, HubSharedPtr shared,
                                                          ProbeTiming timing) {
    // While a handshake holds the peer, the probe is skipped and a default outcome returned. This
    // must be tested before peer_id is moved away below.
    if (shared->handshake_probe_held(peer_id)) {
        co_return ProbeOutcome{};
    }
    auto probe =
        probe_peer_trust(std::move(host), std::move(peer_id), port, std::move(shared), timing);
    co_return co_await std::move(probe);
}

asio::awaitable<void> trust_probe_task(std::string peer_id, std::string host, std::uint16_t port,
                                       HubSharedPtr shared, ProbeTiming timing) {
    // Owns the in-flight mark the handle set; a torn-down task still clears it.
    ProbeInFlightGuard mark(shared, peer_id);
    auto probe = background_probe_peer_trust(std::move(host), peer_id, port, shared, timing);
    const ProbeOutcome outcome = co_await std::move(probe);
    // Settles with Unknown too, so a skipped or failed probe reaches the guard just like an
    // answered one.
    mark.settle(outcome.verdict);
}

asio::awaitable<void> trust_probe_task(std::string peer_id, std::string host, std::uint16_t port,
                                       HubSharedPtr shared) {
    auto task = trust_probe_task(std::move(peer_id), std::move(host), port, std::move(shared),
                                 ProbeTiming{});
    co_await std::move(task);
}

}  // namespace crvn::transfer_hub
