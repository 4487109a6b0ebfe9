#include <crvn/proto/bodies.h>

#include "fuzz_check.h"

using namespace crvn::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto body = FileAcceptBody::decode(std::span(data, size));
    if (!body) {
        return 0;
    }
    // The re-encoding may be shorter than the input (a blob larger than its
    // bitmap, bits past the count), but it must decode to the same value.
    auto wire = body->encode();
    CRVN_FUZZ_CHECK(wire);
    CRVN_FUZZ_CHECK(wire->size() <= size);
    auto back = FileAcceptBody::decode(*wire);
    CRVN_FUZZ_CHECK(back && *back == *body);
    const auto& bitmap = body->bitmap;
    CRVN_FUZZ_CHECK(bitmap.missing().size() + bitmap.count_set() == bitmap.bit_count());
    return 0;
}
