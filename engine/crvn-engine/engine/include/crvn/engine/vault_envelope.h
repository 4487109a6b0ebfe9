#pragma once
// The trust vault's envelope: "CRVNV1:" + base64url of compact JSON holding
// the salt ("s"), nonce ("n"), sealed rows ("c") and work factor ("r").

#include <crvn/crypto/types.h>
#include <crvn/store/store_file.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::engine {

// Characters of the unpadded base64url form of `bytes` bytes.
constexpr std::size_t base64url_length(std::size_t bytes) {
    return (bytes * 4 + 2) / 3;
}

// The length of a vault text sealing `plaintext_bytes` bytes of rows:
// {"c":"…","n":"…","r":<10 digits at most>,"s":"…"} with a 16-byte salt,
// encoded again behind "CRVNV1:".
constexpr std::size_t vault_text_length(std::size_t plaintext_bytes) {
    const std::size_t envelope = base64url_length(12 + plaintext_bytes + 16) +
                                 base64url_length(12) + base64url_length(16) + 10 + 27;
    return 7 + base64url_length(envelope);
}

// The longest vault text read. A vault holds the trust store's rows, and
// trust.json is never read past store_file::kMaxFileBytes (its rows are
// written there with more white space than in a vault), so every vault this
// or another installation can export fits; a longer text is refused before
// anything of it is decoded.
inline constexpr std::size_t kVaultMaxTextBytes = vault_text_length(store_file::kMaxFileBytes);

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
    std::uint64_t iterations = 0;
};

std::string write_vault_envelope(const VaultEnvelope& envelope);
// Takes the text with or without its "CRVNV1:" prefix and surrounding white
// space, of at most kVaultMaxTextBytes bytes once trimmed; a salt, a 12-byte
// nonce, sealed bytes and an accepted work factor (a JSON integer, never cut
// to 32 bits) are required.
std::expected<VaultEnvelope, VaultEnvelopeError> read_vault_envelope(std::string_view vault);

}  // namespace crvn::engine
