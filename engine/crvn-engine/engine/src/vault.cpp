// The trust vault: "CRVNV1:" + base64url of a sealed JSON envelope.
#include <crvn/common/base64url.h>
#include <crvn/common/log.h>
#include <crvn/crypto/aead.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/random.h>
#include <crvn/engine/engine.h>
#include <crvn/engine/vault_envelope.h>

#include <nlohmann/json.hpp>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

using nlohmann::json;

// A missing member and one that is not a string both read as an empty string, so the caller's
// emptiness and size checks cover them too.
std::string b64_member(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string write_vault_envelope(const VaultEnvelope& envelope) {
    json j = json::object();
    j["c"] = base64url::encode(envelope.sealed);
    j["n"] = base64url::encode(envelope.nonce);
    j["r"] = envelope.iterations;
    j["s"] = base64url::encode(envelope.salt);
    return "CRVNV1:" + base64url::encode(j.dump());
}

// Undoes write_vault_envelope. Each failure is a default VaultEnvelopeError except a work factor
// out of range, which also carries the count so that the caller can log it.
std::expected<VaultEnvelope, VaultEnvelopeError> read_vault_envelope(std::string_view vault) {
    const auto format = [] { return std::unexpected(VaultEnvelopeError{}); };
    std::string_view text = trim_unicode(vault);
    // The limit applies to the trimmed text, before decoding and parsing spend memory on it.
    if (text.size() > kVaultMaxTextBytes)
        return format();
    // The tag is optional: text without it is decoded as it stands.
    if (text.size() >= 7 && text.starts_with("CRVNV1:"))
        text.remove_prefix(7);
    auto bytes = base64url::decode(text);
    if (!bytes)
        return format();
    json j;
    try {
        j = json::parse(bytes->begin(), bytes->end());
    } catch (const json::exception&) {
        return format();
    }
    // Valid JSON of another kind, such as an array, becomes an object with no members and fails
    // the checks below as a format error.
    if (!j.is_object())
        j = json::object();
    VaultEnvelope envelope;
    auto salt = base64url::decode(b64_member(j, "s"));
    if (!salt)
        return format();
    auto nonce = base64url::decode(b64_member(j, "n"));
    if (!nonce)
        return format();
    auto sealed = base64url::decode(b64_member(j, "c"));
    if (!sealed)
        return format();
    // The count as written: a value past 32 bits is out of range, never cut
    // down to its low bits (2^32 + 600000 is not 600000).
    std::uint64_t iterations = 0;
    // Only JSON integers count. A negative number, a fraction such as 600000.5 or a string leaves
    // the count at 0, which is refused below as a format error and not as one out of range.
    if (const auto it = j.find("r"); it != j.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            iterations = it->get<std::uint64_t>();
        } else if (it->get<std::int64_t>() >= 0) {
            iterations = static_cast<std::uint64_t>(it->get<std::int64_t>());
        }
    }
    // The exact nonce size matters because the bytes are copied into a fixed array further down.
    if (salt->empty() || nonce->size() != envelope.nonce.size() || sealed->empty() ||
        iterations == 0) {
        return format();
    }
    // A bounded work factor keeps a crafted vault from holding its import for
    // hours, and a floor keeps weak ones out.
    if (iterations < kVaultMinIterations || iterations > kVaultMaxIterations)
        return std::unexpected(VaultEnvelopeError{true, iterations});
    // Narrowing must stay after the range check, which sees the full 64-bit value.
    envelope.iterations = static_cast<std::uint32_t>(iterations);
    envelope.salt = std::move(*salt);
    std::copy(nonce->begin(), nonce->end(), envelope.nonce.begin());
    envelope.sealed = std::move(*sealed);
    return envelope;
}

// The derived key is overwritten before its memory is given back.
VaultSealer::~VaultSealer() {
    std::fill(key.begin(), key.end(), std::uint8_t{0});
}

// Does the slow key derivation apart from the sealing, without needing an engine. Every call draws
// a fresh salt and nonce. Sealing two different texts with one sealer would repeat the nonce under
// the same key, so each vault needs its own.
Result<VaultSealer> prepare_vault_sealer(std::string_view pass_phrase) {
    // The minimum is counted in UTF-8 bytes after trimming, so three two-byte letters pass. The
    // key below is derived from the untrimmed phrase: spaces at its ends count, and opening the
    // vault needs them again.
    if (trim_unicode(pass_phrase).size() < 6)
        return fail("E_VAULT_WEAK_PASSPHRASE");
    VaultSealer sealer;
    sealer.salt.resize(16);
    crypto::random_bytes(sealer.salt);
    crypto::random_bytes(sealer.nonce);
    auto key =
        crypto::pbkdf2_sha256(crypto::as_bytes(pass_phrase), sealer.salt, kVaultIterations, 32);
    if (!key)
        return fail("E_VAULT_ENCRYPT");
    sealer.key = std::move(*key);
    return sealer;
}

Result<std::string> seal_trust_vault(const VaultSealer& sealer, std::string_view rows_json) {
    auto sealed = crypto::seal(sealer.key, sealer.nonce, crypto::as_bytes(rows_json));
    if (!sealed)
        return fail("E_VAULT_ENCRYPT");
    VaultEnvelope envelope;
    envelope.salt = sealer.salt;
    envelope.nonce = sealer.nonce;
    // This must be the count prepare_vault_sealer derived the key with, since the reader derives
    // its key from the number written here.
    envelope.iterations = kVaultIterations;
    envelope.sealed = std::move(*sealed);
    return write_vault_envelope(envelope);
}

// Reads the envelope, derives the key from its salt and count, then decrypts and parses the rows.
// It changes no trust state, so a failure at any step leaves the store as it was.
Result<std::vector<trust_store::TrustRecord>> open_trust_vault(std::string_view vault,
                                                               std::string_view pass_phrase) {
    auto envelope = read_vault_envelope(vault);
    if (!envelope) {
        // Only the log tells this case apart; the caller gets the same format error as for other
        // malformed vaults.
        if (envelope.error().iterations_out_of_range) {
            log::warn(kLogTarget, "trust vault refused",
                      {{"event", "vault_iterations_out_of_range"},
                       {"iterations", envelope.error().iterations}});
        }
        return fail("E_VAULT_FORMAT");
    }
    auto key = crypto::pbkdf2_sha256(crypto::as_bytes(pass_phrase), envelope->salt,
                                     envelope->iterations, 32);
    if (!key)
        return fail("E_VAULT_FORMAT");
    auto plain = crypto::open(*key, envelope->sealed);
    // Wiped before the result is looked at, so the failure path clears the key as well.
    std::fill(key->begin(), key->end(), std::uint8_t{0});
    // Decryption fails alike for a wrong pass phrase and for altered sealed bytes, so one code
    // stands for both.
    if (!plain)
        return fail("E_VAULT_BADSIG");
    const std::string plaintext(plain->begin(), plain->end());
    if (!is_valid_utf8(plaintext))
        return fail("E_VAULT_FORMAT");
    auto rows = trust_store::parse_records(plaintext);
    if (!rows)
        return fail("E_VAULT_FORMAT:" + rows.error());
    return std::move(*rows);
}

Result<std::string> Engine::export_trust_vault(std::string_view pass_phrase) const {
    auto sealer = prepare_vault_sealer(pass_phrase);
    if (!sealer)
        return std::unexpected(sealer.error());
    return seal_trust_vault(*sealer, trust_.export_records());
}

Result<std::uint32_t> Engine::import_trust_vault(std::string_view vault,
                                                 std::string_view pass_phrase) {
    auto rows = open_trust_vault(vault, pass_phrase);
    if (!rows)
        return std::unexpected(rows.error());
    return import_vault_rows(std::move(*rows));
}

// Filters the decrypted rows, then merges the rest into the trust store in one call. The result is
// the number the store reports as added, not the number of rows kept here.
Result<std::uint32_t> Engine::import_vault_rows(std::vector<trust_store::TrustRecord> rows) {
    // Rows whose identity key does not derive their id are refused; rows
    // without a key are kept.
    std::vector<trust_store::TrustRecord> kept;
    std::size_t refused = 0;
    for (auto& row : rows) {
        // This device's own row (a vault of a device that trusts it) is no
        // trust of its own.
        if (row.id == discovery_.local_id)
            continue;
        if (!row.identity_pubkey.empty()) {
            const auto parsed = crypto::parse_key_hex(row.identity_pubkey);
            // A key that does not parse is refused like one that derives another id.
            if (!parsed || crypto::device_id_from_key(*parsed) != row.id) {
                ++refused;
                continue;
            }
        }
        kept.push_back(std::move(row));
    }
    auto added = trust_.import_records(trust_store::records_to_compact(kept));
    if (!added)
        return fail(added.error());
    if (refused != 0) {
        log::warn(kLogTarget, "trust vault rows refused",
                  {{"event", "vault_rows_refused"},
                   {"refused", refused},
                   {"reason", "identity_key_does_not_derive_id"}});
    }
    log::info(kLogTarget, "trust vault imported",
              {{"event", "vault_imported"}, {"added", *added}, {"refused", refused}});
    // Reached only once the store has taken the rows, so the hub is synced with the trust state
    // after the import.
    sync_hub_state();
    return static_cast<std::uint32_t>(*added);
}

}  // namespace crvn::engine
