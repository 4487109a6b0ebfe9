/*
 * Keeps the list of trusted devices in memory and mirrors it to a JSON file that has a backup
 * beside it. The path is set first and then loaded; without a path the rows live in memory alone.
 * Operations that change trust copy rows_, edit it and hand the copy to commit, which saves and
 * restores the copy if the write fails. unsaved_ tells such a failed write apart from a call that
 * found nothing to do, and current_unusable_ remembers that the file on disk could not be read,
 * which is passed on to the next save.
 */
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/store/store_file.h>
#include <crvn/store/trust_store.h>

#include <algorithm>

namespace crvn::trust_store {
namespace {

constexpr std::string_view kTrustTarget = "crvn_engine::trust_store";

constexpr store_file::SaveEvents kSaveEvents{
    .target = kTrustTarget,
    .backup_failed = "trust.json backup copy failed",
    .serialize_failed = "trust.json serialize failed",
    .write_failed = "trust.json write failed",
};

// Used on rows read from disk, before normalize. A row without a known suffix could be matched by
// id alone, so it does not survive a load.
void drop_unknown_suffixes(std::vector<TrustRecord>& rows) {
    std::erase_if(rows,
                  [](const TrustRecord& r) { return !is_known_suffix(r.fingerprint_suffix); });
}

}  // namespace

// Empty and "0000" both count as no fingerprint. Such values must not be used to match rows, or
// unrelated devices sharing the placeholder would be taken for one.
bool is_known_suffix(std::string_view suffix) {
    return !suffix.empty() && suffix != "0000";
}

std::string TrustError::to_string() const {
    switch (kind_) {
        case Kind::no_row:
            return "no trust row for device " + id_;
        case Kind::key_mismatch:
            return "public key does not hash to the trusted device id";
        case Kind::bound_to_other_key:
            return "trust row already bound to a different public key";
        case Kind::revoked:
            return "device " + id_ + " is revoked";
        case Kind::not_written:
            return "trust row of " + id_ + " could not be written";
    }
    return {};
}

TrustStore::TrustStore(const platform::Clock& clock) : clock_(&clock) {}

// Only switches the path: rows_ stays as it was until load is called. The flag is reset because it
// described the previous file.
void TrustStore::set_path(std::optional<std::filesystem::path> path) {
    path_ = std::move(path);
    current_unusable_ = false;
}

void TrustStore::load() {
    if (!path_) {
        return;
    }
    auto bytes = store_file::read_file(*path_);
    // A missing file is a first start. Any other read error is treated like
    // a corrupt file: starting empty would let the next save replace every
    // trusted device with the one just added.
    if (!bytes && store_file::is_missing(bytes.error())) {
        // No file means no rows, and nothing is written until the first change.
        rows_.clear();
        return;
    }
    auto parsed = bytes ? parse_records(*bytes)
                        : std::expected<std::vector<TrustRecord>, std::string>(
                              std::unexpected(bytes.error().message()));
    if (parsed) {
        // Counted before the unknown suffixes are dropped, so dropped and merged rows both trigger
        // the rewrite. With three rows, one of suffix "0000" and two sharing "a1b2", normalize
        // returns 1, which differs from 3, and the cleaned list is saved. A file that is already
        // in order is left untouched.
        const std::size_t count = parsed->size();
        rows_ = std::move(*parsed);
        drop_unknown_suffixes(rows_);
        if (normalize() != count) {
            save();
        }
        return;
    }

    log::warn(kTrustTarget, "trust.json parse failed; attempting backup recovery",
              {{"error", parsed.error()}});
    // Set before the backup is tried, so it stays set on each path below that does not end with a
    // good trust.json on disk. save() then knows that the current file is not a valid version.
    current_unusable_ = true;
    auto backup_bytes = store_file::read_file(store::backup_path(*path_));
    auto backup = backup_bytes ? parse_records(*backup_bytes)
                               : std::expected<std::vector<TrustRecord>, std::string>(
                                     std::unexpected(backup_bytes.error().message()));
    if (!backup) {
        log::error(kTrustTarget, "trust.json and backup both unreadable; starting empty",
                   {{"main_error", parsed.error()}, {"bak_error", backup.error()}});
        rows_.clear();
        return;
    }
    rows_ = std::move(*backup);
    drop_unknown_suffixes(rows_);
    normalize();
    log::warn(kTrustTarget, "trust.json recovered from backup",
              {{"recovered", true}, {"records", rows_.size()}});
    // Straight to trust.json: the backup stays as it is.
    std::string document;
    try {
        document = records_to_pretty(rows_);
    } catch (const std::exception&) {
        // The recovered rows stay in use in memory, and the flag stays set, so a later save still
        // treats the file on disk as unusable.
        return;
    }
    if (auto written = partial_file::write_atomic(*path_, document, store_file::kFileMode);
        !written) {
        log::warn(kTrustTarget, "trust.json recovery write failed",
                  {{"error", written.error().message()}});
        return;
    }
    current_unusable_ = false;
}

// Also returns false when there is no path. commit checks the path first, so a store that lives in
// memory alone does not count as a failed write there.
bool TrustStore::save() {
    if (!path_) {
        return false;
    }
    const bool saved = store_file::save(
        *path_,
        [this] { return std::expected<std::string, std::string>(records_to_pretty(rows_)); },
        kSaveEvents, !current_unusable_);
    if (saved) {
        current_unusable_ = false;
    }
    return saved;
}

// Rebuilds rows_ in order, matching each row against those already kept: first by known suffix,
// then by id. Returns the number of rows left, which load compares with the number it read.
std::size_t TrustStore::normalize() {
    std::vector<TrustRecord> merged;
    merged.reserve(rows_.size());
    for (TrustRecord& row : rows_) {
        if (is_known_suffix(row.fingerprint_suffix)) {
            const auto same = std::find_if(merged.begin(), merged.end(), [&](const TrustRecord& m) {
                return m.fingerprint_suffix == row.fingerprint_suffix;
            });
            if (same != merged.end()) {
                if (row.trusted_at < same->trusted_at) {
                    continue;
                }
                // The newer row (or the later one on a tie) wins, but a key
                // already verified for this device is not thrown away, and a
                // merge never lifts a revocation: only an explicit unrevoke
                // does.
                std::string inherited_key = std::move(same->identity_pubkey);
                const std::optional<std::uint64_t> inherited_revocation = same->revoked_at;
                *same = std::move(row);
                if (same->identity_pubkey.empty()) {
                    same->identity_pubkey = std::move(inherited_key);
                }
                if (!same->revoked_at) {
                    same->revoked_at = inherited_revocation;
                }
                continue;
            }
        }
        // Reached by rows whose suffix is unknown or not yet in merged. Here the first row with an
        // id stays, whatever the trusted_at values are.
        const bool id_taken = std::any_of(merged.begin(), merged.end(),
                                          [&](const TrustRecord& m) { return m.id == row.id; });
        if (!id_taken) {
            merged.push_back(std::move(row));
        }
    }
    rows_ = std::move(merged);
    return rows_.size();
}

// The caller must copy rows_ before its first edit and pass that copy in. Without a path the
// change is accepted in memory and counts as success. Restoring the copy replaces the contents of
// rows_, so iterators and references into it must not be used after a failed commit.
bool TrustStore::commit(std::vector<TrustRecord> before) {
    unsaved_ = false;
    if (!path_ || save()) {
        return true;
    }
    unsaved_ = true;
    // A trust change that is gone after a restart is no change: the caller
    // reports it as failed, and the rows say what the file says.
    rows_ = std::move(before);
    return false;
}

bool TrustStore::upsert(std::string_view id, std::string_view name,
                        std::string_view fingerprint_suffix,
                        std::optional<std::string_view> sas_binding) {
    std::vector<TrustRecord> before = rows_;
    const bool known = is_known_suffix(fingerprint_suffix);
    auto row = rows_.end();
    // The suffix is tried before the id, so a known device that comes back under a new id keeps
    // its row. With a row of id A and suffix "a1b2", a call for id B and "a1b2" renames that row
    // to B instead of adding a second one.
    if (known) {
        row = std::find_if(rows_.begin(), rows_.end(), [&](const TrustRecord& r) {
            return r.fingerprint_suffix == fingerprint_suffix;
        });
        if (row != rows_.end()) {
            row->id = std::string(id);
            row->name = std::string(name);
        }
    }
    if (row == rows_.end()) {
        row = std::find_if(rows_.begin(), rows_.end(),
                           [&](const TrustRecord& r) { return r.id == id; });
        if (row != rows_.end()) {
            row->name = std::string(name);
            // A row found by id keeps its stored suffix when the caller has no known one to offer.
            if (known) {
                row->fingerprint_suffix = std::string(fingerprint_suffix);
            }
        }
    }
    if (row == rows_.end()) {
        // Without a known suffix no new row is made. This returns true because no write failed, so
        // true does not prove that the device now has a row.
        if (!known) {
            return true;
        }
        rows_.push_back(TrustRecord{
            .id = std::string(id),
            .name = std::string(name),
            .fingerprint_suffix = std::string(fingerprint_suffix),
            .trusted_at = now(),
            .sas_binding = std::string(sas_binding.value_or("")),
            .identity_pubkey = {},
            .revoked_at = std::nullopt,
        });
        // push_back may have moved the rows, so row is not touched again and this branch finishes
        // on its own.
        normalize();
        return commit(std::move(before));
    }
    // An existing row gets a new trust time, but revoked_at is left alone: trusting a revoked
    // device again does not lift the revocation.
    row->trusted_at = now();
    // A missing or empty binding keeps the one already stored.
    if (sas_binding && !sas_binding->empty()) {
        row->sas_binding = std::string(*sas_binding);
    }
    // The suffix match above may have given the row an id that another row already holds.
    normalize();
    return commit(std::move(before));
}

// Moves a row to a new id and leaves it without a key, so bind_identity_key can accept the key of
// the new id. False means equal ids, no row for old_id or a failed write; unsaved_ is true just
// for the last.
bool TrustStore::migrate_id(std::string_view old_id, std::string_view new_id, std::string_view name,
                            std::string_view fingerprint_suffix) {
    unsaved_ = false;
    if (old_id == new_id) {
        return false;
    }
    const auto row = std::find_if(rows_.begin(), rows_.end(),
                                  [&](const TrustRecord& r) { return r.id == old_id; });
    if (row == rows_.end()) {
        return false;
    }
    std::vector<TrustRecord> before = rows_;
    row->id = std::string(new_id);
    row->name = std::string(name);
    if (is_known_suffix(fingerprint_suffix)) {
        row->fingerprint_suffix = std::string(fingerprint_suffix);
    }
    // The old id's key cannot belong to the new id.
    row->identity_pubkey.clear();
    row->trusted_at = now();
    return commit(std::move(before));
}

std::expected<void, TrustError> TrustStore::bind_identity_key(std::string_view id,
                                                              const crypto::Key32& public_key) {
    const auto row =
        std::find_if(rows_.begin(), rows_.end(), [&](const TrustRecord& r) { return r.id == id; });
    if (row == rows_.end()) {
        return std::unexpected(TrustError(TrustError::Kind::no_row, std::string(id)));
    }
    // Checked before the key is looked at, so a revoked device cannot gain a key until unrevoke
    // has cleared the mark.
    if (row->revoked_at) {
        return std::unexpected(TrustError(TrustError::Kind::revoked, std::string(id)));
    }
    // The id is derived from the key, so a key that does not hash to it belongs to another device.
    // This comes before the comparison with the stored key, so such a key is reported as
    // key_mismatch even when the row is already bound.
    if (crypto::device_id_from_key(public_key) != id) {
        return std::unexpected(TrustError(TrustError::Kind::key_mismatch, std::string(id)));
    }
    const std::string hex = crypto::public_key_hex(public_key);
    if (!row->identity_pubkey.empty()) {
        // Binding the same key again succeeds without a write, so callers may repeat it. A
        // different key never replaces a stored one here.
        if (row->identity_pubkey == hex) {
            return {};
        }
        return std::unexpected(TrustError(TrustError::Kind::bound_to_other_key, std::string(id)));
    }
    std::vector<TrustRecord> before = rows_;
    row->identity_pubkey = hex;
    if (!commit(std::move(before))) {
        return std::unexpected(TrustError(TrustError::Kind::not_written, std::string(id)));
    }
    return {};
}

bool TrustStore::forget(std::string_view id) {
    unsaved_ = false;
    std::vector<TrustRecord> before = rows_;
    // A copy, because erase_if shifts the rows while its predicate still needs the suffix.
    std::optional<std::string> suffix;
    if (const auto row = std::find_if(rows_.begin(), rows_.end(),
                                      [&](const TrustRecord& r) { return r.id == id; });
        row != rows_.end()) {
        suffix = row->fingerprint_suffix;
    }
    // With a known suffix, other rows of the same device go too. With an empty or "0000" suffix
    // only the id counts, otherwise forgetting one device would remove the rest that share the
    // placeholder.
    const bool by_suffix = suffix && is_known_suffix(*suffix);
    const auto removed = std::erase_if(rows_, [&](const TrustRecord& r) {
        return r.id == id || (by_suffix && r.fingerprint_suffix == *suffix);
    });
    return removed > 0 && commit(std::move(before));
}

// Marks the row and keeps it, so the revocation survives a restart. A second call finds revoked_at
// set, keeps the first time and returns false without writing.
bool TrustStore::revoke(std::string_view id) {
    unsaved_ = false;
    std::vector<TrustRecord> before = rows_;
    bool changed = false;
    const std::uint64_t at = now();
    for (TrustRecord& row : rows_) {
        if (row.id == id && !row.revoked_at) {
            row.revoked_at = at;
            changed = true;
        }
    }
    return changed && commit(std::move(before));
}

// The one operation on an existing row that clears revoked_at. False with unsaved_ also false
// means no revoked row had this id.
bool TrustStore::unrevoke(std::string_view id) {
    unsaved_ = false;
    std::vector<TrustRecord> before = rows_;
    bool changed = false;
    for (TrustRecord& row : rows_) {
        if (row.id == id && row.revoked_at) {
            row.revoked_at.reset();
            changed = true;
        }
    }
    return changed && commit(std::move(before));
}

std::string TrustStore::export_records() const {
    std::vector<TrustRecord> active;
    std::copy_if(rows_.begin(), rows_.end(), std::back_inserter(active),
                 [](const TrustRecord& r) { return !r.revoked_at; });
    try {
        return records_to_compact(active);
    } catch (const std::exception&) {
        // Still a valid document, which import_records reads as zero rows.
        return "[]";
    }
}

// Adds rows and never alters existing ones. A device already present under the same id or suffix
// is skipped, even if revoked here, so an import cannot lift a revocation. Returns how many rows
// were added.
std::expected<std::size_t, std::string> TrustStore::import_records(std::string_view text) {
    auto imported = parse_records(text);
    if (!imported) {
        return std::unexpected("E_VAULT_FORMAT:" + imported.error());
    }
    std::vector<TrustRecord> before = rows_;
    std::size_t added = 0;
    for (TrustRecord& row : *imported) {
        if (row.id.empty() || !is_known_suffix(row.fingerprint_suffix)) {
            continue;
        }
        // rows_ grows inside this loop, so duplicates within the imported text are caught as well
        // and the first one wins.
        const bool present = std::any_of(rows_.begin(), rows_.end(), [&](const TrustRecord& r) {
            return r.id == row.id || r.fingerprint_suffix == row.fingerprint_suffix;
        });
        if (present) {
            continue;
        }
        rows_.push_back(std::move(row));
        ++added;
    }
    // When each row was skipped, nothing is written and the result is 0, not an error.
    if (added > 0 && !commit(std::move(before))) {
        return std::unexpected(std::string("E_TRUST_STORE"));
    }
    return added;
}

}  // namespace crvn::trust_store
