/*
 * Converts bytes to lower-case hex and parses 32-byte keys from hex of either case, high digit
 * first.
 */
#include <crvn/crypto/hex.h>

namespace crvn::crypto {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Returns -1 for a character that is no hex digit, which parse_key_hex tests before combining the
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string to_hex(ByteView data) {
    std::string out;
    out.resize(data.size() * 2);
    for (std::size_t i = 0; i < data.size(); ++i) {
        out[2 * i] = kDigits[data[i] >> 4];
        out[2 * i + 1] = kDigits[data[i] & 0x0f];
    }
    return out;
}

std::string public_key_hex(const Key32& key) {
    return to_hex(key);
}

std::optional<Key32> parse_key_hex(std::string_view text) {
    Key32 key{};
    // The exact length check keeps both indexes below inside the text.
    if (text.size() != key.size() * 2) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < key.size(); ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        // The digits '4' and 'b' give 4 * 16 + 11 = 75, the byte 0x4b.
        key[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return key;
}

}  // namespace crvn::crypto
