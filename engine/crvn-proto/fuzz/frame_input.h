#pragma once

// Fuzz inputs read as a frame off the wire: the 31-byte header, then the
// payload it announces. Every fuzzer of a frame's body feeds its bytes both
// ways, as a bare body and as a whole frame, so the header's refusals are
// reached from each target's seeds too.

#include <crvn/proto/frame.h>

#include <algorithm>
#include <optional>
#include <span>

#include "fuzz_check.h"

namespace crvn::fuzz {

// The payload of `in` when it is a frame of `type` whose header announces
// exactly the bytes that follow (within the payload limit), else none. A
// header that decodes writes back to the bytes it was read from; one that
// does not is refused for the first reason that applies.
inline std::optional<std::span<const std::uint8_t>> frame_payload(std::span<const std::uint8_t> in,
                                                                  proto::FrameType type) {
    using proto::FrameError;
    using proto::FrameHeader;
    const auto header = FrameHeader::decode(in);
    if (!header) {
        const FrameError::Kind kind = header.error().kind;
        if (in.size() < FrameHeader::kSize) {
            CRVN_FUZZ_CHECK(kind == FrameError::Kind::BufferTooShort);
        } else if (!std::equal(proto::kMagic.begin(), proto::kMagic.end(), in.begin())) {
            CRVN_FUZZ_CHECK(kind == FrameError::Kind::BadMagic);
        } else {
            CRVN_FUZZ_CHECK(kind == FrameError::Kind::UnknownFrameType &&
                            header.error().type_byte == in[5] &&
                            !proto::frame_type_from_byte(in[5]));
        }
        return std::nullopt;
    }
    const auto written = header->encode();
    CRVN_FUZZ_CHECK(std::equal(written.begin(), written.end(), in.begin()));
    if (header->frame_type != type) {
        return std::nullopt;
    }
    const auto rest = in.subspan(FrameHeader::kSize);
    if (header->payload_len != rest.size() || rest.size() > proto::Frame::kMaxPayload) {
        return std::nullopt;
    }
    return rest;
}

}  // namespace crvn::fuzz
