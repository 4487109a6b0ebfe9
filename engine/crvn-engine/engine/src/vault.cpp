// The trust vault: "CRVNV1:" + base64url of a sealed JSON envelope.
#include <crvn/common/base64url.h>
#include <crvn/common/log.h>
#include <crvn/crypto/aead.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/kdf.h>
#include <crvn/crypto/random.h>
#include <crvn/engine/engine.h>

#include <nlohmann/json.hpp>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

using nlohmann::json;

std::string b64_member(const json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<std::string> Engine::export_trust_vault(std::string_view pass_phrase) const {
    if (trim_unicode(pass_phrase).size() < 6)
        return fail("E_VAULT_WEAK_PASSPHRASE");
    std::array<std::uint8_t, 16> salt{};
    crypto::random_bytes(salt);
    crypto::Nonce12 nonce{};
    crypto::random_bytes(nonce);
    auto key = crypto::pbkdf2_sha256(crypto::as_bytes(pass_phrase), salt, kVaultIterations, 32);
    if (!key)
        return fail("E_VAULT_ENCRYPT");
    const std::string plaintext = trust_.export_records();
    auto sealed = crypto::seal(*key, nonce, crypto::as_bytes(plaintext));
    std::fill(key->begin(), key->end(), std::uint8_t{0});
    if (!sealed)
        return fail("E_VAULT_ENCRYPT");
    json envelope = json::object();
    envelope["c"] = base64url::encode(*sealed);
    envelope["n"] = base64url::encode(nonce);
    envelope["r"] = kVaultIterations;
    envelope["s"] = base64url::encode(salt);
    return "CRVNV1:" + base64url::encode(envelope.dump());
}

Result<std::uint32_t> Engine::import_trust_vault(std::string_view vault,
                                                 std::string_view pass_phrase) {
    std::string_view text = trim_unicode(vault);
    if (text.size() >= 7 && text.starts_with("CRVNV1:"))
        text.remove_prefix(7);
    auto bytes = base64url::decode(text);
    if (!bytes)
        return fail("E_VAULT_FORMAT");
    json envelope;
    try {
        envelope = json::parse(bytes->begin(), bytes->end());
    } catch (const json::exception&) {
        return fail("E_VAULT_FORMAT");
    }
    if (!envelope.is_object())
        envelope = json::object();
    auto salt = base64url::decode(b64_member(envelope, "s"));
    if (!salt)
        return fail("E_VAULT_FORMAT");
    auto nonce = base64url::decode(b64_member(envelope, "n"));
    if (!nonce)
        return fail("E_VAULT_FORMAT");
    auto sealed = base64url::decode(b64_member(envelope, "c"));
    if (!sealed)
        return fail("E_VAULT_FORMAT");
    std::uint32_t iterations = 0;
    if (const auto it = envelope.find("r"); it != envelope.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            iterations = static_cast<std::uint32_t>(it->get<std::uint64_t>() & 0xFFFFFFFF);
        } else if (it->get<std::int64_t>() >= 0) {
            iterations = static_cast<std::uint32_t>(it->get<std::int64_t>() & 0xFFFFFFFF);
        }
    }
    if (salt->empty() || nonce->size() != 12 || sealed->empty() || iterations == 0) {
        return fail("E_VAULT_FORMAT");
    }
    // The derivation runs under the engine lock: a bounded work factor keeps a
    // crafted vault from stalling the engine, and a floor keeps weak ones out.
    if (iterations < kVaultMinIterations || iterations > kVaultMaxIterations) {
        log::warn(kLogTarget, "trust vault refused",
                  {{"event", "vault_iterations_out_of_range"}, {"iterations", iterations}});
        return fail("E_VAULT_FORMAT");
    }
    auto key = crypto::pbkdf2_sha256(crypto::as_bytes(pass_phrase), *salt, iterations, 32);
    if (!key)
        return fail("E_VAULT_FORMAT");
    auto plain = crypto::open(*key, *sealed);
    std::fill(key->begin(), key->end(), std::uint8_t{0});
    if (!plain)
        return fail("E_VAULT_BADSIG");
    const std::string plaintext(plain->begin(), plain->end());
    if (!is_valid_utf8(plaintext))
        return fail("E_VAULT_FORMAT");

    // Rows whose identity key does not derive their id are refused; rows
    // without a key are kept.
    auto rows = trust_store::parse_records(plaintext);
    if (!rows)
        return fail("E_VAULT_FORMAT:" + rows.error());
    std::vector<trust_store::TrustRecord> kept;
    std::size_t refused = 0;
    for (auto& row : *rows) {
        // This device's own row (a vault of a device that trusts it) is no
        // trust of its own.
        if (row.id == discovery_.local_id)
            continue;
        if (!row.identity_pubkey.empty()) {
            const auto parsed = crypto::parse_key_hex(row.identity_pubkey);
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
    sync_hub_state();
    return static_cast<std::uint32_t>(*added);
}

}  // namespace crvn::engine
