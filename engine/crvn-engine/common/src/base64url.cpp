/*
 * Converts between bytes and base64url text. Encoding writes the URL alphabet without padding,
 * while decoding is more lenient: it drops whitespace, takes '+' and '/' as well, and accepts
 * padding or its absence. Both directions rest on one alphabet string, from which the reverse
 * table is built at compile time.
 */
#include "crvn/common/base64url.h"

#include <array>

namespace crvn::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    // Zero is the value of 'A', so characters outside the alphabet need -1 to be told apart from
    // it.
    for (auto& v : t) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    t[static_cast<unsigned char>('+')] = 62;
    t[static_cast<unsigned char>('/')] = 63;
    return t;
}

constexpr auto kTable = make_table();

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Exact unpadded length, 4n/3 rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text) {
    const auto bad = std::unexpected(std::string("bad b64"));
    std::string clean;
    clean.reserve(text.size() + 3);
    for (char c : text) {
        if (!is_space(c)) {
            clean += c;
        }
    }
    // Restores the padding that encode leaves off, so the loop below sees whole groups of four. A
    // lone leftover character cannot hold a byte: "Z" becomes "Z===" and fails on the '=' at k =
    // 1.
    while (clean.size() % 4 != 0) {
        clean += '=';
    }
    std::vector<std::uint8_t> out;
    out.reserve(clean.size() / 4 * 3);
    for (std::size_t i = 0; i < clean.size(); i += 4) {
        int vals[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = clean[i + k];
            if (c == '=') {
                // Padding only at the very end, and at most two characters of it.
                if (i + 4 != clean.size() || k < 2) {
                    return bad;
                }
                vals[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) {
                return bad;
            }
            const int v = kTable[static_cast<unsigned char>(c)];
            if (v < 0) {
                return bad;
            }
            vals[k] = v;
        }
        const std::uint32_t v = (vals[0] << 18) | (vals[1] << 12) | (vals[2] << 6) | vals[3];
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        // Each '=' means one byte fewer. "Zg" is padded to "Zg==", giving the values 25, 32, 0, 0
        // and v = 0x660000, of which just the top byte, 'f', is kept.
        if (pad < 2) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        }
        if (pad < 1) {
            out.push_back(static_cast<std::uint8_t>(v));
        }
    }
    return out;
}

}  // namespace crvn::base64url
