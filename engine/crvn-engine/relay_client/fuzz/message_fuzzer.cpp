// Relay messages arrive from the relay: any bytes must decode to a value or a
// refusal, and a decoded value must encode back to a message that decodes to
// the same value. The readers the negotiation runs on a value never fail.

#include <crvn/relay_client/message.h>
#include <crvn/relay_client/relay_client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.h"

using namespace crvn::relay_client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto decoded = decode_message(bytes);
    if (!decoded) {
        CRVN_FUZZ_CHECK(!decoded.error().to_string().empty());
        return 0;
    }
    CRVN_FUZZ_CHECK(decoded->consumed >= kLengthPrefixLen + 1 && decoded->consumed <= size);
    CRVN_FUZZ_CHECK(decoded->consumed - kLengthPrefixLen <= kMaxMessageLen);

    const auto& value = decoded->value;
    (void)check_reply(value);
    const CandidatePolicy policy{};
    for (const auto& text : string_elements(value, "peerCandidates")) {
        if (auto address = dialable_candidate(text, policy)) {
            CRVN_FUZZ_CHECK(address->port() != 0 && !address->address().is_loopback());
        }
    }

    auto encoded = encode_message(value);
    if (!encoded) {
        CRVN_FUZZ_CHECK(encoded.error().kind == RelayError::Kind::FrameTooLarge);
        return 0;
    }
    auto again = decode_message(*encoded);
    CRVN_FUZZ_CHECK(again && again->consumed == encoded->size());
    CRVN_FUZZ_CHECK(again->value.dump() == value.dump());
    return 0;
}
