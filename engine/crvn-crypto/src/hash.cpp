/*
 * Computes SHA-256 digests, in one call or piece by piece, and derives text forms from them. The
 * fingerprint and device id are hex prefixes of a digest, while sha256_hex first trims Unicode
 * white space by decoding UTF-8 at both ends of the text. A failing digest call ends in fatal, so
 * the functions return no error.
 */
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>

#include "ossl.h"

namespace crvn::crypto {

const EVP_MD* detail::sha256_md() {
    static const std::unique_ptr<EVP_MD, EvpMdFree> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
    if (!md) {
        fatal();
    }
    return md.get();
}

Digest32 sha256(ByteView data) {
    Digest32 out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, detail::sha256_md(), nullptr) != 1 ||
        len != out.size()) {
        detail::fatal();
    }
    return out;
}

void Sha256::CtxFree::operator()(EVP_MD_CTX* ctx) const {
    EVP_MD_CTX_free(ctx);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex2(ctx_.get(), detail::sha256_md(), nullptr) != 1) {
        detail::fatal();
    }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
        detail::fatal();
    }
}

Digest32 Sha256::finish() {
    Digest32 out{};
    unsigned int len = 0;
    // Finalising closes the context for updates; the second init, with a null type, restarts it
    // with the digest chosen in the constructor.
    if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size() ||
        EVP_DigestInit_ex2(ctx_.get(), nullptr, nullptr) != 1) {
        detail::fatal();
    }
    return out;
}

std::string short_fingerprint(ByteView data) {
    const Digest32 digest = sha256(data);
    return to_hex(ByteView(digest).first(8));
}

std::string device_id_from_key(const Key32& public_key) {
    const Digest32 digest = sha256(public_key);
    const std::string hex = to_hex(ByteView(digest).first(16));
    std::string out;
    out.reserve(36);
    // 16 bytes give 32 hex digits, and the four hyphens bring the id to the 36 characters
    // reserved.
    out.append(hex, 0, 8).append(1, '-');
    out.append(hex, 8, 4).append(1, '-');
    out.append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-');
    out.append(hex, 20, 12);
    return out;
}

namespace {

// Unicode White_Space code points.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence of `len` bytes at p; 0xFFFFFFFF if it is not one.
char32_t decode(const unsigned char* p, std::size_t len) {
    // Lies above the last Unicode code point, so is_white_space answers false for it and callers
    // need no separate error check.
    constexpr char32_t kBad = 0xffffffff;
    if (len == 1) {
        return p[0] < 0x80 ? p[0] : kBad;
    }
    char32_t c = 0;
    if (len == 2 && (p[0] & 0xe0) == 0xc0) {
        c = p[0] & 0x1f;
    } else if (len == 3 && (p[0] & 0xf0) == 0xe0) {
        c = p[0] & 0x0f;
    } else {
        return kBad;  // no White_Space code point needs four bytes
    }
    // Each continuation byte adds six bits: E2 80 83 goes from 0x2 to 0x80 to 0x2003, an em space.
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xc0) != 0x80) {
            return kBad;
        }
        c = (c << 6) | (p[i] & 0x3f);
    }
    // Overlong forms are not UTF-8.
    return c < (len == 2 ? 0x80u : 0x800u) ? kBad : c;
}

std::string_view trim_white_space(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end) {
        std::size_t len = 0;
        // The lead byte fixes the length, so at most one n can match. Malformed bytes match none;
        // they stop the trimming and stay in the text.
        for (std::size_t n = 1; n <= 3 && begin + n <= end; ++n) {
            if (is_white_space(decode(bytes + begin, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            break;
        }
        begin += len;
    }
    // Works backwards by trying the last one, two and three bytes as a whole sequence. A text
    // ending in C3 A0 (U+00E0) keeps its last byte: A0 alone is not valid UTF-8, so it is not
    // taken for the no-break space U+00A0.
    while (end > begin) {
        std::size_t len = 0;
        for (std::size_t n = 1; n <= 3 && end - begin >= n; ++n) {
            if (is_white_space(decode(bytes + end - n, n))) {
                len = n;
                break;
            }
        }
        if (len == 0) {
            break;
        }
        end -= len;
    }
    // Text made only of white space gives an empty view, which sha256_hex hashes as the empty
    // message.
    return text.substr(begin, end - begin);
}

}  // namespace

std::string sha256_hex(std::string_view text) {
    const Digest32 digest = sha256(as_bytes(trim_white_space(text)));
    return to_hex(digest);
}

}  // namespace crvn::crypto
