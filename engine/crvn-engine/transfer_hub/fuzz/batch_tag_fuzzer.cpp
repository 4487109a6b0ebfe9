// Offer tags come from the sending peer: the batch header and the announced
// count must take any bytes, agree with each other, and a parsed header must
// write back to the same header.

#include <crvn/transfer_hub/batch.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define CRVN_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::transfer_hub;
    const std::string_view tag(reinterpret_cast<const char*>(data), size);
    const OfferTag read = parse_offer_tag(tag);
    const auto& header = read.header;
    const auto& count = read.announced_count;
    CRVN_FUZZ_CHECK(parse_batch_header(tag) == header && batch_file_count(tag) == count);
    if (header) {
        // A full header always announces its count the same way.
        CRVN_FUZZ_CHECK(count && *count == header->file_count);
        const auto again =
            parse_batch_header(batch_header_text(header->file_count, header->total_bytes));
        CRVN_FUZZ_CHECK(again && *again == *header);
    }
    return 0;
}
