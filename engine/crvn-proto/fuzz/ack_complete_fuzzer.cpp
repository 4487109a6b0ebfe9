/*
 * Feeds the input to the two fixed-size decoders as a bare body, then, if it parses as a whole Ack
 * or Complete frame, once more as that frame's payload. A failed check means a decoder or encoder
 * broke its size or round-trip rule.
 */
#include <crvn/proto/bodies.h>

#include <algorithm>

#include "frame_input.h"
#include "fuzz_check.h"

using namespace crvn::proto;

namespace {

// Both fixed-size bodies: neither reads past its size, both round-trip.
void check_bodies(std::span<const std::uint8_t> in) {
    const std::uint8_t* data = in.data();
    const std::size_t size = in.size();

    auto ack = AckBody::decode(in);
    CRVN_FUZZ_CHECK(ack.has_value() == (size >= AckBody::kSize));
    if (ack) {
        const auto wire = ack->encode();
        // Only the first 20 bytes (id and index) must come back unchanged. The flag is normalised:
        // an input byte of 7 decodes to true and is written as 1.
        CRVN_FUZZ_CHECK(std::equal(wire.begin(), wire.begin() + 20, data));
        CRVN_FUZZ_CHECK(wire[20] == (data[20] != 0 ? 1 : 0));
        auto back = AckBody::decode(wire);
        CRVN_FUZZ_CHECK(back && *back == *ack);
    }

    auto complete = CompleteBody::decode(in);
    CRVN_FUZZ_CHECK(complete.has_value() == (size >= CompleteBody::kSize));
    if (complete) {
        const auto wire = complete->encode();
        CRVN_FUZZ_CHECK(std::equal(wire.begin(), wire.end(), data));
        auto back = CompleteBody::decode(wire);
        CRVN_FUZZ_CHECK(back && *back == *complete);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check_bodies(in);
    for (const FrameType type : {FrameType::Ack, FrameType::Complete}) {
        if (const auto payload = crvn::fuzz::frame_payload(in, type)) {
            check_bodies(*payload);
        }
    }
    return 0;
}
