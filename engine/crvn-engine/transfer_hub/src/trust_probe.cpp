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

void append(crypto::Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

template <std::size_t N>
void append(crypto::Bytes& out, const std::array<std::uint8_t, N>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <std::size_t N>
std::array<std::uint8_t, N> take(std::span<const std::uint8_t> bytes, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
    return out;
}

}  // namespace

crypto::Bytes build_trust_probe_payload(std::string_view prober_id, const ProbeNonce& nonce) {
    crypto::Bytes out;
    out.reserve(kProbeLabel.size() + prober_id.size() + 1 + nonce.size());
    append(out, kProbeLabel);
    append(out, prober_id);
    out.push_back('|');
    append(out, nonce);
    return out;
}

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

ProbeNonce new_probe_nonce() {
    ProbeNonce nonce{};
    crypto::random_bytes(nonce);
    nonce[6] = static_cast<std::uint8_t>((nonce[6] & 0x0F) | 0x40);
    nonce[8] = static_cast<std::uint8_t>((nonce[8] & 0x3F) | 0x80);
    return nonce;
}

asio::awaitable<InboundResult> answer_trust_probe(frame::FramedChannel& channel,
                                                  std::span<const std::uint8_t> payload,
                                                  HubSharedPtr shared,
                                                  std::chrono::milliseconds write_limit) {
    if (payload.size() != kTrustProbeLen) {
        co_return std::unexpected(TransferError::protocol("invalid trust probe"));
    }
    const auto prober_key = take<32>(payload, 0);
    const auto nonce = take<16>(payload, 32);
    const auto signature = payload.subspan(48, 64);
    const std::string prober_id = crypto::device_id_from_key(prober_key);
    const auto message = build_trust_probe_payload(prober_id, nonce);
    if (!crypto::verify_signature(prober_key, message, signature)) {
        co_return std::unexpected(TransferError::protocol("invalid trust probe signature"));
    }
    const auto identity = shared->local_identity();
    if (!identity) {
        co_return std::unexpected(TransferError::protocol("identity unavailable"));
    }
    const bool trusted = shared->is_trusted_id(prober_id);
    shared->record_authenticated_probe(prober_id, nonce);

    const std::string responder_id = crypto::device_id_from_key(identity->public_key());
    const auto status = build_trust_status_payload(responder_id, prober_id, nonce, trusted);
    const auto status_signature = identity->sign(status);
    crypto::Bytes reply;
    reply.reserve(kTrustStatusLen);
    append(reply, identity->public_key());
    append(reply, nonce);
    reply.push_back(trusted ? 0x01 : 0x00);
    append(reply, status_signature);

    auto write = frame::write_frame(channel, proto::FrameType::TrustStatus, reply);
    auto timed = with_timeout(write_limit, std::move(write));
    auto written = co_await std::move(timed);
    if (!written || !*written) {
        co_return std::unexpected(TransferError::protocol("trust status send failed"));
    }
    co_return InboundResult{};
}

namespace {

asio::awaitable<ProbeOutcome> probe_once(std::string host, std::string peer_id, std::uint16_t port,
                                         HubSharedPtr shared, ProbeTiming timing) {
    ProbeOutcome unknown;
    if (!shared->is_trusted_id(peer_id)) {
        co_return unknown;
    }
    if (discovery::trim_white_space(host).empty() || port == 0) {
        co_return unknown;
    }
    const auto identity = shared->local_identity();
    if (!identity) {
        co_return unknown;
    }
    const std::string local_id = crypto::device_id_from_key(identity->public_key());
    const ProbeNonce nonce = new_probe_nonce();
    const auto message = build_trust_probe_payload(local_id, nonce);
    const auto signature = identity->sign(message);
    crypto::Bytes probe;
    probe.reserve(kTrustProbeLen);
    append(probe, identity->public_key());
    append(probe, nonce);
    append(probe, signature);

    auto dial = dial_tcp(host, port, timing.connect);
    auto socket = co_await std::move(dial);
    if (!socket) {
        co_return unknown;
    }
    frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(*socket)),
                                 frame::kFixedSessionId);

    auto write = frame::write_frame(channel, proto::FrameType::TrustProbe, probe);
    auto timed_write = with_timeout(timing.send, std::move(write));
    auto written = co_await std::move(timed_write);
    if (!written || !*written) {
        co_return unknown;
    }
    auto read = frame::read_frame(channel);
    auto timed_read = with_timeout(timing.receive, std::move(read));
    auto answer = co_await std::move(timed_read);
    channel.close();
    if (!answer || !*answer) {
        co_return unknown;
    }
    const proto::Frame& frame = **answer;
    const auto& status = frame.payload();
    if (frame.frame_type() != proto::FrameType::TrustStatus || status.size() != kTrustStatusLen) {
        co_return unknown;
    }
    const std::span<const std::uint8_t> bytes(status);
    const auto responder_key = take<32>(bytes, 0);
    const std::string responder_id = crypto::device_id_from_key(responder_key);
    if (responder_id != peer_id) {
        co_return unknown;
    }
    if (!std::equal(nonce.begin(), nonce.end(), bytes.begin() + 32)) {
        co_return unknown;
    }
    const std::uint8_t flag = bytes[48];
    if (flag > 1) {
        co_return unknown;
    }
    const auto signed_status = build_trust_status_payload(responder_id, local_id, nonce, flag == 1);
    if (!crypto::verify_signature(responder_key, signed_status, bytes.subspan(49, 64))) {
        co_return unknown;
    }
    co_return ProbeOutcome{flag == 1 ? TrustVerdict::Trusted : TrustVerdict::Untrusted, nonce};
}

}  // namespace

asio::awaitable<ProbeOutcome> probe_peer_trust(std::string host, std::string peer_id,
                                               std::uint16_t port, HubSharedPtr shared,
                                               ProbeTiming timing) {
    auto probe = probe_once(std::move(host), std::move(peer_id), port, std::move(shared), timing);
    auto stranded = detail::on_own_strand(std::move(probe));
    const ProbeOutcome outcome = co_await std::move(stranded);
    co_return outcome;
}

asio::awaitable<ProbeOutcome> background_probe_peer_trust(std::string host, std::string peer_id,
                                                          std::uint16_t port, HubSharedPtr shared,
                                                          ProbeTiming timing) {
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
    mark.settle(outcome.verdict);
}

asio::awaitable<void> trust_probe_task(std::string peer_id, std::string host, std::uint16_t port,
                                       HubSharedPtr shared) {
    auto task = trust_probe_task(std::move(peer_id), std::move(host), port, std::move(shared),
                                 ProbeTiming{});
    co_await std::move(task);
}

}  // namespace crvn::transfer_hub
