// trust.json and trust-vault texts: whatever parses is written back in both
// forms and reads as the same rows; importing and merging keep one row per
// known suffix.

#include <crvn/store/trust_store.h>

#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace crvn::trust_store;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto rows = parse_records(text);

    TrustStore store;
    const auto imported = store.import_records(text);
    // Parsing and importing must accept and refuse the same texts.
    CRVN_FUZZ_CHECK(rows.has_value() == imported.has_value());
    if (!rows) {
        CRVN_FUZZ_CHECK(imported.error().starts_with("E_VAULT_FORMAT:"));
        return 0;
    }
    CRVN_FUZZ_CHECK(parse_records(records_to_pretty(*rows)) == rows);
    CRVN_FUZZ_CHECK(parse_records(records_to_compact(*rows)) == rows);

    std::set<std::string> suffixes;
    for (const auto& r : store.records()) {
        CRVN_FUZZ_CHECK(!r.id.empty() && is_known_suffix(r.fingerprint_suffix));
        // insert reports false for a suffix already in the set, so a second row with it fails the
        // check.
        CRVN_FUZZ_CHECK(suffixes.insert(r.fingerprint_suffix).second);
    }
    // The store began empty, so the count returned by the import must equal its rows.
    CRVN_FUZZ_CHECK(store.records().size() == *imported);

    // Bypasses the import, so rows with unknown suffixes can be present; normalize need not make
    // those unique, hence the condition in the loop below.
    store.records() = *rows;
    const std::size_t merged = store.normalize();
    CRVN_FUZZ_CHECK(merged <= rows->size());
    suffixes.clear();
    for (const auto& r : store.records()) {
        if (is_known_suffix(r.fingerprint_suffix)) {
            CRVN_FUZZ_CHECK(suffixes.insert(r.fingerprint_suffix).second);
        }
    }
    // An export must stay readable even with such rows in the store.
    CRVN_FUZZ_CHECK(parse_records(store.export_records()).has_value());
    return 0;
}
