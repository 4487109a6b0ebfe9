#include <crvn/proto/bodies.h>

#include <algorithm>

#include "frame_input.h"
#include "fuzz_check.h"

using namespace crvn::proto;

namespace {

void check_body(std::span<const std::uint8_t> in) {
    const std::uint8_t* data = in.data();
    auto view = DataBodyView::decode(in);
    auto body = DataBody::decode(in);
    CRVN_FUZZ_CHECK(view.has_value() == body.has_value());
    // The prefix ends with the chunk's length (u32, big-endian); a body is
    // refused only when the prefix is cut short or announces more chunk bytes
    // than follow it.
    const auto announced = [&] {
        return std::uint64_t{data[52]} << 24 | std::uint64_t{data[53]} << 16 |
               std::uint64_t{data[54]} << 8 | std::uint64_t{data[55]};
    };
    if (!body) {
        CRVN_FUZZ_CHECK(in.size() < DataBody::kHeaderSize ||
                        announced() > in.size() - DataBody::kHeaderSize);
        return;
    }
    CRVN_FUZZ_CHECK(body->data.size() == announced());
    // The view's chunk lies inside the input, right after the 56-byte prefix.
    CRVN_FUZZ_CHECK(view->data.data() == data + DataBody::kHeaderSize);
    CRVN_FUZZ_CHECK(std::ranges::equal(view->data, body->data));
    CRVN_FUZZ_CHECK(view->file_id == body->file_id && view->index == body->index &&
                    view->hash == body->hash);

    const auto wire = body->encode();
    CRVN_FUZZ_CHECK(wire.size() == DataBody::kHeaderSize + body->data.size());
    CRVN_FUZZ_CHECK(std::equal(wire.begin(), wire.end(), data));
    auto back = DataBody::decode(wire);
    CRVN_FUZZ_CHECK(back && *back == *body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check_body(in);
    if (const auto payload = crvn::fuzz::frame_payload(in, FrameType::Data)) {
        check_body(*payload);
    }
    return 0;
}
