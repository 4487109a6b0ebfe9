#pragma once

// Shared OpenSSL handles of the component (private).
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace crvn::crypto::detail {

struct EvpCipherFree {
    void operator()(EVP_CIPHER* cipher) const { EVP_CIPHER_free(cipher); }
};
struct EvpMdFree {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct EvpPkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree>;

// Algorithms fetched once per process: an implicit fetch on every call costs a
// provider lookup under a lock.
const EVP_CIPHER* aes_256_gcm();
const EVP_MD* sha256_md();
const EVP_KDF* hkdf_kdf();
// Makes the edwards25519 constants of the key checks.
void prepare_curve_constants();

// For failures that only an exhausted or broken library can produce.
[[noreturn]] inline void fatal() {
    std::abort();
}

}  // namespace crvn::crypto::detail
