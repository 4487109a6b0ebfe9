/*
 * Checks how the trust store merges, updates, revokes, binds and exchanges device rows, and when
 * it writes them to disk. Tests place rows in memory or save them through the fixture, run one
 * operation, and compare the rows in memory with those read back from trust.json. Whether an
 * operation wrote at all is seen by making sure the file is absent beforehand. A fake clock makes
 * the times that the store stamps predictable.
 */
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/keys.h>
#include <crvn/platform/clock.h>
#include <crvn/store/trust_store.h>
#include <gtest/gtest.h>

#include "test_util.h"

namespace crvn::trust_store {
namespace {

using store::testing::read_text;
using store::testing::TempDir;
using store::testing::write_text;

// Far above the small times given to rows by hand, so a row that an operation has stamped stands
// out.
constexpr std::uint64_t kTrustNow = 1'700'000'000;

// The name is fixed and sas_binding empty; tests that care about either set it afterwards.
TrustRecord row(std::string id, std::string suffix, std::uint64_t trusted_at,
                std::string pubkey = "", std::optional<std::uint64_t> revoked = std::nullopt) {
    return TrustRecord{.id = std::move(id),
                       .name = "name",
                       .fingerprint_suffix = std::move(suffix),
                       .trusted_at = trusted_at,
                       .sas_binding = "",
                       .identity_pubkey = std::move(pubkey),
                       .revoked_at = revoked};
}

// A store at kTrustNow on a file in a fresh directory.
struct TrustFixture {
    // Declaration order is construction order: the clock has to exist before the store, and the
    // directory before the file path.
    TempDir dir;
    platform::FakeClock clock{kTrustNow};
    TrustStore store{clock};
    std::filesystem::path file = dir / "trust.json";

    TrustFixture() { store.set_path(file); }

    // Puts the rows in without merging them, so a test can start from duplicates. A failed
    // assertion here leaves this function only, not the test that called it.
    void seed(const std::vector<TrustRecord>& rows) {
        store.records() = rows;
        ASSERT_TRUE(store.save());
    }
    // Whether the operation just run wrote trust.json: tests delete the file
    // first and look whether it came back.
    bool written() const { return std::filesystem::exists(file); }
    void forget_file() { std::filesystem::remove(file); }
    // A missing or unreadable file looks the same as an empty list, so tests that expect no write
    // check written() instead.
    std::vector<TrustRecord> on_disk() const {
        return parse_records(read_text(file).value_or("")).value_or(std::vector<TrustRecord>{});
    }
};

TEST(TrustStoreNormalize, MergeRule) {
    struct Case {
        const char* what;
        std::vector<TrustRecord> in;
        std::vector<TrustRecord> out;
    };
    // Rows with the same known suffix, or the same id, are merged. In the first case c (time 20)
    // takes the place of a (time 10) at the front and inherits k1 because it has no key itself.
    // Inheritance runs one way: a dropped older row does not pass on its key. A revocation
    // survives the merge, so being trusted again under a new id does not undo it. For one id under
    // two suffixes the first row stays, even if the second is newer.
    const Case cases[] = {
        {"newer row of one suffix replaces the older in place, inheriting its key",
         {row("a", "s1", 10, "k1"), row("b", "s2", 10), row("c", "s1", 20)},
         {row("c", "s1", 20, "k1"), row("b", "s2", 10)}},
        {"older row of one suffix is dropped",
         {row("a", "s1", 20), row("c", "s1", 10, "k2")},
         {row("a", "s1", 20)}},
        {"on a tie the later row wins",
         {row("a", "s1", 10), row("c", "s1", 10)},
         {row("c", "s1", 10)}},
        {"a row with its own key keeps it",
         {row("a", "s1", 10, "k1"), row("c", "s1", 20, "k2")},
         {row("c", "s1", 20, "k2")}},
        {"a merge keeps the revocation of the replaced row",
         {row("a", "s1", 10, "", 5), row("b", "s1", 20)},
         {row("b", "s1", 20, "", 5)}},
        {"a revoked newer row stays revoked at its own time",
         {row("a", "s1", 10, "", 5), row("b", "s1", 20, "", 15)},
         {row("b", "s1", 20, "", 15)}},
        {"one id under two suffixes keeps the first",
         {row("a", "s1", 10), row("a", "s2", 30)},
         {row("a", "s1", 10)}},
        {"unknown suffixes merge by id only",
         {row("a", "", 10), row("a", "0000", 20), row("b", "", 5)},
         {row("a", "", 10), row("b", "", 5)}},
        {"distinct devices stay in order",
         {row("a", "s1", 3), row("b", "s2", 2), row("c", "s3", 1)},
         {row("a", "s1", 3), row("b", "s2", 2), row("c", "s3", 1)}},
    };
    for (const auto& c : cases) {
        TrustStore store;
        store.records() = c.in;
        // The return value is the number of rows left, not the number removed.
        EXPECT_EQ(store.normalize(), c.out.size()) << c.what;
        EXPECT_EQ(store.records(), c.out) << c.what;
    }
}

// An empty suffix and "0000" both count as unknown. Loading drops such rows entirely, whereas
// normalize() alone keeps them. The other two share s1, so c replaces a and takes over k1.
TEST(TrustStoreLoad, DropsUnknownSuffixesMergesAndRewritesAtOnce) {
    TrustFixture f;
    write_text(f.file, R"([
        {"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":10,"identityPubkey":"k1"},
        {"id":"z","name":"Z","fingerprintSuffix":"0000","trustedAt":10},
        {"id":"y","name":"Y","fingerprintSuffix":"","trustedAt":10},
        {"id":"c","name":"C","fingerprintSuffix":"s1","trustedAt":20}
    ])");
    f.store.load();
    const std::vector<TrustRecord> expected = {TrustRecord{.id = "c",
                                                           .name = "C",
                                                           .fingerprint_suffix = "s1",
                                                           .trusted_at = 20,
                                                           .sas_binding = "",
                                                           .identity_pubkey = "k1",
                                                           .revoked_at = std::nullopt}};
    EXPECT_EQ(f.store.records(), expected);
    // No save was called, so finding the merged row on disk shows that load wrote it.
    EXPECT_EQ(f.on_disk(), expected);
}

TEST(TrustStoreLoad, CleanFileIsNotRewritten) {
    TrustFixture f;
    // The key "future" is skipped in reading and would be lost in a rewrite, so comparing the
    // whole text detects even a rewrite with equal rows.
    const std::string compact =
        R"([{"id":"a","name":"A","fingerprintSuffix":"s1","trustedAt":10,"future":1}])";
    write_text(f.file, compact);
    f.store.load();
    EXPECT_EQ(f.store.records().size(), 1u);
    EXPECT_EQ(read_text(f.file), compact);
}

TEST(TrustStoreUpsert, Cases) {
    struct Case {
        const char* what;
        std::vector<TrustRecord> before;
        std::string id, name, suffix;
        // No value and an empty string are separate inputs, though both leave an existing binding
        // as it is.
        std::optional<std::string> sas;
        std::vector<TrustRecord> after;
        bool writes;
    };
    // Takes the row by value, so the table can adapt a fresh row in a single expression.
    auto named = [](TrustRecord r, std::string name, std::string sas = "") {
        r.name = std::move(name);
        r.sas_binding = std::move(sas);
        return r;
    };
    // A device is found by its known suffix or by its id, and the row found is stamped with the
    // current time. An unknown suffix neither adds a device nor overwrites a known suffix. A
    // revocation is never lifted by an upsert. In the last case b takes s1 from a: one row
    // remains, with id b, suffix s1 and no key, so kb from the s2 row is not carried over.
    const Case cases[] = {
        {"unknown suffix and unknown id changes nothing",
         {row("a", "s1", 10)},
         "b",
         "B",
         "0000",
         "sas",
         {row("a", "s1", 10)},
         false},
        {"empty suffix and unknown id changes nothing", {}, "b", "B", "", std::nullopt, {}, false},
        {"new device is appended with its binding",
         {row("a", "s1", 10)},
         "b",
         "B",
         "s2",
         "SAS1",
         {row("a", "s1", 10), named(row("b", "s2", kTrustNow), "B", "SAS1")},
         true},
        {"found by suffix takes the new id, so the old id disappears",
         {named(row("old", "s1", 10, "k1"), "Old", "S0")},
         "new",
         "New",
         "s1",
         std::nullopt,
         {named(row("new", "s1", kTrustNow, "k1"), "New", "S0")},
         true},
        {"found by id with an unknown suffix keeps its suffix",
         {row("a", "s1", 10)},
         "a",
         "Renamed",
         "0000",
         "",
         {named(row("a", "s1", kTrustNow), "Renamed")},
         true},
        {"found by id takes a known new suffix",
         {row("a", "s1", 10)},
         "a",
         "A",
         "s9",
         std::nullopt,
         {named(row("a", "s9", kTrustNow), "A")},
         true},
        {"a revoked device is refreshed and stays revoked",
         {row("a", "s1", 10, "k", 50)},
         "a",
         "A",
         "s1",
         std::nullopt,
         {named(row("a", "s1", kTrustNow, "k", 50), "A")},
         true},
        {"a new binding replaces the old one",
         {named(row("a", "s1", 10), "A", "OLD")},
         "a",
         "A",
         "s1",
         "NEW",
         {named(row("a", "s1", kTrustNow), "A", "NEW")},
         true},
        {"an empty binding keeps the old one",
         {named(row("a", "s1", 10), "A", "OLD")},
         "a",
         "A",
         "s1",
         "",
         {named(row("a", "s1", kTrustNow), "A", "OLD")},
         true},
        {"taking a suffix that another row has merges the two",
         {row("a", "s1", 10), row("b", "s2", 10, "kb")},
         "b",
         "B",
         "s1",
         std::nullopt,
         {named(row("b", "s1", kTrustNow), "B")},
         true},
    };
    for (const auto& c : cases) {
        TrustFixture f;
        // Set in memory without saving, so trust.json exists afterwards only if the upsert wrote
        // it.
        f.store.records() = c.before;
        // Converts to a view while keeping absent and empty apart. The view points into the table,
        // which outlives the call.
        const auto sas =
            c.sas ? std::optional<std::string_view>(*c.sas) : std::optional<std::string_view>();
        f.store.upsert(c.id, c.name, c.suffix, sas);
        EXPECT_EQ(f.store.records(), c.after) << c.what;
        EXPECT_EQ(f.written(), c.writes) << c.what;
        // Without a write there is no file, and on_disk() would return an empty list instead of
        // the unchanged rows.
        if (c.writes) {
            EXPECT_EQ(f.on_disk(), c.after) << c.what;
        }
    }
}

TEST(TrustStoreMigrateId, MovesTheRowWithoutMerging) {
    TrustFixture f;
    TrustRecord a = row("old", "s1", 10, "key", 99);
    a.sas_binding = "SAS";
    f.seed({a, row("new", "s2", 10)});
    f.forget_file();

    // Moving an id to itself and moving an id that has no row are both refused, without a write.
    EXPECT_FALSE(f.store.migrate_id("old", "old", "N", "s1"));
    EXPECT_FALSE(f.store.migrate_id("missing", "x", "N", "s1"));
    EXPECT_FALSE(f.written());

    // The unknown suffix leaves s1 in place, and the time becomes the current one. The binding and
    // the revocation move along, but the key is cleared: a key must hash to the id of its row, and
    // the id has changed.
    ASSERT_TRUE(f.store.migrate_id("old", "new", "Moved", "0000"));
    TrustRecord moved = row("new", "s1", kTrustNow, "", 99);
    moved.name = "Moved";
    moved.sas_binding = "SAS";
    // Two rows now share the id until the next merge.
    const std::vector<TrustRecord> expected = {moved, row("new", "s2", 10)};
    EXPECT_EQ(f.store.records(), expected);
    EXPECT_EQ(f.on_disk(), expected);

    // Both rows now have the id "new"; the first one is moved, and this time the known suffix s7
    // is taken over.
    ASSERT_TRUE(f.store.migrate_id("new", "newer", "Moved", "s7"));
    EXPECT_EQ(f.store.records()[0].fingerprint_suffix, "s7");
}

// Two key pairs from fixed seeds, so ids and texts are the same in each run. The id and hex are
// computed from `key` and therefore have to be declared after it.
struct Keys {
    crypto::IdentityKey key = crypto::identity_key_from_seed(crypto::Key32{1, 2, 3});
    crypto::IdentityKey other = crypto::identity_key_from_seed(crypto::Key32{9, 9, 9});
    std::string id = crypto::device_id_from_key(key.public_key());
    std::string hex = crypto::public_key_hex(key.public_key());
};

// Each row is set up to fail a different check of the same call. The id belongs to k.key, so
// k.other is refused because it hashes to another id, even though the row has no key yet.
TEST(TrustStoreBindIdentityKey, Errors) {
    Keys k;
    struct Case {
        const char* what;
        TrustRecord row;
        // Points into the Keys object, which has to outlive the table.
        const crypto::IdentityKey* key;
        std::string text;
    };
    const Case cases[] = {
        {"no row", row("someone-else", "s1", 1), &k.key, "no trust row for device " + k.id},
        {"revoked", row(k.id, "s1", 1, "", 5), &k.key, "device " + k.id + " is revoked"},
        {"key of another device", row(k.id, "s1", 1), &k.other,
         "public key does not hash to the trusted device id"},
        {"bound to a different key", row(k.id, "s1", 1, std::string(64, 'a')), &k.key,
         "trust row already bound to a different public key"},
    };
    for (const auto& c : cases) {
        TrustFixture f;
        f.seed({c.row});
        f.forget_file();
        const auto result = f.store.bind_identity_key(k.id, c.key->public_key());
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().to_string(), c.text) << c.what;
        // A refused bind must leave no trace, neither in the row nor on disk.
        EXPECT_EQ(f.store.records(), std::vector<TrustRecord>{c.row}) << c.what;
        EXPECT_FALSE(f.written()) << c.what;
    }
}

TEST(TrustStoreBindIdentityKey, BindsOnceThenSucceedsWithoutWriting) {
    Keys k;
    TrustFixture f;
    f.seed({row(k.id, "s1", 1)});
    f.forget_file();
    ASSERT_TRUE(f.store.bind_identity_key(k.id, k.key.public_key()));
    // The key is stored as hex text, not as raw bytes.
    EXPECT_EQ(f.store.records()[0].identity_pubkey, k.hex);
    EXPECT_EQ(f.on_disk()[0].identity_pubkey, k.hex);

    // Binding the same key again is a success with nothing to change, so the file must not come
    // back.
    f.forget_file();
    ASSERT_TRUE(f.store.bind_identity_key(k.id, k.key.public_key()));
    EXPECT_FALSE(f.written());
}

TEST(TrustStoreForget, RemovesTheIdAndItsSuffix) {
    TrustFixture f;
    // Forgetting a removes both of its rows, and also b, which shares the suffix s1 and so stands
    // for the same device. Only c, with another id and suffix, remains.
    f.seed({row("a", "s1", 1), row("b", "s1", 2), row("c", "s2", 3), row("a", "s3", 4)});
    f.forget_file();
    EXPECT_FALSE(f.store.forget("unknown"));
    EXPECT_FALSE(f.written());

    ASSERT_TRUE(f.store.forget("a"));
    EXPECT_EQ(f.store.records(), std::vector<TrustRecord>{row("c", "s2", 3)});
    EXPECT_EQ(f.on_disk(), f.store.records());
}

TEST(TrustStoreForget, UnknownSuffixRemovesOnlyTheId) {
    TrustFixture f;
    // "0000" identifies no device. If it were matched like a real suffix, forgetting a would
    // remove b as well.
    f.store.records() = {row("a", "0000", 1), row("b", "0000", 2)};
    ASSERT_TRUE(f.store.forget("a"));
    EXPECT_EQ(f.store.records(), std::vector<TrustRecord>{row("b", "0000", 2)});
}

TEST(TrustStoreRevoke, MarksOnceAndOnlyOnce) {
    TrustFixture f;
    f.seed({row("a", "s1", 1), row("b", "s2", 2)});
    f.forget_file();
    ASSERT_TRUE(f.store.revoke("a"));
    EXPECT_EQ(f.store.records()[0].revoked_at, kTrustNow);
    EXPECT_FALSE(f.store.records()[1].revoked_at.has_value());
    EXPECT_EQ(f.on_disk(), f.store.records());

    f.forget_file();
    // Time moves on so that a second stamp would show as kTrustNow + 10 instead of the first
    // revocation time.
    f.clock.advance(std::chrono::seconds(10));
    EXPECT_FALSE(f.store.revoke("a"));
    EXPECT_FALSE(f.store.revoke("unknown"));
    EXPECT_EQ(f.store.records()[0].revoked_at, kTrustNow);
    EXPECT_FALSE(f.written());
}

TEST(TrustStoreVault, ExportLeavesOutRevokedRowsAndImportAddsOnlyNewDevices) {
    TrustFixture f;
    TrustRecord a = row("a", "s1", 1, "ka");
    a.sas_binding = "SASA";
    // Row b is revoked at 7 and must be missing from the export, while a keeps its key and
    // binding.
    f.seed({a, row("b", "s2", 2, "", 7)});
    const std::string vault = f.store.export_records();
    auto exported = parse_records(vault);
    ASSERT_TRUE(exported.has_value());
    EXPECT_EQ(*exported, std::vector<TrustRecord>{a});

    f.forget_file();
    // Importing a store's own export finds each device already present: it succeeds with a count
    // of 0 and writes nothing.
    EXPECT_EQ(f.store.import_records(vault), 0u);
    EXPECT_FALSE(f.written());

    // A second fixture has its own directory and store, so the device is new there and arrives
    // with its key and binding intact.
    TrustFixture other;
    EXPECT_EQ(other.store.import_records(vault), 1u);
    EXPECT_EQ(other.store.records(), std::vector<TrustRecord>{a});
    EXPECT_EQ(other.on_disk(), other.store.records());

    // A store without rows still exports a valid document, not an empty text, which would be
    // refused on import.
    TrustStore empty;
    EXPECT_EQ(empty.export_records(), "[]");
}

TEST(TrustStoreVault, ImportSkipsRowsThatNameNoNewDevice) {
    TrustFixture f;
    f.seed({row("a", "s1", 1)});
    // A row is added only if it has an id and a known suffix and neither is in the store yet,
    // counting rows added earlier in the same import. Of these eight, just the first n1 passes; it
    // then blocks n2 through s7 and the second n1 through its id.
    const std::string vault = records_to_compact({
        row("", "s5", 1),           // no id
        row("x", "0000", 1),        // unknown suffix
        row("y", "", 1),            // unknown suffix
        row("a", "s6", 1),          // id present
        row("z", "s1", 1),          // suffix present
        row("n1", "s7", 1, "", 3),  // new, taken as read (revoked too)
        row("n2", "s7", 1),         // suffix added earlier in this import
        row("n1", "s8", 1),         // id added earlier in this import
    });
    EXPECT_EQ(f.store.import_records(vault), 1u);
    // The imported row keeps its own time 1 and its revocation; it is not stamped with the current
    // time.
    EXPECT_EQ(f.store.records(),
              (std::vector<TrustRecord>{row("a", "s1", 1), row("n1", "s7", 1, "", 3)}));
}

// The vault is read by the strict rules for trust rows, so a null binding or one incomplete row
// refuses the whole text.
TEST(TrustStoreVault, MalformedVaultIsAFormatError) {
    const char* texts[] = {
        "{}",
        "not json",
        "[{\"id\":\"a\"}]",
        "[1]",
        "[] trailing",
        "",
        "[{\"id\":\"a\",\"name\":\"A\",\"fingerprintSuffix\":\"s\",\"trustedAt\":1,"
        "\"sasBinding\":null}]",
    };
    for (const char* text : texts) {
        TrustFixture f;
        const auto result = f.store.import_records(text);
        ASSERT_FALSE(result.has_value()) << text;
        // rfind with start position 0 can match only at the very beginning, so this tests for the
        // prefix; the next check wants some detail after it.
        EXPECT_EQ(result.error().rfind("E_VAULT_FORMAT:", 0), 0u) << result.error();
        EXPECT_GT(result.error().size(), std::string("E_VAULT_FORMAT:").size());
        // After a format error the store is as empty as before, and no file has been created.
        EXPECT_TRUE(f.store.records().empty());
        EXPECT_FALSE(f.written());
    }
}

}  // namespace
}  // namespace crvn::trust_store
