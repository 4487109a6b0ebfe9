// TrustProbe and TrustStatus payloads arrive before any authentication: each
// reader must take any bytes, and an accepted payload must write back to the
// bytes it was read from. What the two ends do with an accepted payload runs
// too: the responder derives the prober's id from its key and checks the
// probe's signature; the prober checks the status against the device it
// asked, its own id and its nonce. Only a payload signed as the message of
// its kind says is accepted.

#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/transfer_hub/trust_probe.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "frame_input.h"
#include "fuzz_check.h"

namespace {

using namespace crvn;
using namespace crvn::transfer_hub;

// The prober that the status seeds answer.
constexpr std::string_view kProberId = "3b5c8a9e-0f1d-4c2b-9a7e-6d5f4e3c2b1a";

template <class Body>
std::optional<Body> read_back(std::span<const std::uint8_t> payload) {
    const auto parsed = Body::parse(payload);
    if (!parsed) {
        return std::nullopt;
    }
    const auto written = parsed->encode();
    CRVN_FUZZ_CHECK(std::equal(written.begin(), written.end(), payload.begin(), payload.end()));
    const auto again = Body::parse(written);
    CRVN_FUZZ_CHECK(again && *again == *parsed);
    return parsed;
}

void check_probe(std::span<const std::uint8_t> payload) {
    const auto probe = read_back<TrustProbeBody>(payload);
    CRVN_FUZZ_CHECK(probe.has_value() == (payload.size() == kTrustProbeLen));
    if (!probe) {
        return;
    }
    const std::string prober_id = crypto::device_id_from_key(probe->prober_key);
    CRVN_FUZZ_CHECK(prober_id.size() == 36);
    const auto message = build_trust_probe_payload(prober_id, probe->nonce);
    CRVN_FUZZ_CHECK(message.size() == kProbeLabel.size() + 36 + 1 + probe->nonce.size());
    if (crypto::verify_signature(probe->prober_key, message, probe->signature)) {
        // The same signature never also passes for another nonce.
        ProbeNonce other = probe->nonce;
        other[0] ^= 1;
        CRVN_FUZZ_CHECK(!crypto::verify_signature(
            probe->prober_key, build_trust_probe_payload(prober_id, other), probe->signature));
    }
}

void check_status(std::span<const std::uint8_t> payload) {
    const auto status = read_back<TrustStatusBody>(payload);
    CRVN_FUZZ_CHECK(status.has_value() == (payload.size() == kTrustStatusLen && payload[48] <= 1));
    if (!status) {
        return;
    }
    const std::string responder_id = crypto::device_id_from_key(status->responder_key);
    const auto message =
        build_trust_status_payload(responder_id, kProberId, status->nonce, status->trusted);
    if (crypto::verify_signature(status->responder_key, message, status->signature)) {
        // A signed verdict cannot be turned into the other one.
        CRVN_FUZZ_CHECK(!crypto::verify_signature(
            status->responder_key,
            build_trust_status_payload(responder_id, kProberId, status->nonce, !status->trusted),
            status->signature));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    check_probe(in);
    check_status(in);
    if (const auto payload = crvn::fuzz::frame_payload(in, proto::FrameType::TrustProbe)) {
        check_probe(*payload);
    }
    if (const auto payload = crvn::fuzz::frame_payload(in, proto::FrameType::TrustStatus)) {
        check_status(*payload);
    }
    return 0;
}
