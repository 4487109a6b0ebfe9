#pragma once
// Credentials in the desktop keyring through the Secret Service D-Bus API
// (libsecret). Every call has a bounded time: a keyring that hangs, or waits
// on an unlock prompt nobody answers, gives an error instead of blocking the
// engine.

#include <crvn/platform/credentials.h>

#include <chrono>
#include <expected>
#include <memory>

namespace crvn::platform {

class SecretServiceCredentialStore final : public CredentialStore {
  public:
    // Long enough for a running keyring, short enough that a start on a
    // machine without one falls back quickly.
    static constexpr std::chrono::milliseconds kConnectTimeout{3000};
    // A read may wait for the user to unlock the keyring in a prompt.
    static constexpr std::chrono::milliseconds kCallTimeout{30000};

    // The item attributes; the service and the user name a credential, as
    // the target name does elsewhere.
    static constexpr const char* kSchemaName = "org.corvane.Credential";

    // Opens a session with the Secret Service of the session bus; an error
    // when none answers within `connect_timeout`.
    static std::expected<std::unique_ptr<SecretServiceCredentialStore>, CredentialError> connect(
        std::chrono::milliseconds connect_timeout = kConnectTimeout,
        std::chrono::milliseconds call_timeout = kCallTimeout);

    ~SecretServiceCredentialStore() override;
    SecretServiceCredentialStore(const SecretServiceCredentialStore&) = delete;
    SecretServiceCredentialStore& operator=(const SecretServiceCredentialStore&) = delete;

    // Whether the keyring's default collection existed and was unlocked when
    // connecting: a new secret can then be stored without a prompt.
    bool ready() const;

    std::expected<std::optional<std::string>, CredentialError> read(
        const CredentialName& name) override;
    std::expected<void, CredentialError> write(const CredentialName& name,
                                               std::string_view secret) override;

  private:
    struct Impl;
    explicit SecretServiceCredentialStore(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace crvn::platform
