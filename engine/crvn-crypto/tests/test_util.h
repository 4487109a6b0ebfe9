#pragma once

#include <crvn/crypto/types.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace crvn::crypto::test {

inline int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    std::abort();  // a typo in a test vector
}

// Test vectors are written as hex; an odd length or a stray character is a broken test.
inline Bytes hex(std::string_view text) {
    if (text.size() % 2 != 0)
        std::abort();
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(std::string_view text) {
    const Bytes bytes = hex(text);
    if (bytes.size() != N)
        std::abort();
    std::array<std::uint8_t, N> out{};
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

inline Key32 key32(std::string_view text) {
    return hex_array<32>(text);
}

template <std::size_t N>
Bytes to_bytes(const std::array<std::uint8_t, N>& a) {
    return Bytes(a.begin(), a.end());
}

}  // namespace crvn::crypto::test
