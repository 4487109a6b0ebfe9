/*
 * Decodes the input as a bitmap and checks that its size, its re-encoding and its bit queries
 * agree with one another; input that does not decode is skipped.
 */
#include <crvn/proto/chunk_bitmap.h>

#include "fuzz_check.h"

using namespace crvn::proto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bitmap = ChunkBitmap::decode(std::span(data, size));
    if (!bitmap) {
        return 0;
    }
    const std::uint32_t n = bitmap->bit_count();
    CRVN_FUZZ_CHECK(bitmap->bytes().size() == ChunkBitmap::byte_len(n));

    const auto wire = bitmap->encode();
    CRVN_FUZZ_CHECK(wire.size() == 4 + ChunkBitmap::byte_len(n));
    auto back = ChunkBitmap::decode(wire);
    CRVN_FUZZ_CHECK(back && *back == *bitmap);

    // missing() lists exactly the clear bits, ascending.
    const auto missing = bitmap->missing();
    CRVN_FUZZ_CHECK(missing.size() + bitmap->count_set() == n);
    CRVN_FUZZ_CHECK(bitmap->is_complete() == missing.empty());
    std::size_t next = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        // One walk covers both sides: with bits 0 and 9 of 10 set, missing holds 1 to 8, so next
        // stays 0 at i = 0 and ends at 8.
        const bool listed = next < missing.size() && missing[next] == i;
        CRVN_FUZZ_CHECK(listed == !bitmap->get(i));
        if (listed) {
            ++next;
        }
    }
    CRVN_FUZZ_CHECK(next == missing.size());
    return 0;
}
