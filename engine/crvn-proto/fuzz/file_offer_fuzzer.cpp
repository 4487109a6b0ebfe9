#include <crvn/proto/bodies.h>
#include <crvn/proto/utf8.h>

#include <algorithm>

#include "fuzz_check.h"

using namespace crvn::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = FileOfferBody::decode(std::span(data, size));
    if (!body) {
        return 0;
    }
    CRVN_FUZZ_CHECK(is_valid_utf8(body->name));
    auto wire = body->encode();
    CRVN_FUZZ_CHECK(wire);
    // The decoder reads a prefix of its input; the encoding is that prefix.
    CRVN_FUZZ_CHECK(wire->size() <= size);
    CRVN_FUZZ_CHECK(std::equal(wire->begin(), wire->end(), data));
    auto back = FileOfferBody::decode(*wire);
    CRVN_FUZZ_CHECK(back && *back == *body);
    return 0;
}
