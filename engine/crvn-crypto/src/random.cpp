/*
 * Supplies random bytes from OpenSSL's generator, and builds 64-bit numbers and version 4 UUIDs on
 * top of them. A generator failure aborts the process, so callers have no error to check.
 */
#include <crvn/crypto/hex.h>
#include <crvn/crypto/random.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <limits>

namespace crvn::crypto {

void random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length; large requests go in pieces.
    constexpr std::size_t kMaxPiece = std::numeric_limits<int>::max();
    while (!out.empty()) {
        const std::size_t piece = std::min(out.size(), kMaxPiece);
        if (RAND_bytes(out.data(), static_cast<int>(piece)) != 1) {
            std::abort();
        }
        out = out.subspan(piece);
    }
}

std::uint64_t random_u64() {
    std::array<std::uint8_t, 8> bytes{};
    random_bytes(bytes);
    std::uint64_t value = 0;
    for (const std::uint8_t b : bytes) {
        // The first byte ends up most significant: bytes starting 01 02 give a value starting
        // 0x0102.
        value = (value << 8) | b;
    }
    return value;
}

std::string random_uuid_v4() {
    std::array<std::uint8_t, 16> bytes{};
    random_bytes(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // Sixteen bytes give 32 digits, and four dashes make 36. Byte 6 starts at digit 12, so the
    // third group begins with 4; byte 8 starts the fourth.
    const std::string hex = to_hex(bytes);
    std::string out;
    out.reserve(36);
    out.append(hex, 0, 8).append(1, '-');
    out.append(hex, 8, 4).append(1, '-');
    out.append(hex, 12, 4).append(1, '-');
    out.append(hex, 16, 4).append(1, '-');
    out.append(hex, 20, 12);
    return out;
}

}  // namespace crvn::crypto
