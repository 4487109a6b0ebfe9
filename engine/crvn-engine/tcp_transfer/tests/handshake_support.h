#pragma once
// Test support for handshake tests: two fixed identities and runners that play
// both ends of a handshake over a loopback TCP connection.

#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/tcp_transfer/handshake.h>

#include <memory>

#include "support/loopback.h"

namespace crvn::tcp_transfer::testing {

inline std::shared_ptr<const crypto::IdentityKey> identity_from(std::uint8_t fill) {
    crypto::Key32 seed{};
    seed.fill(fill);
    return std::make_shared<const crypto::IdentityKey>(crypto::identity_key_from_seed(seed));
}

inline std::string device_id(const crypto::IdentityKey& key) {
    return crypto::device_id_from_key(key.public_key());
}

// The outcome of one end, plus whether a control frame went each way afterwards.
struct EndResult {
    TransferResult<HandshakeOutcome> outcome;
    bool control_frames_flowed = false;
};

// Runs the initiator side; after success sends "ping" and expects "pong" as
// sealed control frames. The channel is closed when the handshake fails, as a
// session dropping it would.
inline asio::awaitable<EndResult> run_initiator(frame::FramedChannel& channel,
                                                HandshakeContext context) {
    EndResult result;
    auto op = handshake_as_initiator(channel, std::move(context));
    auto outcome = co_await std::move(op);
    result.outcome = std::move(outcome);
    if (!result.outcome) {
        channel.close();
        co_return result;
    }
    const std::vector<std::uint8_t> ping = {'p', 'i', 'n', 'g'};
    auto send = frame::write_control_frame(channel, proto::FrameType::Ack, ping);
    auto sent = co_await std::move(send);
    auto receive = frame::read_control_frame(channel);
    auto reply = co_await std::move(receive);
    result.control_frames_flowed =
        sent && reply && reply->payload() == std::vector<std::uint8_t>{'p', 'o', 'n', 'g'};
    co_return result;
}

// Runs the responder side: reads the first frame as an accepting caller would,
// hands it to the handshake, then answers "ping" with "pong".
inline asio::awaitable<EndResult> run_responder(frame::FramedChannel& channel,
                                                HandshakeContext context) {
    EndResult result;
    auto first_read = frame::read_frame(channel);
    auto first = co_await std::move(first_read);
    if (!first) {
        result.outcome = std::unexpected(TransferError::session(first.error()));
        channel.close();
        co_return result;
    }
    auto op = handshake_as_responder(channel, std::move(*first), std::move(context));
    auto outcome = co_await std::move(op);
    result.outcome = std::move(outcome);
    if (!result.outcome) {
        channel.close();
        co_return result;
    }
    auto receive = frame::read_control_frame(channel);
    auto ping = co_await std::move(receive);
    const std::vector<std::uint8_t> pong = {'p', 'o', 'n', 'g'};
    auto send = frame::write_control_frame(channel, proto::FrameType::Ack, pong);
    auto sent = co_await std::move(send);
    result.control_frames_flowed =
        ping && ping->payload() == std::vector<std::uint8_t>{'p', 'i', 'n', 'g'} && sent;
    co_return result;
}

}  // namespace crvn::tcp_transfer::testing
