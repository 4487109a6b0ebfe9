// A KeyExchange payload is the first thing an unauthenticated peer sends:
// the reader must take any bytes, and what it accepts must write back to the
// very bytes it read. What follows the reading on the responder is driven
// too: the choice of the authentication mode under each policy, the check of
// the offered identity key against a record or an expected id, and the key
// agreement, which refuses a key of low order.

#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/tcp_transfer/handshake.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "frame_input.h"
#include "fuzz_check.h"

namespace {

using namespace crvn;
using namespace crvn::tcp_transfer;

const crypto::Key32& recorded_key() {
    static const crypto::Key32 key = crypto::identity_key_from_seed(crypto::Key32{7}).public_key();
    return key;
}

void check_payload(std::span<const std::uint8_t> payload) {
    const auto parsed = parse_key_exchange(payload);
    if (!parsed) {
        CRVN_FUZZ_CHECK(payload.size() != kKeyExchangeLegacyLen);
        CRVN_FUZZ_CHECK(payload.size() != kKeyExchangeFullLen ||
                        (payload[0] != 1 && payload[0] != 2));
        return;
    }
    const auto written = encode_key_exchange(*parsed);
    CRVN_FUZZ_CHECK(std::equal(written.begin(), written.end(), payload.begin(), payload.end()));
    const auto again = parse_key_exchange(written);
    CRVN_FUZZ_CHECK(again && *again == *parsed);

    // Mode choice: a peer offering the signed mode gets it whenever an id is
    // expected; otherwise the unsigned mode only where the policy allows it
    // and no key is on record.
    for (const bool allowed : {false, true}) {
        for (const bool recorded : {false, true}) {
            for (const bool expected : {false, true}) {
                HandshakeContext context;
                context.downgrade_allowed = allowed;
                if (recorded) {
                    context.recorded_identity_key = recorded_key();
                }
                if (expected) {
                    context.expected_peer_id = crypto::device_id_from_key(recorded_key());
                }
                const auto mode = select_auth_mode(*parsed, context);
                const bool sigma = parsed->version == 2 && expected;
                CRVN_FUZZ_CHECK(mode.has_value() == (sigma || (allowed && !recorded)));
                if (mode) {
                    CRVN_FUZZ_CHECK((*mode == AuthMode::Sigma) == sigma);
                }
            }
        }
    }
    if (parsed->identity_key) {
        const auto& key = *parsed->identity_key;
        const bool same = key == recorded_key();
        CRVN_FUZZ_CHECK(check_peer_identity(key, recorded_key(), "").has_value() == same);
        CRVN_FUZZ_CHECK(!check_peer_identity(key, std::nullopt, ""));
        const auto by_id =
            check_peer_identity(key, std::nullopt, crypto::device_id_from_key(recorded_key()));
        CRVN_FUZZ_CHECK(by_id.has_value() == same);
    }
    // A shared secret of all zeros (a peer key of low order) is never used.
    const crypto::SecretKey32 own(crypto::Key32{1, 2, 3});
    const auto shared = crypto::x25519_shared(own, parsed->ephemeral_key);
    if (shared) {
        const auto& bytes = shared->bytes();
        CRVN_FUZZ_CHECK(std::any_of(bytes.begin(), bytes.end(), [](auto b) { return b != 0; }));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check_payload(in);
    if (const auto payload = crvn::fuzz::frame_payload(in, proto::FrameType::KeyExchange)) {
        check_payload(*payload);
    }
    return 0;
}
