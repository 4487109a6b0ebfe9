// The JSON form of trust rows: trust.json (pretty) and the vault (compact).

#include <crvn/store/trust_store.h>

#include <array>

#include "json_io.h"

namespace crvn::trust_store {
namespace {

using store::json_io::Json;
using store::json_io::Ordered;

// read_row fetches values by their position in this list, so 3 is trustedAt and 6 is revokedAt.
// Inserting or reordering a name means renumbering the indexes there, and to_json spells the same
// keys out again and has to change with it.
constexpr std::array<std::string_view, 7> kFields = {
    "id", "name", "fingerprintSuffix", "trustedAt", "sasBinding", "identityPubkey", "revokedAt",
};

TrustRecord read_row(const Json& value) {
    const store::json_io::Record r(value, "TrustRecord", kFields);
    return TrustRecord{
        .id = r.text(0),
        .name = r.text(1),
        .fingerprint_suffix = r.text(2),
        .trusted_at = r.u64(3),
        .sas_binding = r.text_or_empty(4),
        .identity_pubkey = r.text_or_empty(5),
        .revoked_at = r.u64_or_null(6),
    };
}

Ordered to_json(const std::vector<TrustRecord>& rows) {
    Ordered array = Ordered::array();
    for (const TrustRecord& row : rows) {
        // Keys come out in the order they are assigned here, and the golden test compares the
        // written text byte for byte, so moving one of these lines changes the file format.
        Ordered o = Ordered::object();
        o["id"] = row.id;
        o["name"] = row.name;
        o["fingerprintSuffix"] = row.fingerprint_suffix;
        o["trustedAt"] = row.trusted_at;
        o["sasBinding"] = row.sas_binding;
        o["identityPubkey"] = row.identity_pubkey;
        // A row that is not revoked still gets the key, with null as its value.
        o["revokedAt"] = row.revoked_at ? Ordered(*row.revoked_at) : Ordered(nullptr);
        array.push_back(std::move(o));
    }
    return array;
}

}  // namespace

std::expected<std::vector<TrustRecord>, std::string> parse_records(std::string_view text) {
    auto json = store::json_io::parse(text);
    if (!json) {
        return std::unexpected(json.error());
    }
    // A FormatError thrown for one row discards the rows already read. Callers get the full list
    // or an error, so one malformed row sends load to the backup and makes import_records add
    // nothing.
    try {
        const Json& array = store::json_io::expect_array(*json, "an array of TrustRecord");
        std::vector<TrustRecord> rows;
        rows.reserve(array.size());
        for (const Json& value : array) {
            rows.push_back(read_row(value));
        }
        return rows;
    } catch (const store::json_io::FormatError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::string records_to_pretty(const std::vector<TrustRecord>& rows) {
    return store::json_io::pretty(to_json(rows));
}

std::string records_to_compact(const std::vector<TrustRecord>& rows) {
    return store::json_io::compact(to_json(rows));
}

}  // namespace crvn::trust_store
