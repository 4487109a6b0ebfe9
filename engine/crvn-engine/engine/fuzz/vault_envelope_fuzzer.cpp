// Trust vault texts come from the user's clipboard or a file another device
// wrote: the envelope reader takes any bytes, and what it accepts is written
// back to an envelope that reads as the same parts.

#include <crvn/engine/engine.h>
#include <crvn/engine/vault_envelope.h>

#include <cstdint>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::engine;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto envelope = read_vault_envelope(text);
    if (!envelope) {
        if (envelope.error().iterations_out_of_range) {
            CRVN_FUZZ_CHECK(envelope.error().iterations < kVaultMinIterations ||
                            envelope.error().iterations > kVaultMaxIterations);
        }
        return 0;
    }
    CRVN_FUZZ_CHECK(!envelope->salt.empty() && !envelope->sealed.empty());
    CRVN_FUZZ_CHECK(envelope->iterations >= kVaultMinIterations &&
                    envelope->iterations <= kVaultMaxIterations);
    const std::string written = write_vault_envelope(*envelope);
    const auto again = read_vault_envelope(written);
    CRVN_FUZZ_CHECK(again.has_value());
    CRVN_FUZZ_CHECK(again->salt == envelope->salt && again->nonce == envelope->nonce &&
                    again->sealed == envelope->sealed && again->iterations == envelope->iterations);
    CRVN_FUZZ_CHECK(read_vault_envelope(written.substr(7)).has_value());
    return 0;
}
