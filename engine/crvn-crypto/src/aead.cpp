/*
 * Seals and opens AES-256-GCM messages through OpenSSL, keeping one cipher context per key.
 * AeadKey::create loads the key once; each later call hands the context only a nonce, so the same
 * object can switch between sealing and opening. Sealing runs through seal_prepared and opening
 * through decrypt, and the free functions build a temporary AeadKey for one call. Since decryption
 * yields bytes before the tag is checked, the openers wipe their output when decrypt fails.
 */
#include <crvn/crypto/aead.h>
#include <crvn/crypto/secret.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>

#include "ossl.h"

namespace crvn::crypto {
namespace {

constexpr std::size_t kKeyLen = 32;
// EVP update calls take an int length; longer messages go through in pieces.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Encrypts data over itself. A length of 2.5 GiB takes three calls of 1, 1 and 0.5 GiB, which GCM
// treats as one stream; a length of zero makes no call and succeeds.
bool encrypt_update(EVP_CIPHER_CTX* ctx, std::uint8_t* data, std::size_t len) {
    while (len > 0) {
        const std::size_t piece = std::min(len, kMaxPiece);
        int out_len = 0;
        if (EVP_EncryptUpdate(ctx, data, &out_len, data, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(out_len) != piece) {
            return false;
        }
        data += piece;
        len -= piece;
    }
    return true;
}

}  // namespace

// The static is initialised once even when several threads arrive together. It keeps ownership, so
// callers must not free the pointer.
const EVP_CIPHER* detail::aes_256_gcm() {
    static const std::unique_ptr<EVP_CIPHER, EvpCipherFree> cipher(
        EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
    if (!cipher) {
        fatal();
    }
    return cipher.get();
}

void AeadKey::CtxFree::operator()(EVP_CIPHER_CTX* ctx) const {
    // Freeing the context wipes the key schedule it holds.
    EVP_CIPHER_CTX_free(ctx);
}

AeadKey::AeadKey(std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx) : ctx_(std::move(ctx)) {}
// Moving leaves the source with a null context. The sealing and opening methods test ctx_ first,
// so using a moved-from key gives an error instead of a null dereference.
AeadKey::AeadKey(AeadKey&& other) noexcept = default;
AeadKey& AeadKey::operator=(AeadKey&& other) noexcept = default;
AeadKey::~AeadKey() = default;

std::expected<AeadKey, CryptoError> AeadKey::create(ByteView key) {
    if (key.size() != kKeyLen) {
        return std::unexpected(CryptoError::BadKey);
    }
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // The 12-byte nonce is the mode's default IV length, so no length control is needed.
    if (!ctx ||
        EVP_EncryptInit_ex(ctx.get(), detail::aes_256_gcm(), nullptr, key.data(), nullptr) != 1) {
        // OpenSSL queues errors per thread; emptying the queue keeps this failure from being taken
        // for that of a later call.
        ERR_clear_error();
        return std::unexpected(CryptoError::Aead);
    }
    return AeadKey(std::move(ctx));
}

std::expected<void, CryptoError> AeadKey::seal_prepared(const Nonce12& nonce,
                                                        std::span<std::uint8_t> buf,
                                                        std::size_t plaintext_len) {
    // The minimum size is tested before the subtraction, which would wrap for a buf under 28
    // bytes. A 100-byte buf accepts up to 72 bytes of plaintext.
    if (!ctx_ || buf.size() < kSealOverhead || plaintext_len > buf.size() - kSealOverhead) {
        return std::unexpected(CryptoError::Aead);
    }
    std::memcpy(buf.data(), nonce.data(), kNonceLen);
    std::uint8_t* body = buf.data() + kNonceLen;
    // With 5 bytes of plaintext the nonce fills 0 to 11, the ciphertext 12 to 16 and the tag 17 to
    // 32. The final call writes nothing in GCM, so it can be given the place of the tag, which is
    // fetched only after it.
    int final_len = 0;
    // Null cipher and key keep what create set, while the nonce starts a new message. A nonce must
    // never repeat under one key, or GCM loses both secrecy and authenticity.
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        !encrypt_update(ctx_.get(), body, plaintext_len) ||
        EVP_EncryptFinal_ex(ctx_.get(), body + plaintext_len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                            body + plaintext_len) != 1) {
        ERR_clear_error();
        return std::unexpected(CryptoError::Aead);
    }
    return {};
}

std::expected<Bytes, CryptoError> AeadKey::seal(const Nonce12& nonce, ByteView plaintext) {
    Bytes out(plaintext.size() + kSealOverhead);
    // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
    if (!plaintext.empty()) {
        std::memcpy(out.data() + kNonceLen, plaintext.data(), plaintext.size());
    }
    if (auto sealed = seal_prepared(nonce, out, plaintext.size()); !sealed) {
        // A failure part way can leave plaintext in the buffer.
        cleanse(out);
        return std::unexpected(sealed.error());
    }
    return out;
}

// Fills out before the tag is verified, so on false the caller must discard and wipe it. in and
// out may be the same address, as in open_in_place.
bool AeadKey::decrypt(const std::uint8_t* nonce, const std::uint8_t* in, std::uint8_t* out,
                      std::size_t len, const std::uint8_t* tag) {
    if (EVP_DecryptInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce) != 1) {
        return false;
    }
    while (len > 0) {
        const std::size_t piece = std::min(len, kMaxPiece);
        int out_len = 0;
        if (EVP_DecryptUpdate(ctx_.get(), out, &out_len, in, static_cast<int>(piece)) != 1 ||
            static_cast<std::size_t>(out_len) != piece) {
            return false;
        }
        in += piece;
        out += piece;
        len -= piece;
    }
    std::uint8_t tail[16];  // GCM writes nothing here; the call wants a buffer
    int final_len = 0;
    // The expected tag has to be set before the final call, which does the comparison. The cast
    // only satisfies the control call's non-const parameter; the tag is read, not changed.
    return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                               const_cast<std::uint8_t*>(tag)) == 1 &&
           EVP_DecryptFinal_ex(ctx_.get(), tail, &final_len) == 1;
}

std::expected<void, CryptoError> AeadKey::open_into(ByteView sealed, Bytes& out) {
    if (sealed.size() < kSealOverhead) {
        out.clear();
        return std::unexpected(CryptoError::TooShort);
    }
    // A message of exactly 28 bytes is valid and gives an empty plaintext, still authenticated by
    // its tag.
    const std::size_t len = sealed.size() - kSealOverhead;
    out.resize(len);
    if (!ctx_ || !decrypt(sealed.data(), sealed.data() + kNonceLen, out.data(), len,
                          sealed.data() + kNonceLen + len)) {
        // Never hand out plaintext whose tag did not verify.
        cleanse(out);
        out.clear();
        ERR_clear_error();
        return std::unexpected(CryptoError::Aead);
    }
    return {};
}

std::expected<std::span<std::uint8_t>, CryptoError> AeadKey::open_in_place(
    std::span<std::uint8_t> sealed) {
    if (sealed.size() < kSealOverhead) {
        return std::unexpected(CryptoError::TooShort);
    }
    const std::size_t len = sealed.size() - kSealOverhead;
    std::uint8_t* body = sealed.data() + kNonceLen;
    if (!ctx_ || !decrypt(sealed.data(), body, body, len, body + len)) {
        cleanse(sealed.subspan(kNonceLen, len));
        ERR_clear_error();
        return std::unexpected(CryptoError::Aead);
    }
    // The span borrows the caller's buffer and is valid only as long as that storage is.
    return sealed.subspan(kNonceLen, len);
}

std::expected<Bytes, CryptoError> seal(ByteView key, const Nonce12& nonce, ByteView plaintext) {
    auto cipher = AeadKey::create(key);
    if (!cipher) {
        return std::unexpected(cipher.error());
    }
    return cipher->seal(nonce, plaintext);
}

std::expected<void, CryptoError> seal_in_place(ByteView key, const Nonce12& nonce, Bytes& buffer) {
    auto cipher = AeadKey::create(key);
    if (!cipher) {
        return std::unexpected(cipher.error());
    }
    const std::size_t len = buffer.size();
    buffer.resize(len + kSealOverhead);
    // Source and destination overlap once the plaintext is longer than 12 bytes, hence memmove.
    // The shift opens the gap for the nonce that seal_prepared expects.
    std::memmove(buffer.data() + kNonceLen, buffer.data(), len);
    if (auto sealed = cipher->seal_prepared(nonce, buffer, len); !sealed) {
        cleanse(buffer);
        buffer.clear();
        return std::unexpected(sealed.error());
    }
    return {};
}

std::expected<Bytes, CryptoError> open(ByteView key, ByteView sealed) {
    // Checked before the key, so a short message reports TooShort even when the key has a wrong
    // size.
    if (sealed.size() < kSealOverhead) {
        return std::unexpected(CryptoError::TooShort);
    }
    auto cipher = AeadKey::create(key);
    if (!cipher) {
        return std::unexpected(cipher.error());
    }
    Bytes out;
    if (auto opened = cipher->open_into(sealed, out); !opened) {
        return std::unexpected(opened.error());
    }
    return out;
}

}  // namespace crvn::crypto
