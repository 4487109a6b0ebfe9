#pragma once
// The trust vault's envelope: "CRVNV1:" + base64url of compact JSON holding
// the salt ("s"), nonce ("n"), sealed rows ("c") and work factor ("r").

#include <crvn/crypto/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::engine {

struct VaultEnvelope {
    std::vector<std::uint8_t> salt;
    crypto::Nonce12 nonce{};
    std::vector<std::uint8_t> sealed;
    std::uint32_t iterations = 0;
};

// Every failure is "E_VAULT_FORMAT"; a work factor outside the accepted
// range is told apart so it can be logged.
struct VaultEnvelopeError {
    bool iterations_out_of_range = false;
    std::uint32_t iterations = 0;
};

std::string write_vault_envelope(const VaultEnvelope& envelope);
// Takes the text with or without its "CRVNV1:" prefix and surrounding white
// space; a salt, a 12-byte nonce, sealed bytes and an accepted work factor
// are required.
std::expected<VaultEnvelope, VaultEnvelopeError> read_vault_envelope(std::string_view vault);

}  // namespace crvn::engine
