#include <crvn/common/base64url.h>
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/secret.h>
#include <crvn/store/identity_store.h>
#include <crvn/store/store_file.h>

#include <algorithm>

#include "text.h"

namespace crvn::identity_store {
namespace {

constexpr std::string_view kTarget = "crvn_engine::identity_store";

std::filesystem::path legacy_path(const std::filesystem::path& data_dir) {
    return data_dir / kLegacyFileName;
}

bool legacy_exists(const std::filesystem::path& data_dir) {
    std::error_code ec;
    return std::filesystem::exists(legacy_path(data_dir), ec);
}

void delete_legacy(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::remove(legacy_path(data_dir), ec);
}

}  // namespace

IdentityError IdentityError::platform(std::string description) {
    return IdentityError(Kind::Platform, std::move(description));
}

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
    while (text.size() > keep && is_separator(text.back())) {
        text.pop_back();
    }
    return text;
}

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
    crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(secret.data()), secret.size()));
    if (!written) {
        return std::unexpected(IdentityError::platform(written.error().description));
    }
    return {};
}

std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated,
    platform::CredentialStore& credentials) {
    auto secret = credentials.read(credential_name(data_dir));
    if (!secret) {
        return std::unexpected(IdentityError::platform(secret.error().description));
    }
    if (secret->has_value()) {
        std::string& text = **secret;
        auto decoded = base64url::decode(text);
        crypto::cleanse(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        if (!decoded || decoded->size() != crypto::Key32{}.size()) {
            if (decoded) {
                crypto::cleanse(*decoded);
            }
            // Replacing it would silently give the device a new identity.
            return std::unexpected(IdentityError::corrupted());
        }
        if (legacy_exists(data_dir)) {
            delete_legacy(data_dir);
        }
        crypto::Key32 seed{};
        std::copy(decoded->begin(), decoded->end(), seed.begin());
        crypto::cleanse(*decoded);
        auto key = crypto::identity_key_from_seed(seed);
        crypto::cleanse(seed);
        return key;
    }

    if (!legacy_exists(data_dir)) {
        if (auto stored = store_seed(data_dir, generated.seed(), credentials); !stored) {
            return std::unexpected(stored.error());
        }
        log::info(kTarget, "startup identity persisted to protected store",
                  {{"event", "identity_created"}});
        return crypto::identity_key_from_seed(generated.seed());
    }

    auto bytes = store_file::read_file(legacy_path(data_dir));
    if (!bytes) {
        return std::unexpected(IdentityError::io(bytes.error().message()));
    }
    crypto::Key32 seed{};
    const bool sized = bytes->size() == seed.size();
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
    log::info(kTarget, "plaintext identity.key migrated and removed",
              {{"event", "identity_migrated_to_protected_store"}});
    auto key = crypto::identity_key_from_seed(seed);
    crypto::cleanse(seed);
    return key;
}

std::expected<void, IdentityError> store_seed(const std::filesystem::path& data_dir,
                                              const crypto::Key32& seed) {
    return store_seed(data_dir, seed, platform::default_credential_store());
}

std::expected<crypto::IdentityKey, IdentityError> load_or_create(
    const std::filesystem::path& data_dir, const crypto::IdentityKey& generated) {
    return load_or_create(data_dir, generated, platform::default_credential_store());
}

}  // namespace crvn::identity_store
