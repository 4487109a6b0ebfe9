#include <crvn/proto/frame.h>

#include <algorithm>

#include "fuzz_check.h"

using namespace crvn::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto header = FrameHeader::decode(in);
    if (!header) {
        const FrameError e = header.error();
        CRVN_FUZZ_CHECK(!e.to_string().empty());
        if (size < FrameHeader::kSize) {
            CRVN_FUZZ_CHECK(e.kind == FrameError::Kind::BufferTooShort);
        } else if (!std::equal(kMagic.begin(), kMagic.end(), data)) {
            CRVN_FUZZ_CHECK(e.kind == FrameError::Kind::BadMagic);
        } else {
            CRVN_FUZZ_CHECK(e.kind == FrameError::Kind::UnknownFrameType);
            CRVN_FUZZ_CHECK(e.type_byte == data[5]);
            CRVN_FUZZ_CHECK(!frame_type_from_byte(data[5]));
        }
        return 0;
    }

    // Every header field is taken as it stands, so encoding gives back the
    // input's first 31 bytes.
    const auto again = header->encode();
    CRVN_FUZZ_CHECK(std::equal(again.begin(), again.end(), data));

    // A frame built from the header and whatever payload follows it encodes
    // to a header that decodes to the same fields.
    const std::size_t avail = size - FrameHeader::kSize;
    const std::size_t take = std::min<std::size_t>(header->payload_len, avail);
    auto frame = Frame::create(
        header->version, header->frame_type, header->flags, header->session_id, header->sequence,
        header->reserved,
        std::vector<std::uint8_t>(data + FrameHeader::kSize, data + FrameHeader::kSize + take));
    CRVN_FUZZ_CHECK(frame);
    const auto wire = frame->encode();
    CRVN_FUZZ_CHECK(wire.size() == FrameHeader::kSize + take);
    auto back = FrameHeader::decode(wire);
    CRVN_FUZZ_CHECK(back);
    CRVN_FUZZ_CHECK(*back == frame->header());
    CRVN_FUZZ_CHECK(back->payload_len == take);
    return 0;
}
