/*
 * Derives keys and byte strings from secret input with HKDF-SHA256, and stretches passwords with
 * PBKDF2-HMAC-SHA256. The HKDF functions meet in hkdf_into, which writes into a span the caller
 * owns; derive_secret wraps it for results that must live in a SecretKey32. Each caller picks its
 * own salt and info, and these keep keys drawn from one session key apart. The algorithm handle is
 * fetched once and shared, while each derivation makes its own context. Failures come back as
 * CryptoError::KeyDerivation, except a failed fetch, which aborts.
 */
#include <crvn/crypto/kdf.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <limits>

#include "ossl.h"

namespace crvn::crypto {
namespace {

struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

// HKDF can expand to at most 255 blocks of the hash length, so with SHA-256 the limit is 8160
// bytes.
constexpr std::size_t kMaxHkdfOutput = 255 * 32;


// OpenSSL refuses a null pointer for an octet-string parameter even at length 0, and an
// empty binding is a legitimate input key.
void* octets(ByteView bytes) {
    // Only the address of this byte matters: callers pass the real length, 0, beside it, so its
    // value does not enter the derivation.
    static std::uint8_t empty = 0;
    return bytes.empty() ? &empty : const_cast<std::uint8_t*>(bytes.data());
}

bool hkdf_into(ByteView salt, ByteView ikm, ByteView info, std::span<std::uint8_t> out) {
    if (out.empty() || out.size() > kMaxHkdfOutput) {
        return false;
    }
    // The cast only satisfies OpenSSL's non-const parameter; the context takes its own reference
    // to the shared algorithm.
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(
        EVP_KDF_CTX_new(const_cast<EVP_KDF*>(detail::hkdf_kdf())));
    if (!ctx) {
        return false;
    }
    char digest[] = "SHA256";
    // The parameters hold pointers, not copies, so digest and the three views must stay alive
    // until EVP_KDF_derive returns. Size 0 for the digest name makes OpenSSL take its length with
    // strlen.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(ikm), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
        // A failed derivation may have written part of the output, so it is wiped before the
        // caller sees the failure. Clearing the error queue keeps this error from showing up in a
        // later OpenSSL call on the same thread.
        cleanse(out);
        ERR_clear_error();
        return false;
    }
    return true;
}

// The key passes through a plain stack array, which has no wiping destructor, so it is cleansed by
// hand once SecretKey32 has its copy.
std::expected<SecretKey32, CryptoError> derive_secret(ByteView salt, ByteView ikm, ByteView info) {
    Key32 out{};
    if (!hkdf_into(salt, ikm, info, out)) {
        return std::unexpected(CryptoError::KeyDerivation);
    }
    SecretKey32 key(out);
    cleanse(out);
    return key;
}

}  // namespace

// The static is initialised once even when threads race to the first call. It keeps ownership, so
// callers must not free the pointer.
const EVP_KDF* detail::hkdf_kdf() {
    static const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) {
        fatal();
    }
    return kdf.get();
}

std::expected<Bytes, CryptoError> hkdf_sha256(ByteView salt, ByteView ikm, ByteView info,
                                              std::size_t out_len) {
    // Checked here as well as in hkdf_into so that an oversized request, such as 8161 bytes, is
    // refused before memory is allocated for it.
    if (out_len == 0 || out_len > kMaxHkdfOutput) {
        return std::unexpected(CryptoError::KeyDerivation);
    }
    Bytes out(out_len);
    if (!hkdf_into(salt, ikm, info, out)) {
        return std::unexpected(CryptoError::KeyDerivation);
    }
    return out;
}

std::expected<Bytes, CryptoError> pbkdf2_sha256(ByteView password, ByteView salt,
                                                std::uint32_t iterations, std::size_t out_len) {
    constexpr std::size_t kIntMax = std::numeric_limits<int>::max();
    // PKCS5_PBKDF2_HMAC takes int for all of these, so larger values must be refused before the
    // casts below: 2147483648 iterations would turn negative.
    if (iterations == 0 || iterations > kIntMax || out_len == 0 || out_len > kIntMax ||
        password.size() > kIntMax || salt.size() > kIntMax) {
        return std::unexpected(CryptoError::KeyDerivation);
    }
    Bytes out(out_len);
    if (PKCS5_PBKDF2_HMAC(static_cast<const char*>(octets(password)),
                          static_cast<int>(password.size()),
                          static_cast<const unsigned char*>(octets(salt)),
                          static_cast<int>(salt.size()), static_cast<int>(iterations),
                          detail::sha256_md(), static_cast<int>(out_len), out.data()) != 1) {
        ERR_clear_error();
        return std::unexpected(CryptoError::KeyDerivation);
    }
    return out;
}

std::expected<SecretKey32, CryptoError> derive_session_key_v1(const SecretKey32& shared) {
    return derive_secret(kSessionSaltV1, shared.view(), kEncryptionLabel);
}

// The transcript hash follows the label in info, so two ends that saw different handshakes derive
// different keys even from the same shared secret.
std::expected<SecretKey32, CryptoError> derive_session_key_v3(const SecretKey32& shared,
                                                              const Digest32& transcript_hash) {
    std::array<std::uint8_t, kEncryptionLabel.size() + 32> info{};
    std::copy(kEncryptionLabel.begin(), kEncryptionLabel.end(), info.begin());
    std::copy(transcript_hash.begin(), transcript_hash.end(),
              info.begin() + kEncryptionLabel.size());
    return derive_secret(kSessionSaltV3, shared.view(), info);
}

// The session key goes in as the salt and the binding as the input key. The last info byte marks
// the role, so the two roles get different tags from the same session key and binding.
std::expected<Key32, CryptoError> derive_auth_verify_tag(const SecretKey32& session_key,
                                                         ByteView binding, Role role) {
    std::array<std::uint8_t, kAuthLabel.size() + 1> info{};
    std::copy(kAuthLabel.begin(), kAuthLabel.end(), info.begin());
    info.back() = role == Role::Initiator ? kInitiatorMarker : kResponderMarker;
    Key32 tag{};
    if (!hkdf_into(session_key.view(), binding, info, tag)) {
        return std::unexpected(CryptoError::KeyDerivation);
    }
    return tag;
}

// The two directions differ only in their label. Both must succeed, since a single key is not
// returned on its own.
std::expected<ControlKeys, CryptoError> derive_control_keys(const SecretKey32& session_key) {
    auto forward =
        derive_secret(kControlSalt, session_key.view(), kControlLabelInitiatorToResponder);
    auto backward =
        derive_secret(kControlSalt, session_key.view(), kControlLabelResponderToInitiator);
    if (!forward || !backward) {
        return std::unexpected(CryptoError::KeyDerivation);
    }
    return ControlKeys{std::move(*forward), std::move(*backward)};
}

std::expected<SecretKey32, CryptoError> derive_file_key(const SecretKey32& session_key,
                                                        ByteView file_id, ByteView label) {
    // The order, file id and then label, is part of the derivation: swapping them would give
    // different keys.
    Bytes info;
    info.reserve(file_id.size() + label.size());
    info.insert(info.end(), file_id.begin(), file_id.end());
    info.insert(info.end(), label.begin(), label.end());
    return derive_secret(kFileSalt, session_key.view(), info);
}

}  // namespace crvn::crypto
