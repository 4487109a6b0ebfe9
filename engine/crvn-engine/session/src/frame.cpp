/*
 * Turns typed payloads into frames of a fixed-size header and a body on the channel's byte stream,
 * and back again, either as plain bytes or sealed with the channel's keys. The readers share one
 * path: collect the header, let the channel judge it, fetch the body, and for sealed frames check
 * the counter and open the text. The writers number and lay out a frame when called and send it
 * only when the returned operation is awaited, so operations must be awaited one at a time in the
 * order they were made. Sealed control frames need secure() first, which installs both keys and
 * starts both counters at 0.
 */
#include <crvn/session/frame.h>

#include <array>
#include <asio/error.hpp>
#include <cstring>
#include <limits>

namespace crvn::frame {

namespace {

// The last counter that fits the four bytes it has in the nonce. Once 4294967295 has been used the
// counter methods refuse, since wrapping to 0 would repeat a nonce under the same key.
constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint32_t>::max();

proto::FrameHeader outgoing_header(const FramedChannel& channel, proto::FrameType type,
                                   std::uint32_t sequence, std::size_t payload_len) {
    proto::FrameHeader header;
    header.version = kFrameVersion;
    header.frame_type = type;
    header.flags = 0;
    header.session_id = channel.session_id();
    header.sequence = sequence;
    header.reserved = 0;
    // The narrowing matters only for a length above kMaxPayload, and such a header is never sent:
    // the prepare functions return before building it, and write_data_frame drops it.
    header.payload_len = static_cast<std::uint32_t>(payload_len);
    return header;
}

// Most significant byte first: 00 00 01 02 gives 258. Each byte is widened before its shift,
// because a plain p[0] << 24 would be done in signed int and could reach the sign bit.
std::uint32_t read_be32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

SessionError payload_too_large() {
    return SessionError::codec(proto::FrameError::payload_too_large());
}

}  // namespace

FramedChannel::FramedChannel(std::unique_ptr<session::Stream> stream, std::uint64_t session_id)
    : stream_(std::move(stream)), session_id_(session_id) {}

FramedChannel::~FramedChannel() = default;
FramedChannel::FramedChannel(FramedChannel&&) noexcept = default;
FramedChannel& FramedChannel::operator=(FramedChannel&&) noexcept = default;

// Both keys are built in locals before any member changes, so a failure of either leaves the
// channel with its old keys, counters and session id rule.
std::expected<void, crypto::CryptoError> FramedChannel::secure(const crypto::ControlKeys& keys,
                                                               crypto::Role own_role) {
    auto send = crypto::AeadKey::create(keys.sending(own_role).view());
    if (!send) {
        return std::unexpected(send.error());
    }
    auto receive = crypto::AeadKey::create(keys.receiving(own_role).view());
    if (!receive) {
        return std::unexpected(receive.error());
    }
    send_key_.emplace(std::move(*send));
    receive_key_.emplace(std::move(*receive));
    // A nonce has to be unique only under its own key, so new keys may count from 0 again. Calling
    // this twice with the same keys would repeat nonces.
    control_send_counter_ = 0;
    control_receive_counter_ = 0;
    // Until this is set accept_header takes a frame with any session id; afterwards only the
    // channel's own.
    session_id_locked_ = true;
    return {};
}

std::expected<void, SessionError> FramedChannel::accept_header(const proto::FrameHeader& header) {
    // Tested before the body buffer is sized, so a header cannot make read_frame_into allocate
    // more than kMaxPayload bytes.
    if (header.payload_len > proto::Frame::kMaxPayload) {
        return std::unexpected(payload_too_large());
    }
    if (session_id_locked_ && header.session_id != session_id_) {
        return std::unexpected(SessionError::session_id_mismatch());
    }
    // Sequences must rise but may skip: after 5 a frame numbered 9 is accepted, and then 6 to 9
    // are refused. The first frame may carry any number. A refused header leaves the last sequence
    // as it was.
    if (last_received_seq_ && header.sequence <= *last_received_seq_) {
        return std::unexpected(SessionError::seq_rolled_back());
    }
    // Spent before the payload is read: a frame whose payload then fails to
    // arrive has still used its sequence.
    last_received_seq_ = header.sequence;
    return {};
}

std::optional<std::uint32_t> FramedChannel::take_control_send_counter() {
    if (control_send_counter_ > kLastCounter) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(control_send_counter_++);
}

// Stricter than the frame sequence: only the exact next counter passes. When 3 is expected, 3 is
// taken and 4 comes next, while 2 or 4 is refused and 3 stays expected.
bool FramedChannel::take_control_receive_counter(std::uint32_t counter) {
    if (control_receive_counter_ > kLastCounter || counter != control_receive_counter_) {
        return false;
    }
    ++control_receive_counter_;
    return true;
}

asio::awaitable<SessionResult<proto::FrameHeader>> read_frame_into(
    FramedChannel& channel, std::vector<std::uint8_t>& payload) {
    std::array<std::uint8_t, proto::FrameHeader::kSize> raw{};
    std::size_t filled = 0;
    // Read piece by piece rather than with read_exact, because the number of bytes that came
    // before an early end is needed below.
    while (filled < raw.size()) {
        auto read = channel.stream().read_some(std::span<std::uint8_t>(raw).subspan(filled));
        auto got = co_await std::move(read);
        // A read of zero bytes is treated as the end of the stream; otherwise this loop could turn
        // for ever without filling the header.
        if (!got || *got == 0) {
            session::IoError error =
                got ? session::IoError::from_code(asio::error::eof) : std::move(got.error());
            // If 5 header bytes came before the end, the channel is given those 5; an end between
            // two frames gives it an empty span. Other I/O errors are not noted.
            if (error.kind == session::IoError::Kind::Eof) {
                channel.note_unfinished_header(std::span<const std::uint8_t>(raw).first(filled));
            }
            co_return std::unexpected(SessionError::io(std::move(error)));
        }
        filled += *got;
    }
    auto header = proto::FrameHeader::decode(raw);
    if (!header) {
        co_return std::unexpected(SessionError::codec(header.error()));
    }
    // A refused header leaves its body unread in the stream, so the next read would take body
    // bytes for a header. Reading cannot go on after this error.
    if (auto accepted = channel.accept_header(*header); !accepted) {
        co_return std::unexpected(std::move(accepted.error()));
    }
    payload.resize(header->payload_len);
    auto read_payload = session::read_exact(channel.stream(), payload);
    auto body = co_await std::move(read_payload);
    if (!body) {
        co_return std::unexpected(SessionError::io(std::move(body.error())));
    }
    co_return *header;
}

asio::awaitable<SessionResult<proto::Frame>> read_frame(FramedChannel& channel) {
    // A fresh vector rather than the channel's read buffer, since the returned frame takes the
    // bytes over.
    std::vector<std::uint8_t> payload;
    auto op = read_frame_into(channel, payload);
    auto header = co_await std::move(op);
    if (!header) {
        co_return std::unexpected(std::move(header.error()));
    }
    auto frame =
        proto::Frame::create(header->version, header->frame_type, header->flags, header->session_id,
                             header->sequence, header->reserved, std::move(payload));
    if (!frame) {
        co_return std::unexpected(SessionError::codec(frame.error()));
    }
    co_return std::move(*frame);
}

asio::awaitable<SessionResult<proto::Frame>> read_control_frame(FramedChannel& channel) {
    if (!channel.control_cipher_enabled()) {
        co_return std::unexpected(SessionError::control_cipher_disabled());
    }
    // The sealed bytes stay in the channel's buffer, which the next control frame overwrites, so
    // two of these reads must not overlap.
    auto& sealed = channel.read_buffer();
    auto op = read_frame_into(channel, sealed);
    auto header = co_await std::move(op);
    if (!header) {
        co_return std::unexpected(std::move(header.error()));
    }
    // Guards the counter read below, which takes its bytes from the front of the body without a
    // check of its own.
    if (sealed.size() < kControlNonceLen) {
        co_return std::unexpected(SessionError::control_aead());
    }
    // The counter is the nonce's first four bytes; it advances before opening,
    // so a forged frame still uses up its slot.
    if (!channel.take_control_receive_counter(read_be32(sealed.data()))) {
        co_return std::unexpected(SessionError::control_replay());
    }
    std::vector<std::uint8_t> plaintext;
    if (!channel.receive_key()->open_into(sealed, plaintext)) {
        co_return std::unexpected(SessionError::control_aead());
    }
    // The header's payload_len is not passed on: it counted the sealed bytes, and the opened text
    // is shorter.
    auto frame =
        proto::Frame::create(header->version, header->frame_type, header->flags, header->session_id,
                             header->sequence, header->reserved, std::move(plaintext));
    if (!frame) {
        co_return std::unexpected(SessionError::codec(frame.error()));
    }
    co_return std::move(*frame);
}

asio::awaitable<SessionResult<proto::Frame>> read_sealed_frame(FramedChannel& channel) {
    auto op = read_control_frame(channel);
    auto frame = co_await std::move(op);
    co_return frame;
}

namespace {

// Writes the frame bytes prepared in buf, then hands the buffer back to the
// channel so its capacity serves the next frame.
asio::awaitable<SessionResult<void>> write_prepared(FramedChannel& channel,
                                                    SessionResult<void> prepared,
                                                    std::vector<std::uint8_t> buf) {
    // A frame that could not be built is reported here, on awaiting, with nothing written to the
    // stream.
    if (!prepared) {
        co_return prepared;
    }
    auto op = session::write_all(channel.stream(), buf);
    auto written = co_await std::move(op);
    // Done only after the write has ended, because the write reads from buf; a failed write
    // returns the buffer as well.
    buf.clear();
    channel.write_buffer() = std::move(buf);
    if (!written) {
        co_return std::unexpected(SessionError::io(std::move(written.error())));
    }
    co_return SessionResult<void>{};
}

SessionResult<void> prepare_plain(FramedChannel& channel, proto::FrameType type,
                                  std::span<const std::uint8_t> payload,
                                  std::vector<std::uint8_t>& buf) {
    // Taken before the size check, so an oversized payload leaves a gap in the sequences, which
    // accept_header on the other side allows.
    const std::uint32_t sequence = channel.take_send_sequence();
    if (payload.size() > proto::Frame::kMaxPayload) {
        return std::unexpected(payload_too_large());
    }
    buf.resize(proto::FrameHeader::kSize + payload.size());
    const auto header = outgoing_header(channel, type, sequence, payload.size()).encode();
    std::memcpy(buf.data(), header.data(), header.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!payload.empty()) {
        std::memcpy(buf.data() + header.size(), payload.data(), payload.size());
    }
    return {};
}

SessionResult<void> prepare_sealed(FramedChannel& channel, proto::FrameType type,
                                   std::span<const std::uint8_t> plaintext,
                                   std::vector<std::uint8_t>& buf) {
    if (!channel.control_cipher_enabled()) {
        return std::unexpected(SessionError::control_cipher_disabled());
    }
    // Spent even if a later step fails, so no nonce is used twice. The receiver wants the exact
    // next counter, so it will refuse the control frames that follow a lost one.
    const auto counter = channel.take_control_send_counter();
    if (!counter) {
        return std::unexpected(SessionError::control_aead());
    }
    const auto nonce = proto::control_nonce(*counter);

    // Header, nonce, ciphertext and tag are laid out in one buffer and sealed in place.
    constexpr std::size_t kHeader = proto::FrameHeader::kSize;
    const std::size_t sealed_len = plaintext.size() + crypto::kSealOverhead;
    buf.resize(kHeader + sealed_len);
    if (!plaintext.empty()) {
        std::memcpy(buf.data() + kHeader + crypto::kNonceLen, plaintext.data(), plaintext.size());
    }
    auto sealed = std::span<std::uint8_t>(buf).subspan(kHeader);
    if (!channel.send_key()->seal_prepared(nonce, sealed, plaintext.size())) {
        return std::unexpected(SessionError::control_aead());
    }
    // Taken after sealing, so a failed seal uses up a counter but no sequence.
    const std::uint32_t sequence = channel.take_send_sequence();
    // The limit applies to the sealed length: the longest plaintext is kMaxPayload less
    // kSealOverhead.
    if (sealed_len > proto::Frame::kMaxPayload) {
        return std::unexpected(payload_too_large());
    }
    const auto header = outgoing_header(channel, type, sequence, sealed_len).encode();
    std::memcpy(buf.data(), header.data(), header.size());
    return {};
}

// The header is held by value and lives as long as the operation, but the sealed bytes are only
// viewed: they must stay alive and unchanged until the operation ends.
asio::awaitable<SessionResult<void>> write_header_and_payload(
    FramedChannel& channel, SessionResult<void> prepared,
    std::array<std::uint8_t, proto::FrameHeader::kSize> header,
    std::span<const std::uint8_t> sealed) {
    if (!prepared) {
        co_return prepared;
    }
    auto op = session::write_all_vectored(channel.stream(), header, sealed);
    auto written = co_await std::move(op);
    if (!written) {
        co_return std::unexpected(SessionError::io(std::move(written.error())));
    }
    co_return SessionResult<void>{};
}

}  // namespace

// The writers below are plain functions: they build the frame (spending its
// sequence and counter) before returning, so the payload may be a temporary
// that dies before the returned operation is awaited.

asio::awaitable<SessionResult<void>> write_frame(FramedChannel& channel, proto::FrameType type,
                                                 std::span<const std::uint8_t> payload) {
    // The channel is left with an empty buffer until write_prepared returns this one.
    auto buf = std::move(channel.write_buffer());
    auto prepared = prepare_plain(channel, type, payload, buf);
    return write_prepared(channel, std::move(prepared), std::move(buf));
}

asio::awaitable<SessionResult<void>> write_control_frame(FramedChannel& channel,
                                                         proto::FrameType type,
                                                         std::span<const std::uint8_t> plaintext) {
    auto buf = std::move(channel.write_buffer());
    auto prepared = prepare_sealed(channel, type, plaintext, buf);
    return write_prepared(channel, std::move(prepared), std::move(buf));
}

// Applies no cipher and touches no control counter: the bytes go out as given, in a gathering
// write that spares copying them behind the header.
asio::awaitable<SessionResult<void>> write_data_frame(FramedChannel& channel, proto::FrameType type,
                                                      std::span<const std::uint8_t> sealed) {
    const std::uint32_t sequence = channel.take_send_sequence();
    SessionResult<void> prepared;
    if (sealed.size() > proto::Frame::kMaxPayload) {
        prepared = std::unexpected(payload_too_large());
    }
    const auto header = outgoing_header(channel, type, sequence, sealed.size()).encode();
    return write_header_and_payload(channel, std::move(prepared), header, sealed);
}

}  // namespace crvn::frame
