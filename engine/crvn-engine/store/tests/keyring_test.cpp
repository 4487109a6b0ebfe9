// Against a real Secret Service: gnome-keyring in a private D-Bus session,
// started by with_keyring.sh around this binary.

#include <crvn/common/base64url.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/keys.h>
#include <crvn/platform/credentials_file.h>
#include <crvn/platform/credentials_secret_service.h>
#include <crvn/store/identity_store.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "probe_run.h"
#include "test_util.h"

namespace crvn::identity_store {
namespace {

namespace fs = std::filesystem;
using platform::CredentialName;
using platform::SecretServiceCredentialStore;
using store::testing::count_of;
using store::testing::read_text;
using store::testing::run_probe;
using store::testing::TempDir;

// Shared setup for tests that need a live keyring daemon. The environment tells whether one is
// there, and connect gives each test its own connection.
class Keyring : public ::testing::Test {
  protected:
    void SetUp() override {
        // This check comes first so that a machine without a daemon skips the tests and does not
        // fail them over the missing bus address. A skip or a fatal failure in SetUp keeps the
        // test body from running.
        if (const char* why = std::getenv("CRVN_KEYRING_UNAVAILABLE")) {
            GTEST_SKIP() << "no keyring daemon could be started: " << why;
        }
        ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
            << "run this binary through with_keyring.sh";
    }

    // Returns null after recording a failure, because a gtest ASSERT cannot be used in a function
    // that returns a value. Callers therefore have to assert the pointer before using it. The
    // timeout argument bounds the later calls on the connection, not the connecting itself.
    static std::unique_ptr<SecretServiceCredentialStore> connect(
        std::chrono::milliseconds call_timeout = SecretServiceCredentialStore::kCallTimeout) {
        auto store = SecretServiceCredentialStore::connect(
            SecretServiceCredentialStore::kConnectTimeout, call_timeout);
        EXPECT_TRUE(store.has_value()) << store.error().description;
        return store ? std::move(*store) : nullptr;
    }
};

// Gives 32 consecutive byte values from the given start, so seed_of(3) is 3 to 34 and cannot be
// confused with seed_of(9).
crypto::Key32 seed_of(std::uint8_t first) {
    crypto::Key32 seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) {
        seed[i] = static_cast<std::uint8_t>(first + i);
    }
    return seed;
}

// Keeps the keyring daemon stopped for a scope.
class StoppedDaemon {
  public:
    // SIGSTOP freezes the daemon without ending it, so calls get no reply and have to run into
    // their time limit. An unset or non-numeric pid becomes 0 and no signal is sent, which matters
    // because kill with 0 or a negative pid addresses process groups.
    StoppedDaemon() {
        const char* pid = std::getenv("CRVN_KEYRING_DAEMON_PID");
        pid_ = pid ? static_cast<pid_t>(std::atoll(pid)) : 0;
        if (pid_ > 0) {
            ::kill(pid_, SIGSTOP);
        }
    }
    // Resuming in the destructor also covers the early return of a failed ASSERT; a daemon left
    // frozen would stall the tests after it.
    ~StoppedDaemon() {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
        }
    }
    // A copy would resume the daemon when it was destroyed, while the original scope still counts
    // on it being stopped.
    StoppedDaemon(const StoppedDaemon&) = delete;
    StoppedDaemon& operator=(const StoppedDaemon&) = delete;
    // Tells whether a daemon pid was found in the environment, so a test can fail clearly when it
    // was not.
    bool stopped() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

TEST_F(Keyring, StoresReplacesAndKeepsSecretsPerName) {
    auto store = connect();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->ready());
    const CredentialName a{"Corvane Identity", "identity-seed-00000000000000aa"};
    const CredentialName b{"Corvane Identity", "identity-seed-00000000000000bb"};
    // Has the same account as the first name but another service, so the read below shows that
    // both parts belong to the key.
    const CredentialName other_service{"Other", "identity-seed-00000000000000aa"};

    auto missing = store->read(a);
    ASSERT_TRUE(missing.has_value()) << missing.error().description;
    // A name without a secret is a successful read of nothing, not an error. load_or_create needs
    // that difference to tell a first start from a failing keyring.
    EXPECT_FALSE(missing->has_value());

    ASSERT_TRUE(store->write(a, "first"));
    ASSERT_TRUE(store->write(a, "second"));
    // The explicit length 8 keeps the NUL and the three letters after it. Code that treated the
    // secret as a C string would return just the 4 characters of "with".
    ASSERT_TRUE(store->write(b, std::string("with\0nul", 8)));
    EXPECT_EQ(store->read(a).value(), "second");
    EXPECT_EQ(store->read(b).value(), std::string("with\0nul", 8));
    EXPECT_EQ(store->read(other_service).value(), std::nullopt);

    // Held by the daemon, not by this connection.
    store.reset();
    auto again = connect();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->read(a).value(), "second");
}

// An empty bus argument lets the probe reach this session's keyring, which the
// backend=secret-service line in its log confirms. The second process generates another key and
// must still print the first id.
TEST_F(Keyring, ProcessesShareTheIdentityThroughTheKeyring) {
    TempDir tmp;
    const fs::path xdg = tmp / "xdg";
    fs::create_directories(tmp / "data");

    const auto first = run_probe(xdg, (tmp / "data").string(), "");
    ASSERT_EQ(first.status, 0) << first.log;
    ASSERT_EQ(first.id.size(), 37u) << first.id;
    EXPECT_EQ(count_of(first.log, "credential store selected"), 1u) << first.log;
    EXPECT_EQ(count_of(first.log, "backend=secret-service"), 1u) << first.log;
    const auto second = run_probe(xdg, (tmp / "data").string(), "");
    ASSERT_EQ(second.status, 0) << second.log;
    EXPECT_EQ(second.id, first.id);

    EXPECT_EQ(read_text(tmp / "data" / "identity-store"), "secret-service\n");
    // With the keyring chosen, not even the folder of the file store may appear, so no copy of the
    // seed is left on disk there.
    EXPECT_FALSE(fs::exists(xdg / "corvane" / "credentials"));
    auto store = connect();
    ASSERT_TRUE(store);
    const auto secret = store->read(credential_name(tmp / "data"));
    // Two layers are checked: the outer one says the read succeeded, the inner one that a secret
    // was there.
    ASSERT_TRUE(secret.has_value() && secret->has_value());
    EXPECT_EQ((*secret)->size(), 43u);
}

TEST_F(Keyring, FileCredentialMovesIntoTheKeyringOnce) {
    TempDir tmp;
    const fs::path xdg = tmp / "xdg";
    fs::create_directories(tmp / "data");
    // What a start without a keyring left.
    platform::FileCredentialStore files(xdg / "corvane" / "credentials");
    const auto name = credential_name(tmp / "data");
    ASSERT_TRUE(files.write(name, base64url::encode(seed_of(60))));
    store::testing::write_text(tmp / "data" / "identity-store", "file\n");
    // A start without a session bus works from the file credential and gives the id that later
    // runs have to match.
    const auto without = run_probe(xdg, (tmp / "data").string(), store::testing::kNoSessionBus);
    ASSERT_EQ(without.status, 0) << without.log;

    const auto moved = run_probe(xdg, (tmp / "data").string(), "");
    ASSERT_EQ(moved.status, 0) << moved.log;
    EXPECT_EQ(moved.id, without.id);
    // Derives the id from seed_of(60) directly, which proves that the planted seed was used and
    // not merely that two runs agree. The probe ends its output with a line feed.
    EXPECT_EQ(moved.id,
              crypto::device_id_from_key(crypto::identity_key_from_seed(seed_of(60)).public_key()) +
                  "\n");
    EXPECT_EQ(count_of(moved.log, "identity_migrated_to_keyring"), 1u) << moved.log;
    // The file credential is removed by the move, so the seed is held in one place afterwards.
    EXPECT_EQ(files.read(name).value(), std::nullopt);
    EXPECT_EQ(read_text(tmp / "data" / "identity-store"), "secret-service\n");
    auto store = connect();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->read(name).value(), base64url::encode(seed_of(60)));

    const auto later = run_probe(xdg, (tmp / "data").string(), "");
    EXPECT_EQ(later.id, without.id);
    EXPECT_EQ(count_of(later.log, "identity_migrated_to_keyring"), 0u) << later.log;

    // The keyring gone, the identity is not made anew in a file.
    const auto gone = run_probe(xdg, (tmp / "data").string(), store::testing::kNoSessionBus);
    // Status 1 with empty output is the probe's path for a failed load, so no id reaches a caller
    // that reads its output.
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.id, "");
    EXPECT_EQ(count_of(gone.log,
                       "identity platform api failed: the Secret Service that holds "
                       "this data directory's identity does not answer"),
              1u)
        << gone.log;
    EXPECT_EQ(files.read(name).value(), std::nullopt);
}

// A keyring that stops answering costs a bounded wait and an error, never a
// new identity; the store works again once the daemon does.
TEST_F(Keyring, HungKeyringGivesAnErrorInBoundedTime) {
    TempDir tmp;
    fs::create_directories(tmp / "data");
    // The short limit is for the calls the hung daemon must bound; a daemon
    // that answers may take longer than that on a loaded machine, so the
    // calls that must succeed go through a connection that waits for it.
    auto store = connect(std::chrono::milliseconds(300));
    ASSERT_TRUE(store);
    auto answering = connect(std::chrono::seconds(10));
    ASSERT_TRUE(answering);
    platform::FileCredentialStore files(tmp / "files");
    // Both sets share the file store and are marked ready; they differ only in how long their
    // keyring connection waits. The hung calls use the 300 ms one, the calls that must succeed use
    // the 10 s one.
    const platform::CredentialStores stores{store.get(), true, &files};
    const platform::CredentialStores patient{answering.get(), true, &files};
    auto first = load_or_create(tmp / "data", crypto::identity_key_from_seed(seed_of(3)), patient);
    ASSERT_TRUE(first.has_value()) << first.error().to_string();

    {
        // The inner block limits the freeze: the daemon resumes at its closing brace, before the
        // final load that needs an answer.
        StoppedDaemon stopped;
        ASSERT_TRUE(stopped.stopped()) << "CRVN_KEYRING_DAEMON_PID is not set";
        auto read = store->read(credential_name(tmp / "data"));
        ASSERT_FALSE(read.has_value());
        EXPECT_NE(read.error().description.find("did not answer"), std::string::npos)
            << read.error().description;
        // Offers seed_of(9) while the keyring is silent. The start has to fail, and the file store
        // must stay empty, since falling back to it would create a second identity for the
        // directory.
        auto key = load_or_create(tmp / "data", crypto::identity_key_from_seed(seed_of(9)), stores);
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().kind(), IdentityError::Kind::Platform);
        EXPECT_EQ(files.read(credential_name(tmp / "data")).value(), std::nullopt);
    }

    auto key = load_or_create(tmp / "data", crypto::identity_key_from_seed(seed_of(9)), patient);
    ASSERT_TRUE(key.has_value()) << key.error().to_string();
    // The original seed_of(3) is back and not the offered seed_of(9), so the failed start in
    // between did not replace the stored identity.
    EXPECT_EQ(key->seed(), seed_of(3));
}

}  // namespace
}  // namespace crvn::identity_store
