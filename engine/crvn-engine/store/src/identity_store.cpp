/*
 * Gives each data directory one lasting identity key by keeping its 32-byte seed in a platform
 * credential store, under a name hashed from the directory's path. The load_or_create() that takes
 * one store finds the seed there, takes it over from a plaintext legacy file, or stores the
 * caller's generated one. The overload that takes a pair of stores sits above it: it picks the
 * store by the backend file in the data directory and moves a seed from the file store to the
 * keyring when that is ready. New copies are written first, then recorded, and old copies deleted
 * last, so a run that stops halfway can be continued by a later one.
 */
#include <crvn/common/base64url.h>
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/secret.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/store/identity_store.h>
#include <crvn/store/store_file.h>

#include <algorithm>

#include "text.h"

namespace crvn::identity_store {
namespace {

constexpr std::string_view kIdentityTarget = "crvn_engine::identity_store";

std::filesystem::path legacy_path(const std::filesystem::path& data_dir) {
    return data_dir / kLegacyFileName;
}

bool legacy_exists(const std::filesystem::path& data_dir) {
    std::error_code ec;
    return std::filesystem::exists(legacy_path(data_dir), ec);
}

// Best effort, since the result is dropped: a file that stays behind is tried again by the next
// load_or_create() that finds the credential in place.
void delete_legacy(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(legacy_path(data_dir), ec);
}

}  // namespace

IdentityError IdentityError::platform(std::string description) {
    return IdentityError(Kind::Platform, std::move(description));
}

// Carries no detail, because to_string() has a fixed text for this kind.
IdentityError IdentityError::corrupted() {
    return IdentityError(Kind::Corrupted, {});
}

IdentityError IdentityError::io(std::string error) {
    return IdentityError(Kind::Io, std::move(error));
}

std::string IdentityError::to_string() const {
    switch (kind_) {
        case Kind::Platform:
            return "identity platform api failed: " + detail_;
        case Kind::Corrupted:
            return "identity credential corrupted; refusing to rotate";
        case Kind::Io:
            return "identity io failed: " + detail_;
    }
    return {};
}

// The spelling of the directory that account_name() hashes, so any change to the result makes
// stored identities unreachable. weakly_canonical() resolves the part of the path that exists and
// normalises the rest. If it fails, the absolute path is used, and if that fails too, the path as
// given, either one normalised by text alone.
std::string canonical_dir_text(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(data_dir, ec);
    if (ec) {
        canonical = std::filesystem::absolute(data_dir, ec);
        if (ec) {
            canonical = data_dir;
        }
        canonical = canonical.lexically_normal();
    }
    // The hash needs narrow text, so the native path is converted from UTF-16 units on Windows and
    // from its own bytes elsewhere.
    const auto utf8 = [](const std::filesystem::path& p) {
#ifdef _WIN32
        const std::wstring& native = p.native();
        return store::text::utf16_lossy(
            std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
#else
        return store::text::utf8_lossy(p.native());
#endif
    };
    const auto is_separator = [](char c) {
#ifdef _WIN32
        return c == '/' || c == '\\';
#else
        return c == '/';
#endif
    };
    std::string text = utf8(canonical);
    // "dir/" and "dir" are one directory; a root ("/", "C:\") keeps its
    // separator.
    const std::size_t keep = std::max<std::size_t>(utf8(canonical.root_path()).size(), 1);
    // "/srv/d/" has the root "/", so keep is 1 and the text ends as "/srv/d". "C:\" is itself a
    // root of size 3, so the loop does not run. A path without a root has size 0 there, and the
    // minimum of 1 stops the loop from emptying the text.
    while (text.size() > keep && is_separator(text.back())) {
        text.pop_back();
    }
    return text;
}

// The first 8 bytes of the SHA-256 become 16 hex digits, so a name is 30 characters long and does
// not show the path. Spellings that canonical_dir_text() folds together share one credential.
std::string account_name(const std::filesystem::path& data_dir) {
    const crypto::Digest32 digest = crypto::sha256(crypto::as_bytes(canonical_dir_text(data_dir)));
    return "identity-seed-" + crypto::to_hex(crypto::ByteView(digest.data(), 8));
}

platform::CredentialName credential_name(const std::filesystem::path& data_dir) {
    return platform::CredentialName{std::string(kService), account_name(data_dir)};
}

std::expected<void, IdentityError> store_seed(const std::filesystem::path& data_dir,
                                              const crypto::Key32& seed,
                                              platform::CredentialStore& credentials) {
    std::string secret = base64url::encode(seed);
    auto written = credentials.write(credential_name(data_dir), secret);
    // Wiped before the result is looked at, so the failure return below leaves no encoded seed in
    // this buffer either.
    crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
    if (!written) {
        return std::unexpected(IdentityError::platform(written.error().description));
    }
    return {};
}

// Sources are tried in a fixed order: the credential, the legacy file, then `generated`, which is
// used only when the first two are absent.
std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated,
    platform::CredentialStore& credentials) {
    auto secret = credentials.read(credential_name(data_dir));
    // A failed read is not an empty store. Going on from here could write a new seed over one that
    // is merely out of reach.
    if (!secret) {
        return std::unexpected(IdentityError::platform(secret.error().description));
    }
    if (secret->has_value()) {
        std::string& text = **secret;
        auto decoded = base64url::decode(text);
        // The encoded text is wiped before the checks, so the corrupted return is covered as well.
        crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        if (!decoded || decoded->size() != crypto::Key32{}.size()) {
            if (decoded) {
                crypto::cleanse(*decoded);
            }
            // Replacing it would silently give the device a new identity.
            return std::unexpected(IdentityError::corrupted());
        }
        // The credential wins and the two are not compared. A plain file can still be here when an
        // earlier migration stored the seed but did not get to the deletion.
        if (legacy_exists(data_dir)) {
            delete_legacy(data_dir);
        }
        crypto::Key32 seed{};
        std::copy(decoded->begin(), decoded->end(), seed.begin());
        crypto::cleanse(*decoded);
        // The key has to be made before the next line overwrites the seed it is made from.
        auto key = crypto::identity_key_from_seed(seed);
        crypto::cleanse(seed);
        return key;
    }

    // First start: neither source exists. The seed is stored before a key is returned, so the
    // caller never runs on an identity that would be gone after a restart.
    if (!legacy_exists(data_dir)) {
        if (auto stored = store_seed(data_dir, generated.seed(), credentials); !stored) {
            return std::unexpected(stored.error());
        }
        log::info(kIdentityTarget, "startup identity persisted to protected store",
                  {{"event", "identity_created"}});
        return crypto::identity_key_from_seed(generated.seed());
    }

    // read_file() refuses links and special files, so a legacy file of that sort ends in an io
    // error and not in a new identity.
    auto bytes = store_file::read_file(legacy_path(data_dir));
    if (!bytes) {
        return std::unexpected(IdentityError::io(bytes.error().message()));
    }
    crypto::Key32 seed{};
    const bool sized = bytes->size() == seed.size();
    // Copied only at exactly 32 bytes, as a longer file would run past the end of the seed. The
    // size is remembered because the bytes are wiped before it is acted on.
    if (sized) {
        std::copy(bytes->begin(), bytes->end(), seed.begin());
    }
    crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(bytes->data()), bytes->size()));
    if (!sized) {
        return std::unexpected(IdentityError::corrupted());
    }
    if (auto stored = store_seed(data_dir, seed, credentials); !stored) {
        crypto::cleanse(seed);
        return std::unexpected(stored.error());
    }
    // Only now that the credential holds the seed durably is the plain copy
    // removed.
    delete_legacy(data_dir);
    log::info(kIdentityTarget, "plaintext identity.key migrated and removed",
              {{"event", "identity_migrated_to_protected_store"}});
    auto key = crypto::identity_key_from_seed(seed);
    crypto::cleanse(seed);
    return key;
}

namespace {

using platform::CredentialBackend;

std::filesystem::path backend_path(const std::filesystem::path& data_dir) {
    return data_dir / kBackendFileName;
}

// The file holds the backend's name and a newline. recorded_backend() compares the whole text, so
// both must change together.
std::expected<void, IdentityError> record_backend(const std::filesystem::path& data_dir,
                                                  CredentialBackend backend) {
    const std::string line = std::string(platform::to_string(backend)) + "\n";
    auto written = partial_file::write_atomic(backend_path(data_dir), line, store_file::kFileMode);
    if (!written) {
        return std::unexpected(IdentityError::io(written.error().message()));
    }
    return {};
}

std::string backend_name(CredentialBackend backend) {
    return backend == CredentialBackend::SecretService ? "the Secret Service"
                                                       : "the credential file";
}

// Overwrites a copy of a secret when it goes out of scope.
class Wiped {
  public:
    // Keeps only the address, so the string must outlive this object; a null pointer means there
    // is nothing to wipe. What gets wiped is the content the string has at the end of the scope.
    explicit Wiped(std::string* text) : text_(text) {}
    ~Wiped() {
        if (text_) {
            crypto::cleanse(
                std::span(reinterpret_cast<std::uint8_t*>(text_->data()), text_->size()));
        }
    }
    Wiped(const Wiped&) = delete;
    Wiped& operator=(const Wiped&) = delete;

  private:
    std::string* text_;
};

// A secret that must be a seed: 32 bytes after decoding.
std::optional<crypto::Key32> decode_seed(std::string& text) {
    auto decoded = base64url::decode(text);
    // The caller's text is used up whether or not it decodes, which is why move_into_keyring()
    // keeps a second copy for the keyring.
    crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    if (!decoded) {
        return std::nullopt;
    }
    std::optional<crypto::Key32> seed;
    if (decoded->size() == crypto::Key32{}.size()) {
        seed.emplace();
        std::copy(decoded->begin(), decoded->end(), seed->begin());
    }
    // Bytes of the wrong length are wiped too; the seed then stays empty and the caller reports
    // corruption.
    crypto::cleanse(*decoded);
    return seed;
}

// The identity of a directory recorded in `store`, which must still hold it.
std::expected<crypto::IdentityKey, IdentityError> load_recorded(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated,
    platform::CredentialStore& store, CredentialBackend backend) {
    // Looks for the entry before handing over, because load_or_create() would take an empty store
    // for a first start and save `generated` as a second identity.
    auto secret = store.read(credential_name(data_dir));
    if (!secret) {
        return std::unexpected(IdentityError::platform(secret.error().description));
    }
    if (!secret->has_value()) {
        return std::unexpected(IdentityError::platform(
            backend_name(backend) + " holds no identity for this data directory, though " +
            std::string(kBackendFileName) + " records it there"));
    }
    // This copy only proved that the entry exists; load_or_create() reads it again.
    crypto::cleanse(
        std::span(reinterpret_cast<std::uint8_t*>((*secret)->data()), (*secret)->size()));
    return load_or_create(data_dir, generated, store);
}

// Moves a seed held by the file store into the keyring: written there first,
// the move recorded, and only then the file deleted.
std::expected<std::optional<crypto::IdentityKey>, IdentityError> move_into_keyring(
    const std::filesystem::path& data_dir, platform::CredentialStore& keyring,
    platform::CredentialStore& file) {
    const auto name = credential_name(data_dir);
    auto held = file.read(name);
    if (!held) {
        return std::unexpected(IdentityError::platform(held.error().description));
    }
    // An empty optional says there was nothing to move, as opposed to an error, and leaves the
    // next step to the caller.
    if (!held->has_value()) {
        return std::optional<crypto::IdentityKey>();
    }
    std::string text = std::move(**held);
    std::string encoded = text;
    // Declared after the string it guards, so it is destroyed first and wipes the text while the
    // string still exists, on each return below.
    const Wiped wipe_encoded(&encoded);
    auto seed = decode_seed(text);
    if (!seed) {
        return std::unexpected(IdentityError::corrupted());
    }
    auto key = crypto::identity_key_from_seed(*seed);
    crypto::cleanse(*seed);

    auto present = keyring.read(name);
    if (!present) {
        return std::unexpected(IdentityError::platform(present.error().description));
    }
    const Wiped wipe_present(present->has_value() ? &**present : nullptr);
    if (present->has_value()) {
        // Left by a move that stopped before it was recorded; anything else
        // is another identity, and neither may replace the other.
        if (**present != encoded) {
            return std::unexpected(IdentityError::platform(
                "the Secret Service and the credential file hold different identities for "
                "this data directory"));
        }
    } else if (auto written = keyring.write(name, encoded); !written) {
        return std::unexpected(IdentityError::platform(written.error().description));
    }
    // If this fails, both stores hold the same seed. A later move passes the comparison above,
    // skips the write and records again, which is why the file entry must not be deleted before
    // this point.
    if (auto recorded = record_backend(data_dir, CredentialBackend::SecretService); !recorded) {
        return std::unexpected(recorded.error());
    }
    // Only a warning, since the record now names the keyring and later loads no longer consult the
    // file store's entry.
    if (auto removed = file.remove(name); !removed) {
        log::warn(kIdentityTarget, "identity credential file not removed after its move into the keyring",
                  {{"error", removed.error().description}});
    }
    if (legacy_exists(data_dir)) {
        delete_legacy(data_dir);
    }
    log::info(kIdentityTarget, "identity moved from the credential file into the Secret Service",
              {{"event", "identity_migrated_to_keyring"}});
    return std::optional<crypto::IdentityKey>(std::move(key));
}

}  // namespace

// An empty optional means that no backend was ever recorded. Other read errors are returned as
// such, so that an unreadable record is not mistaken for a first start.
std::expected<std::optional<platform::CredentialBackend>, IdentityError> recorded_backend(
    const std::filesystem::path& data_dir) {
    auto text = store_file::read_file(backend_path(data_dir));
    if (!text) {
        if (store_file::is_missing(text.error())) {
            return std::optional<CredentialBackend>();
        }
        return std::unexpected(IdentityError::io(text.error().message()));
    }
    // The match is exact, newline included: a bare name, or one ending in "\r\n", counts as
    // corrupted.
    for (const auto backend : {CredentialBackend::SecretService, CredentialBackend::File}) {
        if (*text == std::string(platform::to_string(backend)) + "\n") {
            return std::optional<CredentialBackend>(backend);
        }
    }
    // Guessing could hand the directory a second identity.
    return std::unexpected(IdentityError::corrupted());
}

// Chooses the store, with the record outranking what happens to be available. With no file store
// the record is not read at all.
std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated,
    const platform::CredentialStores& stores) {
    if (!stores.file) {
        // One store only: nothing to choose or move.
        if (!stores.keyring) {
            return std::unexpected(IdentityError::platform("no credential store"));
        }
        return load_or_create(data_dir, generated, *stores.keyring);
    }
    auto recorded = recorded_backend(data_dir);
    if (!recorded) {
        return std::unexpected(recorded.error());
    }
    // Once the keyring is recorded, the file store is no fallback: it would look empty, and a
    // second identity would be created there.
    if (*recorded == CredentialBackend::SecretService) {
        if (!stores.keyring) {
            return std::unexpected(IdentityError::platform(
                "the Secret Service that holds this data directory's identity does not answer"));
        }
        return load_recorded(data_dir, generated, *stores.keyring,
                             CredentialBackend::SecretService);
    }

    // Tried both with a File record and with none, so a seed kept in the file store moves over on
    // the first run that has a ready keyring.
    if (stores.keyring && stores.keyring_ready) {
        auto moved = move_into_keyring(data_dir, *stores.keyring, *stores.file);
        if (!moved) {
            return std::unexpected(moved.error());
        }
        if (moved->has_value()) {
            return std::move(**moved);
        }
        // Nothing was moved although the record says the file store held the seed. That is a lost
        // identity, not a first start, so no new one is made.
        if (*recorded == CredentialBackend::File) {
            return std::unexpected(IdentityError::platform(
                "the credential file holds no identity for this data directory, though " +
                std::string(kBackendFileName) + " records it there"));
        }
        auto key = load_or_create(data_dir, generated, *stores.keyring);
        if (key) {
            // Recorded only after the seed is in the keyring. If recording fails the call fails,
            // but the seed stays stored, and a later call with the keyring ready finds it there.
            if (auto stored = record_backend(data_dir, CredentialBackend::SecretService); !stored) {
                return std::unexpected(stored.error());
            }
        }
        return key;
    }

    // Reached when the keyring is absent or not ready. A File record demands an existing entry;
    // without a record the file store may start a new identity, which a later run can move.
    if (*recorded == CredentialBackend::File) {
        return load_recorded(data_dir, generated, *stores.file, CredentialBackend::File);
    }
    auto key = load_or_create(data_dir, generated, *stores.file);
    if (key) {
        if (auto stored = record_backend(data_dir, CredentialBackend::File); !stored) {
            return std::unexpected(stored.error());
        }
    }
    return key;
}

std::expected<void, IdentityError> store_seed(const std::filesystem::path& data_dir,
                                              const crypto::Key32& seed) {
    const auto stores = platform::default_credential_stores();
    auto recorded = recorded_backend(data_dir);
    if (!recorded) {
        return std::unexpected(recorded.error());
    }
    // The keyring is taken when it is the only store, when it is recorded, or when nothing is
    // recorded and it is ready. With a File record the seed goes to the file store even if the
    // keyring is ready, and load_or_create() moves it later.
    const bool keyring =
        stores.keyring && (!stores.file || *recorded == CredentialBackend::SecretService ||
                           (!*recorded && stores.keyring_ready));
    // Writing to the file store here would leave the seed where load_or_create() does not look
    // while the record names the keyring.
    if (!keyring && *recorded == CredentialBackend::SecretService) {
        return std::unexpected(IdentityError::platform(
            "the Secret Service that holds this data directory's identity does not answer"));
    }
    platform::CredentialStore* store = keyring ? stores.keyring : stores.file;
    if (!store) {
        return std::unexpected(IdentityError::platform("no credential store"));
    }
    return store_seed(data_dir, seed, *store);
}

std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated) {
    return load_or_create(data_dir, generated, platform::default_credential_stores());
}

}  // namespace crvn::identity_store
