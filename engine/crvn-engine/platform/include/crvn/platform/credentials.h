#pragma once
// The operating system's store for small secrets (device keys). One generic
// credential per name; a read tells "no such credential" apart from every
// failure, so a caller never mistakes a broken store for a first start.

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
};

// The platform's own store, alive for the whole process: files in the
// user's data folder on Linux, the Credential Manager on Windows.
CredentialStore& default_credential_store();

}  // namespace crvn::platform
