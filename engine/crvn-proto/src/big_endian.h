#pragma once

// Big-endian field access for the wire formats. Callers check lengths first;
// these helpers read and write exactly the bytes they are given.

#include <cstddef>
#include <cstdint>
#include <span>

namespace crvn::proto::detail {

template <typename T>
inline T load_be(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        v = static_cast<T>((v << 8) | p[i]);
    }
    return v;
}

template <typename T>
inline void store_be(std::uint8_t* p, T v) {
    for (std::size_t i = sizeof(T); i-- > 0;) {
        p[i] = static_cast<std::uint8_t>(v & 0xff);
        v = static_cast<T>(v >> 8);
    }
}

inline std::uint16_t load_u16(const std::uint8_t* p) {
    return load_be<std::uint16_t>(p);
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
    return load_be<std::uint32_t>(p);
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
    return load_be<std::uint64_t>(p);
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
    store_be(p, v);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
    store_be(p, v);
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
    store_be(p, v);
}

}  // namespace crvn::proto::detail
