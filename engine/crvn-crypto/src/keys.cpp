#include <crvn/crypto/keys.h>
#include <crvn/crypto/random.h>
#include <openssl/bn.h>
#include <openssl/err.h>

#include <algorithm>

#include "ossl.h"

namespace crvn::crypto {
namespace {

using detail::MdCtxPtr;
using detail::PkeyCtxPtr;
using detail::PkeyPtr;

struct BnFree {
    void operator()(BIGNUM* bn) const { BN_free(bn); }
};
struct BnCtxFree {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxFree>;

// Makes a SecretKey32 from a stack copy and wipes the copy.
SecretKey32 take_secret(Key32& bytes) {
    SecretKey32 secret(bytes);
    cleanse(bytes);
    return secret;
}

Key32 raw_public_key(EVP_PKEY* key) {
    Key32 out{};
    std::size_t len = out.size();
    if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
        detail::fatal();
    }
    return out;
}

// The field prime p = 2^255 - 19 and the curve constant d = -121665 / 121666 mod p,
// made once; read-only BIGNUMs may be shared between threads.
struct CurveConstants {
    BnPtr p{BN_new()};
    BnPtr d;
    BnPtr euler_exponent{BN_new()};  // (p - 1) / 2

    CurveConstants() {
        BIGNUM* d_raw = nullptr;
        const bool ok =
            p && euler_exponent && BN_set_bit(p.get(), 255) == 1 && BN_sub_word(p.get(), 19) == 1 &&
            BN_copy(euler_exponent.get(), p.get()) != nullptr &&
            BN_sub_word(euler_exponent.get(), 1) == 1 &&
            BN_rshift1(euler_exponent.get(), euler_exponent.get()) == 1 &&
            BN_dec2bn(
                &d_raw,
                "37095705934669439343138083508754565189542113879843219016388785533085940283555") !=
                0;
        d.reset(d_raw);
        if (!ok) {
            detail::fatal();
        }
    }
};

// Whether 32 bytes are the encoding of a point on edwards25519 (decoding steps of
// RFC 8032 5.1.3). The signature primitive folds a bad key into "does not verify";
// this tells a malformed key apart from a wrong signature.
const CurveConstants& curve_constants() {
    static const CurveConstants curve;
    return curve;
}

bool is_ed25519_point(const Key32& encoded) {
    const CurveConstants& curve = curve_constants();
    const BIGNUM* p = curve.p.get();

    Key32 y_bytes = encoded;
    const bool x_odd = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7f;

    BnCtxPtr ctx(BN_CTX_new());
    BnPtr y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    BnPtr y2(BN_new()), u(BN_new()), v(BN_new()), uv(BN_new()), w(BN_new());
    if (!ctx || !y || !y2 || !u || !v || !uv || !w) {
        detail::fatal();
    }
    if (BN_cmp(y.get(), p) >= 0) {
        return false;  // non-canonical y
    }
    // x^2 = u / v with u = y^2 - 1, v = d y^2 + 1 (never 0: -1/d is no square). u / v is a
    // square exactly when u v is (they differ by the square v^2), which spares an inverse.
    bool ok = BN_mod_sqr(y2.get(), y.get(), p, ctx.get()) == 1 &&
              BN_mod_sub(u.get(), y2.get(), BN_value_one(), p, ctx.get()) == 1 &&
              BN_mod_mul(v.get(), curve.d.get(), y2.get(), p, ctx.get()) == 1 &&
              BN_mod_add(v.get(), v.get(), BN_value_one(), p, ctx.get()) == 1 &&
              BN_mod_mul(uv.get(), u.get(), v.get(), p, ctx.get()) == 1;
    if (!ok) {
        detail::fatal();
    }
    if (BN_is_zero(uv.get())) {
        return !x_odd;  // x = 0 has no odd form
    }
    // Euler's criterion: uv is a square iff uv^((p-1)/2) = 1.
    if (BN_mod_exp(w.get(), uv.get(), curve.euler_exponent.get(), p, ctx.get()) != 1) {
        detail::fatal();
    }
    return BN_is_one(w.get()) == 1;
}

// The eight points of small order (the curve's torsion) in their canonical
// encodings, by y alone: 0 (order 4, both signs of x), 1 (the neutral point),
// p - 1 (order 2) and the two y of the points of order 8 (both signs). A key
// among them verifies the signature R = neutral point, S = 0 for every
// message: it proves nothing, whoever holds it.
bool is_small_order(const Key32& encoded) {
    static const std::array<Key32, 5> kSmallOrderY = [] {
        std::array<Key32, 5> y{};
        y[1][0] = 0x01;
        y[2].fill(0xff);
        y[2][0] = 0xec;
        y[2][31] = 0x7f;
        y[3] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
        y[4] = {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
                0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
                0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a};
        return y;
    }();
    Key32 y = encoded;
    y[31] &= 0x7f;
    return std::find(kSmallOrderY.begin(), kSmallOrderY.end(), y) != kSmallOrderY.end();
}

}  // namespace

void detail::prepare_curve_constants() {
    (void)curve_constants();
}

Key32 x25519_public_key(const SecretKey32& secret) {
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.bytes().data(),
                                             secret.bytes().size()));
    if (!key) {
        detail::fatal();
    }
    return raw_public_key(key.get());
}

X25519KeyPair generate_x25519_keypair() {
    Key32 bytes{};
    random_bytes(bytes);
    SecretKey32 secret = take_secret(bytes);
    const Key32 public_key = x25519_public_key(secret);
    return X25519KeyPair{std::move(secret), public_key};
}

std::expected<SecretKey32, CryptoError> x25519_shared(const SecretKey32& own_secret,
                                                      const Key32& peer_public) {
    PkeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own_secret.bytes().data(),
                                             own_secret.bytes().size()));
    PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                             peer_public.size()));
    if (!own || !peer) {
        ERR_clear_error();
        return std::unexpected(CryptoError::Aead);
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    Key32 shared{};
    std::size_t len = shared.size();
    const bool derived = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                         EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
                         EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 &&
                         len == shared.size();
    // A low-order peer key gives the all-zero secret, which would make the session key
    // known to anyone; the primitive refuses it, and so do we if it did not.
    const bool all_zero = std::all_of(shared.begin(), shared.end(), [](auto b) { return b == 0; });
    if (!derived || all_zero) {
        cleanse(shared);
        ERR_clear_error();
        return std::unexpected(CryptoError::Aead);
    }
    return take_secret(shared);
}

void IdentityKey::PkeyFree::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

IdentityKey IdentityKey::from_seed(const Key32& seed) {
    IdentityKey key;
    key.pkey_.reset(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key.pkey_) {
        detail::fatal();
    }
    key.seed_ = seed;
    key.public_key_ = raw_public_key(key.pkey_.get());
    return key;
}

IdentityKey::IdentityKey(IdentityKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_), pkey_(std::move(other.pkey_)) {
    cleanse(other.seed_);
}

IdentityKey& IdentityKey::operator=(IdentityKey&& other) noexcept {
    if (this != &other) {
        seed_ = other.seed_;
        public_key_ = other.public_key_;
        pkey_ = std::move(other.pkey_);
        cleanse(other.seed_);
    }
    return *this;
}

IdentityKey::~IdentityKey() {
    cleanse(seed_);
}

Signature64 IdentityKey::sign(ByteView message) const {
    MdCtxPtr ctx(EVP_MD_CTX_new());
    Signature64 signature{};
    std::size_t len = signature.size();
    if (!ctx || !pkey_ ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pkey_.get(),
                              nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &len, message.data(), message.size()) != 1 ||
        len != signature.size()) {
        detail::fatal();
    }
    return signature;
}

IdentityKey generate_identity_key() {
    Key32 seed{};
    random_bytes(seed);
    IdentityKey key = IdentityKey::from_seed(seed);
    cleanse(seed);
    return key;
}

IdentityKey identity_key_from_seed(const Key32& seed) {
    return IdentityKey::from_seed(seed);
}

std::expected<void, CryptoError> verify_signature(const Key32& public_key, ByteView message,
                                                  ByteView signature) {
    if (!is_ed25519_point(public_key) || is_small_order(public_key)) {
        return std::unexpected(CryptoError::BadPublicKey);
    }
    PkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                            public_key.size()));
    if (!key) {
        ERR_clear_error();
        return std::unexpected(CryptoError::BadPublicKey);
    }
    if (signature.size() != Signature64{}.size()) {
        return std::unexpected(CryptoError::BadSignature);
    }
    MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                nullptr) != 1 ||
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                         message.size()) != 1) {
        ERR_clear_error();
        return std::unexpected(CryptoError::BadSignature);
    }
    return {};
}

}  // namespace crvn::crypto
