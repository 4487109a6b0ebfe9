/*
 * Builds and parses the fixed 31-byte frame header and joins it to a payload. Frame::create bounds
 * the payload size, and header() then derives the header from the stored fields, so the encoded
 * length follows the actual payload. FrameHeader::decode looks at the header bytes alone and
 * reports the payload length as read, without comparing it to the limit or to the bytes that
 * follow.
 */
#include <crvn/proto/frame.h>

#include <algorithm>

#include "big_endian.h"

namespace crvn::proto {

using detail::load_u32;
using detail::load_u64;
using detail::store_u32;
using detail::store_u64;

// Values in the gaps, such as 6 or 13, give nullopt, so the cast is reached only for listed bytes.
// A new frame type has to be added here too, or FrameHeader::decode will reject it.
std::optional<FrameType> frame_type_from_byte(std::uint8_t byte) {
    switch (byte) {
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 10:
        case 11:
        case 12:
        case 20:
        case 21:
        case 30:
        case 31:
        case 40:
        case 50:
            return static_cast<FrameType>(byte);
        default:
            return std::nullopt;
    }
}

std::string FrameError::to_string() const {
    switch (kind) {
        case Kind::BufferTooShort:
            return "buffer too short";
        case Kind::BadMagic:
            return "bad magic";
        case Kind::UnknownFrameType:
            return "unknown frame type " + std::to_string(type_byte);
        case Kind::PayloadTooLarge:
            return "payload too large";
    }
    return "unknown frame error";
}

// Offsets are magic 0-3, version 4, type 5, flags 6, session id 7-14, sequence 15-18, reserved
// 19-26 and payload length 27-30, with integers big-endian. decode repeats these offsets, so the
// two must change together.
std::array<std::uint8_t, FrameHeader::kSize> FrameHeader::encode() const {
    std::array<std::uint8_t, kSize> out{};
    std::copy(kMagic.begin(), kMagic.end(), out.begin());
    out[4] = version;
    out[5] = static_cast<std::uint8_t>(frame_type);
    out[6] = flags;
    store_u64(out.data() + 7, session_id);
    store_u32(out.data() + 15, sequence);
    store_u64(out.data() + 19, reserved);
    store_u32(out.data() + 27, payload_len);
    return out;
}

std::array<std::uint8_t, FrameHeader::kSize> FrameHeader::encode(const Frame& frame) {
    return frame.header().encode();
}

// The order of checks decides which error is reported: a short buffer first, because the later
// reads use fixed offsets, then the magic, then the type. Version, flags and reserved are copied
// without being judged.
std::expected<FrameHeader, FrameError> FrameHeader::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kSize) {
        return std::unexpected(FrameError::buffer_too_short());
    }
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
        return std::unexpected(FrameError::bad_magic());
    }
    const auto type = frame_type_from_byte(bytes[5]);
    if (!type) {
        return std::unexpected(FrameError::unknown_frame_type(bytes[5]));
    }
    FrameHeader h;
    h.version = bytes[4];
    h.frame_type = *type;
    h.flags = bytes[6];
    h.session_id = load_u64(bytes.data() + 7);
    h.sequence = load_u32(bytes.data() + 15);
    h.reserved = load_u64(bytes.data() + 19);
    h.payload_len = load_u32(bytes.data() + 27);
    return h;
}

std::expected<Frame, FrameError> Frame::create(std::uint8_t version, FrameType frame_type,
                                               std::uint8_t flags, std::uint64_t session_id,
                                               std::uint32_t sequence, std::uint64_t reserved,
                                               std::vector<std::uint8_t> payload) {
    // This bound also makes the narrowing of the payload size to 32 bits in header() lossless.
    if (payload.size() > kMaxPayload) {
        return std::unexpected(FrameError::payload_too_large());
    }
    Frame f;
    f.version_ = version;
    f.frame_type_ = frame_type;
    f.flags_ = flags;
    f.session_id_ = session_id;
    f.sequence_ = sequence;
    f.reserved_ = reserved;
    f.payload_ = std::move(payload);
    return f;
}

FrameHeader Frame::header() const {
    FrameHeader h;
    h.session_id = session_id_;
    h.reserved = reserved_;
    h.sequence = sequence_;
    h.payload_len = static_cast<std::uint32_t>(payload_.size());
    h.version = version_;
    h.flags = flags_;
    h.frame_type = frame_type_;
    return h;
}

std::vector<std::uint8_t> Frame::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(FrameHeader::kSize + payload_.size());
    const auto head = header().encode();
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), payload_.begin(), payload_.end());
    return out;
}

// Counter 0x01020304 gives 01 02 03 04, then the four magic bytes, then four zeros. Only the
// counter varies, so the same counter yields the same nonce again.
std::array<std::uint8_t, 12> control_nonce(std::uint32_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    store_u32(nonce.data(), counter);
    std::copy(kMagic.begin(), kMagic.end(), nonce.begin() + 4);
    return nonce;
}

}  // namespace crvn::proto
