#include <crvn/common/base64url.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/platform/credentials_fake.h>
#include <crvn/platform/credentials_file.h>
#include <crvn/store/identity_store.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include "test_util.h"

namespace crvn::identity_store {
namespace {

namespace fs = std::filesystem;
using store::testing::messages;
using store::testing::mode_of;
using store::testing::read_text;
using store::testing::TempDir;
using store::testing::write_text;

const char* const kCreated = "startup identity persisted to protected store";
const char* const kMigrated = "plaintext identity.key migrated and removed";

crypto::Key32 seed_of(std::uint8_t first) {
    crypto::Key32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(first + i);
    }
    return seed;
}

std::string bytes(const crypto::Key32& seed) {
    return std::string(seed.begin(), seed.end());
}

struct Fixture {
    TempDir tmp;
    fs::path data = tmp / "data";
    platform::FakeCredentialStore credentials;
    crypto::IdentityKey generated = crypto::identity_key_from_seed(seed_of(1));

    Fixture() { fs::create_directories(data); }
    platform::CredentialName name() const { return credential_name(data); }
    fs::path legacy() const { return data / "identity.key"; }
};

TEST(IdentityStore, NamesFollowTheCanonicalDirectory) {
    EXPECT_EQ(account_name("/nonexistent-crvn-test/data"), "identity-seed-6cf10a37b41e0ceb");
    EXPECT_EQ(credential_name("/nonexistent-crvn-test/data").target(),
              "identity-seed-6cf10a37b41e0ceb.Corvane Identity");

    TempDir tmp;
    fs::create_directories(tmp / "data");
    fs::create_directory_symlink(tmp / "data", tmp / "link");
    const std::string canonical = canonical_dir_text(tmp / "data");
    EXPECT_EQ(canonical.back(), 'a');
    const std::string spellings[] = {
        (tmp / "data").string(),    (tmp / "data").string() + "/",   (tmp / "data").string() + "//",
        (tmp / "data/./").string(), (tmp / "data/../data").string(), (tmp / "link").string(),
    };
    for (const auto& s : spellings) {
        EXPECT_EQ(canonical_dir_text(s), canonical) << s;
        EXPECT_EQ(account_name(s), account_name(tmp / "data")) << s;
    }
    EXPECT_NE(account_name(tmp / "other"), account_name(tmp / "data"));
    EXPECT_EQ(canonical_dir_text("/"), "/");
    // Bytes that are not UTF-8 name the directory through U+FFFD.
    EXPECT_EQ(canonical_dir_text("/nonexistent-crvn-test/\xff/"),
              "/nonexistent-crvn-test/\xef\xbf\xbd");

    // A relative path names the directory it resolves to.
    const auto cwd = fs::current_path();
    fs::current_path(tmp.path());
    EXPECT_EQ(account_name("data"), account_name(tmp / "data"));
    EXPECT_EQ(account_name("data/"), account_name(tmp / "data"));
    fs::current_path(cwd);
}

TEST(IdentityStore, ErrorTexts) {
    EXPECT_EQ(IdentityError::platform("access denied").to_string(),
              "identity platform api failed: access denied");
    EXPECT_EQ(IdentityError::corrupted().to_string(),
              "identity credential corrupted; refusing to rotate");
    EXPECT_EQ(IdentityError::io("Permission denied").to_string(),
              "identity io failed: Permission denied");
}

TEST(IdentityStore, FirstStartStoresTheGeneratedKeyThenReturnsIt) {
    Fixture f;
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
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_EQ(secret->find('='), std::string::npos);
    EXPECT_EQ(*secret, base64url::encode(f.generated.seed()));

    sink.clear();
    const auto other = crypto::identity_key_from_seed(seed_of(100));
    auto second = load_or_create(f.data, other, f.credentials);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->seed(), f.generated.seed());
    EXPECT_EQ(second->public_key(), f.generated.public_key());
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(f.credentials.writes(), 1u);
}

TEST(IdentityStore, LegacyKeyIsMigratedOnceAndDeleted) {
    Fixture f;
    write_text(f.legacy(), bytes(seed_of(50)));
    log::ScopedTestSink sink;
    auto key = load_or_create(f.data, f.generated, f.credentials);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    EXPECT_EQ(key->seed(), seed_of(50));
    EXPECT_EQ(f.credentials.secret(f.name()), base64url::encode(seed_of(50)));
    EXPECT_FALSE(fs::exists(f.legacy()));
    EXPECT_EQ(messages(sink), std::vector<std::string>{kMigrated});
    EXPECT_EQ(sink.find(kMigrated)->field("event"), "identity_migrated_to_protected_store");

    sink.clear();
    auto again = load_or_create(f.data, f.generated, f.credentials);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->seed(), seed_of(50));
    EXPECT_TRUE(sink.records().empty());
    EXPECT_EQ(f.credentials.writes(), 1u);
}

TEST(IdentityStore, CredentialWinsOverALeftoverKeyFile) {
    Fixture f;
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
    struct Case {
        const char* what;
        std::optional<std::string> credential;  // stored secret
        std::optional<std::string> legacy;      // identity.key content
        bool legacy_is_folder = false;
        std::optional<std::string> read_error;
        std::optional<std::string> write_error;
        IdentityError::Kind kind;
        std::string text;
    };
    const std::string seed31 = base64url::encode(std::string(31, 'x'));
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
    for (const auto& c : cases) {
        Fixture f;
        if (c.credential) {
            f.credentials.set_secret(f.name(), *c.credential);
        }
        if (c.legacy) {
            write_text(f.legacy(), *c.legacy);
        }
        if (c.legacy_is_folder) {
            fs::create_directory(f.legacy());
        }
        f.credentials.fail_reads(c.read_error);
        f.credentials.fail_writes(c.write_error);
        log::ScopedTestSink sink;

        auto key = load_or_create(f.data, f.generated, f.credentials);
        ASSERT_FALSE(key.has_value()) << c.what;
        EXPECT_EQ(key.error().kind(), c.kind) << c.what;
        EXPECT_EQ(key.error().to_string(), c.text) << c.what;
        EXPECT_EQ(f.credentials.writes(), 0u) << c.what;
        EXPECT_EQ(f.credentials.secret(f.name()), c.credential) << c.what;
        if (c.legacy) {
            EXPECT_EQ(read_text(f.legacy()), c.legacy) << c.what;
        }
        EXPECT_TRUE(sink.records().empty()) << c.what;
    }
}

TEST(IdentityStore, StoreSeedWritesTheEncodedSeed) {
    Fixture f;
    ASSERT_TRUE(store_seed(f.data, seed_of(9), f.credentials));
    EXPECT_EQ(f.credentials.secret(f.name()), base64url::encode(seed_of(9)));
    f.credentials.fail_writes("denied");
    const auto failed = store_seed(f.data, seed_of(10), f.credentials);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().to_string(), "identity platform api failed: denied");
}

std::pair<int, std::string> run_probe(const fs::path& xdg, const std::string& data_dir) {
    const std::string command = "XDG_DATA_HOME='" + xdg.string() + "' '" CRVN_IDENTITY_PROBE "' '" +
                                data_dir + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return {-1, ""};
    }
    std::string out;
    char buffer[256];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
        out.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(IdentityStore, SecondProcessOnTheSameDirectoryGetsTheSameDeviceId) {
    TempDir tmp;
    const fs::path xdg = tmp / "xdg";
    fs::create_directories(tmp / "data");
    fs::create_directories(tmp / "elsewhere");

    const auto first = run_probe(xdg, (tmp / "data").string());
    ASSERT_EQ(first.first, 0);
    ASSERT_EQ(first.second.size(), 37u) << first.second;  // 36-character id and a line feed
    const auto second = run_probe(xdg, (tmp / "data").string());
    ASSERT_EQ(second.first, 0);
    EXPECT_EQ(second.second, first.second);
    const auto slash = run_probe(xdg, (tmp / "data").string() + "/");
    EXPECT_EQ(slash.second, first.second);
    const auto other = run_probe(xdg, (tmp / "elsewhere").string());
    ASSERT_EQ(other.first, 0);
    EXPECT_NE(other.second, first.second);

    const fs::path folder = xdg / "corvane" / "credentials";
    EXPECT_EQ(mode_of(folder), 0700u);
    const fs::path file =
        folder / platform::FileCredentialStore::file_name(credential_name(tmp / "data").target());
    EXPECT_EQ(mode_of(file), 0600u);
    const auto secret = read_text(file);
    ASSERT_TRUE(secret.has_value());
    EXPECT_EQ(secret->size(), 43u);
}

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

    platform::FileCredentialStore reopened(tmp / "creds");
    auto again = load_or_create(tmp / "data", generated, reopened);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->seed(), seed_of(77));
}

}  // namespace
}  // namespace crvn::identity_store
