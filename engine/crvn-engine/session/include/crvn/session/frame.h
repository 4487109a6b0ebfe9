#pragma once
// The framed channel: one connection seen as a sequence of frames, with the
// per-connection integrity state (session id and its lock, frame sequences,
// the sealed control frames' keys and counters) and the operations every
// conversation uses to read and write frames.
//
// A channel belongs to one task; its operations are strictly sequential. They
// are safe to abandon only between frames: a caller that gives up in the
// middle of one (a time-out, say) must drop the channel.

#include <crvn/crypto/aead.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/transcript.h>
#include <crvn/proto/frame.h>
#include <crvn/session/session_error.h>
#include <crvn/session/stream.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace crvn::frame {

// Session id of pairing, trust probe and pull-receive connections and of the
// first-frame read of an accepted connection.
inline constexpr std::uint64_t kFixedSessionId = 0x43520001;
// Version byte of every frame the channel writes.
inline constexpr std::uint8_t kFrameVersion = 2;
// A sealed control payload starts with its 12-byte nonce.
inline constexpr std::size_t kControlNonceLen = 12;

class FramedChannel {
  public:
    FramedChannel(std::unique_ptr<session::Stream> stream, std::uint64_t session_id);
    ~FramedChannel();
    FramedChannel(FramedChannel&&) noexcept;
    FramedChannel& operator=(FramedChannel&&) noexcept;

    session::Stream& stream() { return *stream_; }
    std::string remote_endpoint() const { return stream_->remote_endpoint(); }
    // Ends the connection now rather than when the channel is dropped.
    void close() { stream_->close(); }

    std::optional<std::uint32_t> last_received_sequence() const { return last_received_seq_; }
    std::uint64_t session_id() const { return session_id_; }
    // The responder adopts the initiator's id before the handshake locks it.
    void set_session_id(std::uint64_t id) { session_id_ = id; }
    bool session_id_locked() const { return session_id_locked_; }
    std::uint32_t next_send_sequence() const { return next_send_seq_; }
    std::uint32_t control_send_counter() const {
        return static_cast<std::uint32_t>(control_send_counter_);
    }
    std::uint32_t control_receive_counter() const {
        return static_cast<std::uint32_t>(control_receive_counter_);
    }
    bool control_cipher_enabled() const { return send_key_.has_value(); }

    // The end of the handshake: this end seals with its own direction's key and
    // opens with the peer's, both counters start at 0, the cipher is enabled
    // and the session id locked. There is no way back.
    std::expected<void, crypto::CryptoError> secure(const crypto::ControlKeys& keys,
                                                    crypto::Role own_role);

    // --- the integrity rules, used by the frame operations below ---

    // Checks a received header (payload bound, session id once locked,
    // strictly increasing sequence) and records its sequence.
    std::expected<void, SessionError> accept_header(const proto::FrameHeader& header);
    // The sequence for the next frame written; spent whether or not the write works.
    std::uint32_t take_send_sequence() { return next_send_seq_++; }
    // Nonce counter for the next sealed frame written; none once the counter
    // space is used up, so a nonce is never repeated.
    std::optional<std::uint32_t> take_control_send_counter();
    // Whether a received sealed frame carries the expected counter; the counter
    // advances when it does.
    bool take_control_receive_counter(std::uint32_t counter);

    crypto::AeadKey* send_key() { return send_key_ ? &*send_key_ : nullptr; }
    crypto::AeadKey* receive_key() { return receive_key_ ? &*receive_key_ : nullptr; }

    // What came of a frame header before the stream ended in the middle of
    // it (empty when it ended between frames, or has not ended). A peer may
    // say something by how its stream ends: this keeps what it sent last.
    std::span<const std::uint8_t> unfinished_header() const { return unfinished_header_; }
    void note_unfinished_header(std::span<const std::uint8_t> bytes) {
        unfinished_header_.assign(bytes.begin(), bytes.end());
    }

    // Scratch buffers reused from frame to frame.
    std::vector<std::uint8_t>& write_buffer() { return write_buf_; }
    std::vector<std::uint8_t>& read_buffer() { return read_buf_; }

  private:
    std::unique_ptr<session::Stream> stream_;
    std::optional<std::uint32_t> last_received_seq_;
    std::uint64_t session_id_ = 0;
    std::uint32_t next_send_seq_ = 0;
    // Wider than the u32 on the wire so that running past the last counter is
    // refused instead of wrapping onto nonces already used.
    std::uint64_t control_send_counter_ = 0;
    std::uint64_t control_receive_counter_ = 0;
    bool session_id_locked_ = false;
    std::optional<crypto::AeadKey> send_key_;
    std::optional<crypto::AeadKey> receive_key_;
    std::vector<std::uint8_t> write_buf_;
    std::vector<std::uint8_t> read_buf_;
    std::vector<std::uint8_t> unfinished_header_;
};

template <class T>
using SessionResult = std::expected<T, SessionError>;

// The next frame, header and payload. The frame type is not examined.
asio::awaitable<SessionResult<proto::Frame>> read_frame(FramedChannel& channel);

// The same reading rules, with the payload read into a buffer the caller keeps
// from frame to frame (resized to the payload length; no allocation once its
// capacity suffices). For the receive loop of Data frames.
asio::awaitable<SessionResult<proto::FrameHeader>> read_frame_into(
    FramedChannel& channel, std::vector<std::uint8_t>& payload);

// The next sealed control frame with its payload opened (the returned frame's
// payload is the plaintext). Frame type not examined.
asio::awaitable<SessionResult<proto::Frame>> read_control_frame(FramedChannel& channel);
// The same operation, as the sender's connection names it.
asio::awaitable<SessionResult<proto::Frame>> read_sealed_frame(FramedChannel& channel);

// The writers build the whole frame before they return (the sequence and, for
// sealed frames, the control counter are spent then, whether or not the write
// later succeeds), so the payload they are given may be a temporary. Awaiting
// the returned operation writes it.

// A plain frame of version 2 with the channel's session id and next sequence,
// written from one buffer.
asio::awaitable<SessionResult<void>> write_frame(FramedChannel& channel, proto::FrameType type,
                                                 std::span<const std::uint8_t> payload);

// Seals the plaintext with this end's control key and the next control counter
// and writes it as the payload of a frame of the given type.
asio::awaitable<SessionResult<void>> write_control_frame(FramedChannel& channel,
                                                         proto::FrameType type,
                                                         std::span<const std::uint8_t> plaintext);

// Writes a frame whose payload the caller sealed already: the 31 header bytes
// and the payload go out in gathering writes and the payload is never copied,
// so `sealed` must stay valid until the returned operation completes.
asio::awaitable<SessionResult<void>> write_data_frame(FramedChannel& channel, proto::FrameType type,
                                                      std::span<const std::uint8_t> sealed);

}  // namespace crvn::frame
