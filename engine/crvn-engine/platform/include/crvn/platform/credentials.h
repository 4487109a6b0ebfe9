#pragma once
// The operating system's store for small secrets (device keys). One generic
// credential per name; a read tells "no such credential" apart from every
// failure, so a caller never mistakes a broken store for a first start.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace crvn::platform {

// A generic credential is named by its service and its user; the store
// keys it by the target name "<user>.<service>".
struct CredentialName {
    std::string service;
    std::string user;

    std::string target() const { return user + "." + service; }
};

struct CredentialError {
    std::string description;
};

class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    // The stored secret; none when no credential of that name exists.
    virtual std::expected<std::optional<std::string>, CredentialError> read(
        const CredentialName& name) = 0;

    // Creates the credential or replaces an existing one.
    virtual std::expected<void, CredentialError> write(const CredentialName& name,
                                                       std::string_view secret) = 0;

    // Deletes the credential; a missing one is no error. Only a store that a
    // secret moves out of needs it.
    virtual std::expected<void, CredentialError> remove(const CredentialName& name);
};

enum class CredentialBackend : std::uint8_t { SecretService, File };

// "secret-service" or "file".
std::string_view to_string(CredentialBackend backend);

// The stores this process can use, alive for the whole process and chosen
// once (the choice is logged then). On Linux the keyring is the Secret
// Service when one answered at the first call, and the file store is always
// there: it holds credentials where no keyring answers, and those older
// than the keyring. On Windows the keyring is the Credential Manager and
// there is no file store.
struct CredentialStores {
    CredentialStore* keyring = nullptr;
    // Whether a new secret can go to the keyring without a prompt.
    bool keyring_ready = false;
    CredentialStore* file = nullptr;
};

CredentialStores default_credential_stores();

}  // namespace crvn::platform
