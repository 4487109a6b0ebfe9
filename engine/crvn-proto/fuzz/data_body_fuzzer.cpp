#include <crvn/proto/bodies.h>

#include <algorithm>

#include "fuzz_check.h"

using namespace crvn::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto view = DataBodyView::decode(in);
    auto body = DataBody::decode(in);
    CRVN_FUZZ_CHECK(view.has_value() == body.has_value());
    if (!body) {
        return 0;
    }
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
    return 0;
}
