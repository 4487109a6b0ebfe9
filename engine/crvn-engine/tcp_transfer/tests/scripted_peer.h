/*
 * Gives a test the sender's moves as small coroutines over a framed channel, together with
 * builders for content and matching offers. A transfer runs as offer_and_accept, then send_data
 * and next_ack for each chunk, then send_complete. Failed writes come back as false, and failed
 * reads or unexpected frame types as an empty optional, so a script can simply stop. Content
 * checks are left to the receiver under test, so callers can pass forged payloads.
 */
#pragma once
// The frames of the per-file exchange, one step at a time, for a test that
// plays one end by hand and forges what a faulty or hostile peer would send.

#include <crvn/proto/bodies.h>
#include <crvn/session/frame.h>

#include <asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "transfer_support.h"

namespace crvn::tcp_transfer::testing {

// The plaintext is taken by value, so the coroutine frame owns the bytes until the write is done,
// even if the caller passed a temporary.
inline asio::awaitable<bool> send_control(frame::FramedChannel& channel, proto::FrameType type,
                                          std::vector<std::uint8_t> plaintext) {
    auto op = frame::write_control_frame(channel, type, plaintext);
    auto written = co_await std::move(op);
    co_return written.has_value();
}

inline asio::awaitable<bool> send_plain(frame::FramedChannel& channel, proto::FrameType type,
                                        std::vector<std::uint8_t> payload) {
    auto op = frame::write_frame(channel, type, payload);
    auto written = co_await std::move(op);
    co_return written.has_value();
}

// The next sealed control frame, or none when the channel failed or closed.
inline asio::awaitable<std::optional<proto::Frame>> next_control(frame::FramedChannel& channel) {
    auto op = frame::read_control_frame(channel);
    auto frame = co_await std::move(op);
    if (!frame) {
        co_return std::nullopt;
    }
    co_return std::move(*frame);
}

inline asio::awaitable<std::optional<proto::Frame>> next_plain(frame::FramedChannel& channel) {
    auto op = frame::read_frame(channel);
    auto frame = co_await std::move(op);
    if (!frame) {
        co_return std::nullopt;
    }
    co_return std::move(*frame);
}

// Sender side: the offer, then the receiver's FileAccept.
inline asio::awaitable<std::optional<proto::FileAcceptBody>> offer_and_accept(
    frame::FramedChannel& channel, const proto::FileOfferBody& offer) {
    // The encoded offer is dereferenced unchecked, so it must be encodable; a chunk count that
    // contradicts the size still is.
    auto send = send_control(channel, proto::FrameType::FileOffer, *offer.encode());
    if (!co_await std::move(send)) {
        co_return std::nullopt;
    }
    auto read = next_control(channel);
    auto frame = co_await std::move(read);
    if (!frame || frame->frame_type() != proto::FrameType::FileAccept) {
        co_return std::nullopt;
    }
    co_return proto::FileAcceptBody::decode(frame->payload());
}

// Expects bytes that are already sealed, which lets a test corrupt the ciphertext or seal a
// malformed body first.
inline asio::awaitable<bool> send_data(frame::FramedChannel& channel,
                                       std::vector<std::uint8_t> sealed) {
    auto op = frame::write_data_frame(channel, proto::FrameType::Data, sealed);
    auto written = co_await std::move(op);
    co_return written.has_value();
}

inline asio::awaitable<std::optional<proto::AckBody>> next_ack(frame::FramedChannel& channel) {
    auto read = next_control(channel);
    auto frame = co_await std::move(read);
    if (!frame || frame->frame_type() != proto::FrameType::Ack) {
        co_return std::nullopt;
    }
    co_return proto::AckBody::decode(frame->payload());
}

inline asio::awaitable<bool> send_complete(frame::FramedChannel& channel, const proto::FileId& id,
                                           const proto::Digest& digest) {
    // The digest is a separate argument and is not compared with the offer, so a test can make the
    // two differ.
    const auto body = proto::CompleteBody{id, digest}.encode();
    auto op = send_control(channel, proto::FrameType::Complete, {body.begin(), body.end()});
    co_return co_await std::move(op);
}

// The offer a sender would make for these bytes.
inline proto::FileOfferBody offer_for(const Bytes& content, const std::string& name = "file.bin") {
    // Every offer carries the same test file id, and the digest is that of the real content, so a
    // test that wants a mismatch changes the field afterwards.
    proto::FileOfferBody offer;
    offer.file_id = test_file_id();
    offer.size = content.size();
    offer.chunk_count = chunk_count_of(content.size());
    offer.name = name;
    offer.offer_tag = "tag";
    offer.sha256 = crypto::sha256(content);
    return offer;
}

inline Bytes chunk_of(const Bytes& content, std::uint32_t index) {
    // Widened before the multiplication, so a large index does not overflow 32 bits. The start
    // must not lie beyond the content, or the range below would run backwards.
    const std::size_t start = static_cast<std::size_t>(index) * kChunk;
    // Cuts the last chunk to what is left: for kChunk + 5 bytes, index 1 runs from kChunk to
    // kChunk + 5 and yields 5 bytes.
    const std::size_t end = std::min(content.size(), start + kChunk);
    return Bytes(content.begin() + static_cast<std::ptrdiff_t>(start),
                 content.begin() + static_cast<std::ptrdiff_t>(end));
}

inline Bytes pattern_bytes(std::size_t size, std::uint64_t seed) {
    Bytes out(size);
    fill_pattern(out.data(), out.size(), seed, 0);
    return out;
}

}  // namespace crvn::tcp_transfer::testing
