// A KeyExchange payload is the first thing an unauthenticated peer sends:
// the reader must take any bytes, and what it accepts must write back to the
// very bytes it read.

#include <crvn/tcp_transfer/handshake.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#define CRVN_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::tcp_transfer;
    const std::span<const std::uint8_t> payload(data, size);
    const auto parsed = parse_key_exchange(payload);
    if (!parsed) {
        return 0;
    }
    const auto written = encode_key_exchange(*parsed);
    CRVN_FUZZ_CHECK(std::equal(written.begin(), written.end(), payload.begin(), payload.end()));
    const auto again = parse_key_exchange(written);
    CRVN_FUZZ_CHECK(again && *again == *parsed);
    return 0;
}
