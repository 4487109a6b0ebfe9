#pragma once
// The device identity: the seed of its Ed25519 key, kept in the platform's
// credential store (one credential per data directory), never in a plain
// file. A seed left in the legacy file identity.key is moved there.

#include <crvn/crypto/keys.h>
#include <crvn/platform/credentials.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace crvn::identity_store {

inline constexpr std::string_view kService = "Corvane Identity";
inline constexpr std::string_view kLegacyFileName = "identity.key";
// Beside the data: which credential store holds its identity, one line
// ("secret-service" or "file"). A store that held it once is the only one
// trusted with it afterwards, so a keyring that stops answering is an
// error, never a reason to make a new identity elsewhere.
inline constexpr std::string_view kBackendFileName = "identity-store";

class IdentityError {
  public:
    enum class Kind : std::uint8_t { Platform, Corrupted, Io };

    static IdentityError platform(std::string description);
    static IdentityError corrupted();
    static IdentityError io(std::string error);

    Kind kind() const { return kind_; }
    // "identity platform api failed: ...", "identity credential corrupted;
    // refusing to rotate" or "identity io failed: ...".
    std::string to_string() const;

  private:
    IdentityError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// The path text that names a data directory's identity: absolute, with
// symbolic links and "." / ".." resolved as far as the path exists and no
// trailing separator, so every spelling of one directory names one identity.
std::string canonical_dir_text(const std::filesystem::path& data_dir);

// "identity-seed-" + the first 8 bytes of SHA-256 of that text in hex.
std::string account_name(const std::filesystem::path& data_dir);
platform::CredentialName credential_name(const std::filesystem::path& data_dir);

std::expected<void, IdentityError> store_seed(const std::filesystem::path& data_dir,
                                              const crypto::Key32& seed,
                                              platform::CredentialStore& credentials);

// The directory's identity: from the credential; else migrated from
// identity.key; else `generated`, which is then stored. A damaged credential
// or key file is reported, never replaced.
std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated,
    platform::CredentialStore& credentials);

// The store recorded beside the data directory; none before the first
// successful start.
std::expected<std::optional<platform::CredentialBackend>, IdentityError> recorded_backend(
    const std::filesystem::path& data_dir);

// load_or_create over the stores a process has. The keyring is used when the
// directory's identity is recorded there, or, for a directory not yet
// recorded in it, when it is ready; an identity held by the file store then
// moves into the keyring once, the file deleted only after the keyring
// holds it and the move is recorded. A recorded store that does not answer,
// or no longer holds the credential, is a Platform error.
std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated,
    const platform::CredentialStores& stores);

// The same with the process's own stores.
std::expected<void, IdentityError> store_seed(const std::filesystem::path& data_dir,
                                              const crypto::Key32& seed);
std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated);

}  // namespace crvn::identity_store
