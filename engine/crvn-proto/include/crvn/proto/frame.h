#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace crvn::proto {

// The four bytes every frame starts with.
inline constexpr std::array<std::uint8_t, 4> kMagic = {'C', 'R', 'V', 'N'};

enum class FrameType : std::uint8_t {
    Hello = 1,
    KeyExchange = 2,
    AuthVerify = 3,
    TrustProbe = 4,
    TrustStatus = 5,
    PairingOffer = 10,
    PairingAck = 11,
    PairingReject = 12,
    FileOffer = 20,
    FileAccept = 21,
    Data = 30,
    Ack = 31,
    Complete = 40,
    Error = 50,
};

// The frame type for a wire byte, or none for a byte outside the table.
std::optional<FrameType> frame_type_from_byte(std::uint8_t byte);

struct FrameError {
    enum class Kind : std::uint8_t { BufferTooShort, BadMagic, UnknownFrameType, PayloadTooLarge };

    Kind kind;
    // The refused type byte; meaningful for UnknownFrameType only.
    std::uint8_t type_byte = 0;

    static FrameError buffer_too_short() { return {Kind::BufferTooShort, 0}; }
    static FrameError bad_magic() { return {Kind::BadMagic, 0}; }
    static FrameError unknown_frame_type(std::uint8_t byte) {
        return {Kind::UnknownFrameType, byte};
    }
    static FrameError payload_too_large() { return {Kind::PayloadTooLarge, 0}; }

    std::string to_string() const;

    friend bool operator==(const FrameError&, const FrameError&) = default;
};

class Frame;

// The fixed 31-byte header: magic, version, type, flags, session id,
// sequence, reserved, payload length (all integers big-endian).
struct FrameHeader {
    static constexpr std::size_t kSize = 31;

    std::uint64_t session_id = 0;
    std::uint64_t reserved = 0;
    std::uint32_t sequence = 0;
    std::uint32_t payload_len = 0;
    std::uint8_t version = 0;
    std::uint8_t flags = 0;
    FrameType frame_type = FrameType::Hello;

    // The header bytes of `frame` alone, for writers that send the payload
    // from its own buffer.
    static std::array<std::uint8_t, kSize> encode(const Frame& frame);
    std::array<std::uint8_t, kSize> encode() const;

    // Checks length, magic and type, in that order. Version, flags,
    // reserved and payload length are taken as they stand: bounding the
    // payload is the reader's job.
    static std::expected<FrameHeader, FrameError> decode(std::span<const std::uint8_t> bytes);

    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

class Frame {
  public:
    static constexpr std::size_t kMaxPayload = 1048576;

    // Refuses a payload over kMaxPayload; the payload is then released.
    static std::expected<Frame, FrameError> create(std::uint8_t version, FrameType frame_type,
                                                   std::uint8_t flags, std::uint64_t session_id,
                                                   std::uint32_t sequence, std::uint64_t reserved,
                                                   std::vector<std::uint8_t> payload);

    std::uint8_t version() const { return version_; }
    FrameType frame_type() const { return frame_type_; }
    std::uint8_t flags() const { return flags_; }
    std::uint64_t session_id() const { return session_id_; }
    std::uint32_t sequence() const { return sequence_; }
    std::uint64_t reserved() const { return reserved_; }
    const std::vector<std::uint8_t>& payload() const { return payload_; }
    std::vector<std::uint8_t> take_payload() && { return std::move(payload_); }

    FrameHeader header() const;

    // Header followed by the payload, in one new buffer.
    std::vector<std::uint8_t> encode() const;

    friend bool operator==(const Frame&, const Frame&) = default;

  private:
    Frame() = default;

    std::uint64_t session_id_ = 0;
    std::uint64_t reserved_ = 0;
    std::uint32_t sequence_ = 0;
    std::uint8_t version_ = 0;
    std::uint8_t flags_ = 0;
    FrameType frame_type_ = FrameType::Hello;
    std::vector<std::uint8_t> payload_;
};

// Nonce of a sealed frame: counter (u32) | "CRVN" | four zero bytes. Control
// frames use the channel's control counter, Data frames the chunk index.
std::array<std::uint8_t, 12> control_nonce(std::uint32_t counter);

}  // namespace crvn::proto
