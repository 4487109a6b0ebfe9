// TrustProbe and TrustStatus payloads arrive before any authentication: each
// reader must take any bytes, and an accepted payload must write back to the
// bytes it was read from.

#include <crvn/transfer_hub/trust_probe.h>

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

namespace {

template <class Body>
void check_round_trip(std::span<const std::uint8_t> payload) {
    const auto parsed = Body::parse(payload);
    if (!parsed) {
        return;
    }
    const auto written = parsed->encode();
    CRVN_FUZZ_CHECK(std::equal(written.begin(), written.end(), payload.begin(), payload.end()));
    const auto again = Body::parse(written);
    CRVN_FUZZ_CHECK(again && *again == *parsed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::transfer_hub;
    const std::span<const std::uint8_t> payload(data, size);
    check_round_trip<TrustProbeBody>(payload);
    check_round_trip<TrustStatusBody>(payload);
    return 0;
}
