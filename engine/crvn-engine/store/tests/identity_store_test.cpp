/*
 * These tests pin how a device identity is named, created, loaded, migrated and refused. Most of
 * them prepare a temporary data directory and fake credential stores, call load_or_create with a
 * generated key, then compare the returned seed or error text with what is left in the stores, on
 * disk and in the log. The IdentityStore tests mostly pass a single store, while the
 * IdentityStores tests pass a keyring and a file store together with the identity-store file that
 * records which one is in use. Distinct seeds from seed_of show where a returned identity came
 * from.
 */
#include <crvn/common/base64url.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/platform/credentials_fake.h>
#include <crvn/platform/credentials_file.h>
#include <crvn/store/identity_store.h>
#include <gtest/gtest.h>

#include "probe_run.h"
#include "test_util.h"

namespace crvn::identity_store {
namespace {

namespace fs = std::filesystem;
using store::testing::count_of;
using store::testing::kNoSessionBus;
using store::testing::messages;
using store::testing::mode_of;
using store::testing::read_text;
using store::testing::run_probe;
using store::testing::TempDir;
using store::testing::write_text;

// Log messages compared as exact text. Each is expected once, on the start that creates or
// migrates the identity, and later starts log nothing.
const char* const kCreated = "startup identity persisted to protected store";
const char* const kMigrated = "plaintext identity.key migrated and removed";

// Builds a recognisable 32-byte seed of consecutive values: seed_of(1) is 1 to 32 and seed_of(50)
// is 50 to 81. The cast wraps modulo 256, so a high starting value is still well defined.
// Different starting values give different seeds, which lets a test tell a stored identity from
// the generated one.
crypto::Key32 seed_of(std::uint8_t first) {
    crypto::Key32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(first + i);
    }
    return seed;
}

// Turns the seed into the raw 32-byte content of a legacy identity.key file. That file holds the
// bytes themselves, whereas a credential holds their base64url text.
std::string bytes(const crypto::Key32& seed) {
    return std::string(seed.begin(), seed.end());
}

// One isolated start: a temporary data directory, an empty fake store, and seed_of(1) as the key a
// first start would adopt. Members are initialised in declaration order, so tmp has to stay above
// data, which is built from it.
struct IdentityFixture {
    TempDir tmp;
    fs::path data = tmp / "data";
    platform::FakeCredentialStore credentials;
    crypto::IdentityKey generated = crypto::identity_key_from_seed(seed_of(1));

    // The directory has to exist before a test writes identity.key or identity-store into it.
    IdentityFixture() { fs::create_directories(data); }
    // The credential name depends on the directory alone, so a test can plant or inspect the
    // secret that load_or_create will look up.
    platform::CredentialName name() const { return credential_name(data); }
    // Location of the plaintext key file that load_or_create migrates into the credential store.
    fs::path legacy() const { return data / "identity.key"; }
};

TEST(IdentityStore, NamesFollowTheCanonicalDirectory) {
    // The literal pins the derivation of the name. If the same directory produced another name, an
    // identity stored earlier would no longer be found under it. The path does not exist, so
    // naming must work without the directory being there.
    EXPECT_EQ(account_name("/nonexistent-crvn-test/data"), "identity-seed-6cf10a37b41e0ceb");
    // The target text is the account, a dot and the service name, in that order.
    EXPECT_EQ(credential_name("/nonexistent-crvn-test/data").target(),
              "identity-seed-6cf10a37b41e0ceb.Corvane Identity");

    TempDir tmp;
    fs::create_directories(tmp / "data");
    // The link gives the directory a second path, which must still lead to the same account name.
    fs::create_directory_symlink(tmp / "data", tmp / "link");
    const std::string canonical = canonical_dir_text(tmp / "data");
    // The canonical text ends in the last letter of "data", so it carries no trailing slash.
    EXPECT_EQ(canonical.back(), 'a');
    // Spellings of one directory: plain, with one or two trailing slashes, through a dot, through
    // a parent step and through the symbolic link. If one of them gave its own name, starting with
    // that spelling would miss the stored identity.
    const std::string spellings[] = {
        (tmp / "data").string(),    (tmp / "data").string() + "/",   (tmp / "data").string() + "//",
        (tmp / "data/./").string(), (tmp / "data/../data").string(), (tmp / "link").string(),
    };
    for (const auto& s : spellings) {
        EXPECT_EQ(canonical_dir_text(s), canonical) << s;
        EXPECT_EQ(account_name(s), account_name(tmp / "data")) << s;
    }
    // A different directory needs a different name, or two data directories would share one
    // identity. Here "other" has not been created.
    EXPECT_NE(account_name(tmp / "other"), account_name(tmp / "data"));
    // Removing trailing slashes must stop at the root, whose whole text is one slash.
    EXPECT_EQ(canonical_dir_text("/"), "/");
    // Bytes that are not UTF-8 name the directory through U+FFFD.
    EXPECT_EQ(canonical_dir_text("/nonexistent-crvn-test/\xff/"),
              "/nonexistent-crvn-test/\xef\xbf\xbd");

    // A relative path names the directory it resolves to.
    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is saved before this and put back
    // below. The checks in between are EXPECT, which continue after a failure, so a mismatch
    // cannot skip the restore.
    fs::current_path(tmp.path());
    EXPECT_EQ(account_name("data"), account_name(tmp / "data"));
    EXPECT_EQ(account_name("data/"), account_name(tmp / "data"));
    fs::current_path(cwd);
}

TEST(IdentityStore, ErrorTexts) {
    // The full texts are pinned because the tables below, and the log check in the keyring tests,
    // compare errors by their exact wording. The platform and io forms carry the underlying reason
    // after a colon, while the corrupted form takes no argument.
    EXPECT_EQ(IdentityError::platform("access denied").to_string(),
              "identity platform api failed: access denied");
    EXPECT_EQ(IdentityError::corrupted().to_string(),
              "identity credential corrupted; refusing to rotate");
    EXPECT_EQ(IdentityError::io("Permission denied").to_string(),
              "identity io failed: Permission denied");
}

// Covers both halves of the life of a new identity: the first call finds nothing and stores the
// generated key, the second finds it and ignores the key it is offered.
TEST(IdentityStore, FirstStartStoresTheGeneratedKeyThenReturnsIt) {
    IdentityFixture f;
    log::ScopedTestSink sink;
    auto first = load_or_create(f.data, f.generated, f.credentials);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    EXPECT_EQ(first->seed(), f.generated.seed());
    const auto created = sink.find(kCreated);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->level, log::Level::Info);
    EXPECT_EQ(created->target, "crvn_engine::identity_store");
    EXPECT_EQ(created->field("event"), "identity_created");

    const auto secret = f.credentials.secret(f.name());
    ASSERT_TRUE(secret.has_value());
    // A 32-byte seed is 256 bits, and at 6 bits a character that takes 43 characters. Padded
    // base64 would add one '=' to make 44, so the size and the search below together require the
    // unpadded form.
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_EQ(secret->find('='), std::string::npos);
    EXPECT_EQ(*secret, base64url::encode(f.generated.seed()));

    sink.clear();
    // The second start offers a different key, seed_of(100). Getting seed_of(1) back therefore
    // proves that the stored identity was used and not the argument.
    const auto other = crypto::identity_key_from_seed(seed_of(100));
    auto second = load_or_create(f.data, other, f.credentials);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->seed(), f.generated.seed());
    EXPECT_EQ(second->public_key(), f.generated.public_key());
    EXPECT_TRUE(sink.records().empty());
    // The count still stands at the single write of the first start, so loading an existing
    // identity does not rewrite it.
    EXPECT_EQ(f.credentials.writes(), 1u);
}

// With no credential stored, the key file takes precedence over the generated key: seed_of(50)
// must come back, not seed_of(1). Its raw bytes are stored as base64url text and the plaintext
// file is removed.
TEST(IdentityStore, LegacyKeyIsMigratedOnceAndDeleted) {
    IdentityFixture f;
    write_text(f.legacy(), bytes(seed_of(50)));
    log::ScopedTestSink sink;
    auto key = load_or_create(f.data, f.generated, f.credentials);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(key->seed(), seed_of(50));
    EXPECT_EQ(f.credentials.secret(f.name()), base64url::encode(seed_of(50)));
    EXPECT_FALSE(fs::exists(f.legacy()));
    // Comparing the whole list also rules out the creation message, since a migrated identity is
    // not a new one.
    EXPECT_EQ(messages(sink), std::vector<std::string>{kMigrated});
    EXPECT_EQ(sink.find(kMigrated)->field("event"), "identity_migrated_to_protected_store");

    sink.clear();
    // The key file is gone by now, so seed_of(50) can only come from the credential.
    auto again = load_or_create(f.data, f.generated, f.credentials);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->seed(), seed_of(50));
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(f.credentials.writes(), 1u);
}

// When a credential and a key file both exist, the credential decides: seed_of(7) is returned and
// seed_of(50) is dropped. The leftover plaintext is still deleted, but nothing is written or
// logged, because no migration took place.
TEST(IdentityStore, CredentialWinsOverALeftoverKeyFile) {
    IdentityFixture f;
    f.credentials.set_secret(f.name(), base64url::encode(seed_of(7)));
    write_text(f.legacy(), bytes(seed_of(50)));
    log::ScopedTestSink sink;
    auto key = load_or_create(f.data, f.generated, f.credentials);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->seed(), seed_of(7));
    EXPECT_FALSE(fs::exists(f.legacy()));
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(f.credentials.writes(), 0u);
}

// Every failure is reported and nothing is stored, so a damaged identity is
// never silently replaced by a new one.
TEST(IdentityStore, FailuresStoreNothing) {
    // One failing start. The fields up to write_error describe the state before the call, and kind
    // and text describe the expected error. The rows below are positional, so a new field or a
    // changed order has to be carried through each of them.
    struct Case {
        const char* what;
        std::optional<std::string> credential;  // stored secret
        std::optional<std::string> legacy;      // identity.key content
        // Makes identity.key a directory, so the path exists but cannot be read as a file. That
        // must be reported as an Io error and not be mistaken for a missing key, which would lead
        // to a new identity.
        bool legacy_is_folder = false;
        // Text the fake store fails with on reads, and below it on writes. An empty optional
        // leaves that operation working.
        std::optional<std::string> read_error;
        std::optional<std::string> write_error;
        IdentityError::Kind kind;
        std::string text;
    };
    // Valid base64url that decodes to one byte too few, so this row reaches the length check and
    // not the decoding error that "not*base64!" covers.
    const std::string seed31 = base64url::encode(std::string(31, 'x'));
    // The rows separate damaged from absent. An empty credential is still a stored credential, so
    // it counts as corrupted and does not trigger a first start. A good key file beside a damaged
    // credential is not used as a replacement either. Key files of 31 and 33 bytes bracket the one
    // accepted length, 32.
    const Case cases[] = {
        {"credential decodes to 31 bytes", seed31, std::nullopt, false, std::nullopt, std::nullopt,
         IdentityError::Kind::Corrupted, "identity credential corrupted; refusing to rotate"},
        {"credential decodes to 31 bytes beside a good key file", seed31, bytes(seed_of(3)), false,
         std::nullopt, std::nullopt, IdentityError::Kind::Corrupted,
         "identity credential corrupted; refusing to rotate"},
        {"credential does not decode", "not*base64!", std::nullopt, false, std::nullopt,
         std::nullopt, IdentityError::Kind::Corrupted,
         "identity credential corrupted; refusing to rotate"},
        {"empty credential", "", std::nullopt, false, std::nullopt, std::nullopt,
         IdentityError::Kind::Corrupted, "identity credential corrupted; refusing to rotate"},
        {"key file of 31 bytes", std::nullopt, std::string(31, 'k'), false, std::nullopt,
         std::nullopt, IdentityError::Kind::Corrupted,
         "identity credential corrupted; refusing to rotate"},
        {"key file of 33 bytes", std::nullopt, std::string(33, 'k'), false, std::nullopt,
         std::nullopt, IdentityError::Kind::Corrupted,
         "identity credential corrupted; refusing to rotate"},
        {"key file that cannot be read", std::nullopt, std::nullopt, true, std::nullopt,
         std::nullopt, IdentityError::Kind::Io, "identity io failed: Is a directory"},
        {"credential store read fails", std::nullopt, bytes(seed_of(3)), false, "locked keyring",
         std::nullopt, IdentityError::Kind::Platform,
         "identity platform api failed: locked keyring"},
        {"credential store write fails on first start", std::nullopt, std::nullopt, false,
         std::nullopt, "quota", IdentityError::Kind::Platform,
         "identity platform api failed: quota"},
        {"credential store write fails on migration", std::nullopt, bytes(seed_of(3)), false,
         std::nullopt, "quota", IdentityError::Kind::Platform,
         "identity platform api failed: quota"},
    };
    // Each row gets its own fixture, so no secret, file or injected failure carries over to the
    // next.
    for (const auto& c : cases) {
        IdentityFixture f;
        if (c.credential) {
            f.credentials.set_secret(f.name(), *c.credential);
        }
        if (c.legacy) {
            write_text(f.legacy(), *c.legacy);
        }
        if (c.legacy_is_folder) {
            fs::create_directory(f.legacy());
        }
        // Failures are switched on after the secret and the file have been planted, so they affect
        // the call under test and not its preparation.
        f.credentials.fail_reads(c.read_error);
        f.credentials.fail_writes(c.write_error);
        log::ScopedTestSink sink;

        auto key = load_or_create(f.data, f.generated, f.credentials);
        ASSERT_FALSE(key.has_value()) << c.what;
        EXPECT_EQ(key.error().kind(), c.kind) << c.what;
        EXPECT_EQ(key.error().to_string(), c.text) << c.what;
        // Stays at zero in the rows with an injected write error too, as the fake does not count a
        // write that failed.
        EXPECT_EQ(f.credentials.writes(), 0u) << c.what;
        // The stored secret must be exactly what it was before, including damaged text or no
        // secret at all.
        EXPECT_EQ(f.credentials.secret(f.name()), c.credential) << c.what;
        if (c.legacy) {
            // The key file has to survive a failed start. When the write fails during migration it
            // is the sole copy of the identity, so deleting it before the credential is stored
            // would lose it.
            EXPECT_EQ(read_text(f.legacy()), c.legacy) << c.what;
        }
        EXPECT_TRUE(sink.records().empty()) << c.what;
    }
}

// store_seed takes the seed directly and reports a failing store through the same Platform error
// that load_or_create gives.
TEST(IdentityStore, StoreSeedWritesTheEncodedSeed) {
    IdentityFixture f;
    ASSERT_TRUE(store_seed(f.data, seed_of(9), f.credentials));
    EXPECT_EQ(f.credentials.secret(f.name()), base64url::encode(seed_of(9)));
    f.credentials.fail_writes("denied");
    const auto failed = store_seed(f.data, seed_of(10), f.credentials);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "identity platform api failed: denied");
}

// The choice between the keyring and the file store, and the move from one
// to the other, per recorded store and per state of the keyring.
TEST(IdentityStores, KeyringFirstFileFallbackAndTheRecordedStore) {
    // Absent is passed to load_or_create as a null keyring pointer, Locked as a keyring that is
    // present but not ready, and Ready as one that is present and ready.
    enum class Keyring { Absent, Locked, Ready };
    // One start with two stores. The fields up to keyring_write_error set the scene, and the rest
    // give the result and what must remain in the keyring, the file store and the identity-store
    // file. The rows are positional, so field order matters here as well.
    struct Case {
        const char* what;
        // An empty optional means that identity-store does not exist, which is the state before a
        // first start has recorded its choice.
        std::optional<std::string> recorded;  // identity-store content
        Keyring keyring;
        std::optional<std::string> in_keyring;
        std::optional<std::string> in_file;
        std::optional<std::string> keyring_read_error = std::nullopt;
        std::optional<std::string> keyring_write_error = std::nullopt;
        // Outcome: the seed returned, or the error text.
        std::optional<crypto::Key32> seed;
        // Compared only when seed is empty; rows that succeed leave it as an empty string.
        std::string error;
        std::optional<std::string> after_keyring;
        std::optional<std::string> after_file;
        std::optional<std::string> after_recorded;
        std::vector<std::string> logged;
    };
    // Three secrets that cannot be confused: gen is the generated key, x is the identity under
    // test, and y is a conflicting one placed in the other store.
    const std::string gen = base64url::encode(seed_of(1));
    const std::string x = base64url::encode(seed_of(40));
    const std::string y = base64url::encode(seed_of(90));
    const std::string ss = "secret-service\n";
    const std::string file = "file\n";
    const char* const moved = "identity moved from the credential file into the Secret Service";
    // Expected when identity-store names the Secret Service but no keyring is passed. In that row
    // the file store holds x, and it must still not be used as a fallback.
    const std::string no_answer =
        "identity platform api failed: the Secret Service that holds this data directory's "
        "identity does not answer";
    // A ready keyring takes a new identity, otherwise the file store does. A file identity moves
    // once the keyring is ready: with "file" recorded and x in the file, the result is x in the
    // keyring, no file credential and "secret-service" recorded. If both hold x, the move is
    // simply completed; if they hold x and y, the start fails and changes nothing. A recorded
    // store that has lost its credential is an error, not a first start.
    const Case cases[] = {
        {"first start with a ready keyring",
         std::nullopt,
         Keyring::Ready,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         seed_of(1),
         "",
         gen,
         std::nullopt,
         ss,
         {kCreated}},
        {"first start without a keyring",
         std::nullopt,
         Keyring::Absent,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         seed_of(1),
         "",
         std::nullopt,
         gen,
         file,
         {kCreated}},
        {"first start with a locked keyring",
         std::nullopt,
         Keyring::Locked,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         seed_of(1),
         "",
         std::nullopt,
         gen,
         file,
         {kCreated}},
        {"file identity moves into the keyring",
         file,
         Keyring::Ready,
         std::nullopt,
         x,
         std::nullopt,
         std::nullopt,
         seed_of(40),
         "",
         x,
         std::nullopt,
         ss,
         {moved}},
        {"unrecorded file identity moves too",
         std::nullopt,
         Keyring::Ready,
         std::nullopt,
         x,
         std::nullopt,
         std::nullopt,
         seed_of(40),
         "",
         x,
         std::nullopt,
         ss,
         {moved}},
        {"a move stopped before it was recorded ends",
         file,
         Keyring::Ready,
         x,
         x,
         std::nullopt,
         std::nullopt,
         seed_of(40),
         "",
         x,
         std::nullopt,
         ss,
         {moved}},
        {"file identity stays while the keyring is locked",
         file,
         Keyring::Locked,
         std::nullopt,
         x,
         std::nullopt,
         std::nullopt,
         seed_of(40),
         "",
         std::nullopt,
         x,
         file,
         {}},
        {"keyring identity with a leftover file",
         ss,
         Keyring::Ready,
         x,
         y,
         std::nullopt,
         std::nullopt,
         seed_of(40),
         "",
         x,
         y,
         ss,
         {}},
        {"locked keyring still holds a recorded identity",
         ss,
         Keyring::Locked,
         x,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         seed_of(40),
         "",
         x,
         std::nullopt,
         ss,
         {}},
        {"keyring write fails during the move",
         file,
         Keyring::Ready,
         std::nullopt,
         x,
         std::nullopt,
         "locked",
         std::nullopt,
         "identity platform api failed: locked",
         std::nullopt,
         x,
         file,
         {}},
        {"keyring and file disagree",
         file,
         Keyring::Ready,
         y,
         x,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "identity platform api failed: the Secret Service and the credential file hold "
         "different identities for this data directory",
         y,
         x,
         file,
         {}},
        {"corrupted file credential is not moved",
         file,
         Keyring::Ready,
         std::nullopt,
         "bad*",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "identity credential corrupted; refusing to rotate",
         std::nullopt,
         "bad*",
         file,
         {}},
        {"recorded keyring does not answer at start",
         ss,
         Keyring::Absent,
         std::nullopt,
         x,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         no_answer,
         std::nullopt,
         x,
         ss,
         {}},
        {"recorded keyring stops answering",
         ss,
         Keyring::Ready,
         x,
         std::nullopt,
         "Timeout was reached",
         std::nullopt,
         std::nullopt,
         "identity platform api failed: Timeout was reached",
         x,
         std::nullopt,
         ss,
         {}},
        {"recorded keyring lost the credential",
         ss,
         Keyring::Ready,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "identity platform api failed: the Secret Service holds no identity for this data "
         "directory, though identity-store records it there",
         std::nullopt,
         std::nullopt,
         ss,
         {}},
        {"recorded file lost the credential",
         file,
         Keyring::Absent,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "identity platform api failed: the credential file holds no identity for this data "
         "directory, though identity-store records it there",
         std::nullopt,
         std::nullopt,
         file,
         {}},
        {"recorded file lost the credential, keyring ready",
         file,
         Keyring::Ready,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "identity platform api failed: the credential file holds no identity for this data "
         "directory, though identity-store records it there",
         std::nullopt,
         std::nullopt,
         file,
         {}},
        {"unknown recorded store",
         "keychain\n",
         Keyring::Ready,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "identity credential corrupted; refusing to rotate",
         std::nullopt,
         std::nullopt,
         "keychain\n",
         {}},
    };
    for (const auto& c : cases) {
        IdentityFixture f;
        // These two fakes stand for the keyring and the file store. The fixture's own store is not
        // used here; the fixture supplies the directory, the name and the generated key.
        platform::FakeCredentialStore keyring;
        platform::FakeCredentialStore files;
        if (c.recorded) {
            write_text(f.data / "identity-store", *c.recorded);
        }
        if (c.in_keyring) {
            keyring.set_secret(f.name(), *c.in_keyring);
        }
        if (c.in_file) {
            files.set_secret(f.name(), *c.in_file);
        }
        keyring.fail_reads(c.keyring_read_error);
        keyring.fail_writes(c.keyring_write_error);
        // The second member is the ready flag. The locked fake still answers reads, which is how a
        // recorded identity can be returned from a keyring that is not ready to take a new one.
        const platform::CredentialStores stores{c.keyring == Keyring::Absent ? nullptr : &keyring,
                                                c.keyring == Keyring::Ready, &files};
        log::ScopedTestSink sink;

        auto key = load_or_create(f.data, f.generated, stores);
        if (c.seed) {
            ASSERT_TRUE(key.has_value()) << c.what << ": " << key.error().to_string();
            EXPECT_EQ(key->seed(), *c.seed) << c.what;
        } else {
            ASSERT_FALSE(key.has_value()) << c.what;
            EXPECT_EQ(key.error().to_string(), c.error) << c.what;
        }
        // The state of both stores and of the record is checked in failing rows too, so an error
        // that had already changed one of them would show up here.
        EXPECT_EQ(keyring.secret(f.name()), c.after_keyring) << c.what;
        EXPECT_EQ(files.secret(f.name()), c.after_file) << c.what;
        EXPECT_EQ(read_text(f.data / "identity-store"), c.after_recorded) << c.what;
        // The complete list is compared, so an extra message fails a row just as a missing one
        // does.
        EXPECT_EQ(messages(sink), c.logged) << c.what;
    }
}

// Once moved, the identity is the keyring's alone: the file store is not
// consulted again and later starts are silent.
TEST(IdentityStores, MovedIdentityStaysInTheKeyring) {
    IdentityFixture f;
    platform::FakeCredentialStore keyring;
    platform::FakeCredentialStore files;
    files.set_secret(f.name(), base64url::encode(seed_of(40)));
    write_text(f.data / "identity-store", "file\n");
    const platform::CredentialStores stores{&keyring, true, &files};
    auto key = load_or_create(f.data, f.generated, stores);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(key->seed(), seed_of(40));
    // identity-store has been rewritten by the move at this point and must be readable and
    // writable by its owner alone.
    EXPECT_EQ(mode_of(f.data / "identity-store"), 0600u);

    // From here on a read of the file store returns an error, which would surface as a failed
    // start. This turns "not consulted" into something the loop can observe.
    files.fail_reads("must not be read");
    log::ScopedTestSink sink;
    // Runs a start with the keyring ready and one with it locked. Both offer seed_of(5), so
    // getting seed_of(40) back shows that the recorded keyring identity was used.
    for (const bool ready : {true, false}) {
        const platform::CredentialStores later{&keyring, ready, &files};
        auto again = load_or_create(f.data, crypto::identity_key_from_seed(seed_of(5)), later);
        ASSERT_TRUE(again.has_value()) << again.error().to_string();
        EXPECT_EQ(again->seed(), seed_of(40));
    }
    EXPECT_TRUE(sink.records().empty());
    // The single write is the move itself; planting a secret with set_secret does not count as a
    // write.
    EXPECT_EQ(keyring.writes(), 1u);
}

// Runs the probe as separate processes. Each run generates its own key, so equal ids have to come
// from what the first run stored under xdg and the data directory.
TEST(IdentityStore, SecondProcessOnTheSameDirectoryGetsTheSameDeviceId) {
    TempDir tmp;
    const fs::path xdg = tmp / "xdg";
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "elsewhere");

    const auto first = run_probe(xdg, (tmp / "data").string(), kNoSessionBus);
    ASSERT_EQ(first.status, 0) << first.log;
    ASSERT_EQ(first.id.size(), 37u) << first.id;  // 36-character id and a line feed
    // With no Secret Service the file store is chosen, said once.
    EXPECT_EQ(count_of(first.log, "credential store selected"), 1u) << first.log;
    EXPECT_EQ(count_of(first.log, "backend=file"), 1u) << first.log;
    const auto second = run_probe(xdg, (tmp / "data").string(), kNoSessionBus);
    ASSERT_EQ(second.status, 0);
    EXPECT_EQ(second.id, first.id);
    // The trailing slash must not change the credential name. The status needs no check of its
    // own, since a failed run would not print the same id.
    const auto slash = run_probe(xdg, (tmp / "data").string() + "/", kNoSessionBus);
    EXPECT_EQ(slash.id, first.id);
    // Another data directory under the same xdg folder gets its own identity, so the shared
    // credential folder keeps them apart by name.
    const auto other = run_probe(xdg, (tmp / "elsewhere").string(), kNoSessionBus);
    ASSERT_EQ(other.status, 0);
    EXPECT_NE(other.id, first.id);

    const fs::path folder = xdg / "corvane" / "credentials";
    // The seed is stored as readable text, so access rests on these modes: the folder is open to
    // its owner alone, and so is the file inside it.
    EXPECT_EQ(mode_of(folder), 0700u);
    // The file name is derived from the credential's target text, so the test finds the file the
    // probe wrote by computing the same name.
    const fs::path file =
        folder / platform::FileCredentialStore::file_name(credential_name(tmp / "data").target());
    EXPECT_EQ(mode_of(file), 0600u);
    const auto secret = read_text(file);
    ASSERT_TRUE(secret.has_value());
    // Exactly the 43 characters of the encoded seed, with no line feed after them.
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_EQ(read_text(tmp / "data" / "identity-store"), "file\n");
}

// Repeats the migration with the real file store in place of the fake, so the seed has to survive
// being written to disk and read back.
TEST(IdentityStore, FileBackendMigratesAndKeepsTheSeed) {
    TempDir tmp;
    fs::create_directories(tmp / "data");
    write_text(tmp / "data" / "identity.key", bytes(seed_of(77)));
    platform::FileCredentialStore credentials(tmp / "creds");
    const auto generated = crypto::identity_key_from_seed(seed_of(1));
    auto key = load_or_create(tmp / "data", generated, credentials);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(key->seed(), seed_of(77));
    EXPECT_FALSE(fs::exists(tmp / "data" / "identity.key"));

    // A second store object on the same folder shares no memory with the first, and identity.key
    // is gone, so seed_of(77) must come from the credential file.
    platform::FileCredentialStore reopened(tmp / "creds");
    auto again = load_or_create(tmp / "data", generated, reopened);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->seed(), seed_of(77));
}

}  // namespace
}  // namespace crvn::identity_store
