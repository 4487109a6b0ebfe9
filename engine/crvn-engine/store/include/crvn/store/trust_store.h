#pragma once
// The trusted devices, one row per device, kept in trust.json. Used under
// the engine's lock only.

#include <crvn/crypto/types.h>
#include <crvn/platform/clock.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::trust_store {

struct TrustRecord {
    std::string id;
    std::string name;
    std::string fingerprint_suffix;
    std::uint64_t trusted_at = 0;
    std::string sas_binding;      // "" when there is none
    std::string identity_pubkey;  // 64 lower-case hex digits, "" while unbound
    std::optional<std::uint64_t> revoked_at;

    bool operator==(const TrustRecord&) const = default;
};

// A suffix is known when it is neither empty nor exactly "0000".
bool is_known_suffix(std::string_view suffix);

// The rows of a trust.json document or a trust vault (a JSON array of rows,
// each an object or an array of the seven values in order).
std::expected<std::vector<TrustRecord>, std::string> parse_records(std::string_view text);
// Pretty form for trust.json, compact form for the vault.
std::string records_to_pretty(const std::vector<TrustRecord>& rows);
std::string records_to_compact(const std::vector<TrustRecord>& rows);

class TrustError {
  public:
    enum class Kind : std::uint8_t {
        no_row,
        key_mismatch,
        bound_to_other_key,
        revoked,
        not_written
    };

    TrustError(Kind kind, std::string id) : kind_(kind), id_(std::move(id)) {}

    Kind kind() const { return kind_; }
    std::string to_string() const;

  private:
    Kind kind_;
    std::string id_;
};

class TrustStore {
  public:
    explicit TrustStore(const platform::Clock& clock = platform::system_clock());

    // Without a path the store lives in memory only: load and save do nothing.
    void set_path(std::optional<std::filesystem::path> path);
    const std::optional<std::filesystem::path>& path() const { return path_; }

    const std::vector<TrustRecord>& records() const { return rows_; }
    // For callers that change rows themselves and then save.
    std::vector<TrustRecord>& records() { return rows_; }

    // Reads trust.json, dropping rows without a known suffix and merging
    // rows of one device; a corrupt file is recovered from its backup.
    void load();
    // Writes every row; failures are logged. Returns whether the file was
    // written.
    bool save();
    // The merge rule: one row per known suffix (the newest), then one per
    // id. Returns the new row count.
    std::size_t normalize();

    // Adds or refreshes a row. Returns false, with the rows as they were,
    // when the change could not be written (a memory-only store always
    // keeps it).
    bool upsert(std::string_view id, std::string_view name, std::string_view fingerprint_suffix,
                std::optional<std::string_view> sas_binding = std::nullopt);
    // Each of these gives false, with the rows as they were, when the change
    // could not be written; `unsaved()` then tells that from "no such row".
    bool migrate_id(std::string_view old_id, std::string_view new_id, std::string_view name,
                    std::string_view fingerprint_suffix);
    std::expected<void, TrustError> bind_identity_key(std::string_view id,
                                                      const crypto::Key32& public_key);
    bool forget(std::string_view id);
    bool revoke(std::string_view id);
    bool unrevoke(std::string_view id);
    // The last change asked for could not be written (and was undone).
    bool unsaved() const { return unsaved_; }

    // The rows that are not revoked, as a compact JSON array.
    std::string export_records() const;
    // Adds the rows of a vault that name a new device; returns how many, or
    // "E_VAULT_FORMAT:" followed by the reader's description, or
    // "E_TRUST_STORE" (nothing added) when the rows could not be written.
    std::expected<std::size_t, std::string> import_records(std::string_view text);

  private:
    // Saves a change, or puts `before` back when it could not be written.
    bool commit(std::vector<TrustRecord> before);
    std::uint64_t now() const { return clock_->now_unix_seconds(); }

    const platform::Clock* clock_;
    std::optional<std::filesystem::path> path_;
    std::vector<TrustRecord> rows_;
    // The file on disk is present but unusable; a save must not copy it over
    // the backup, which may be the only good copy.
    bool current_unusable_ = false;
    bool unsaved_ = false;
};

}  // namespace crvn::trust_store
