#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace crvn::proto {

// One bit per chunk, chunk i in byte i / 8 at mask 1 << (i % 8); a set bit
// means the receiver holds that chunk. Wire and file form: bit count (u32,
// big-endian) then ceil(n / 8) bytes.
class ChunkBitmap {
  public:
    // A bitmap of 0 bits.
    ChunkBitmap() = default;

    // `n` bits, all clear.
    static ChunkBitmap create(std::uint32_t n);

    // ceil(n / 8), without overflow for any u32.
    static constexpr std::size_t byte_len(std::uint32_t n) {
        return (static_cast<std::size_t>(n) + 7) / 8;
    }

    std::uint32_t bit_count() const { return bit_count_; }

    // False for i at or beyond the bit count.
    bool get(std::uint32_t i) const;
    // Does nothing for i at or beyond the bit count.
    void set(std::uint32_t i);

    std::span<const std::uint8_t> bytes() const { return bytes_; }

    std::vector<std::uint8_t> encode() const;

    // Needs 4 + ceil(n / 8) bytes and ignores the rest. Bits past n in the
    // last byte are cleared, so they never leak into a later encode.
    static std::optional<ChunkBitmap> decode(std::span<const std::uint8_t> bytes);

    // Ascending indices below the bit count whose bit is clear.
    std::vector<std::uint32_t> missing() const;
    bool is_complete() const;
    std::uint32_t count_set() const;

    friend bool operator==(const ChunkBitmap&, const ChunkBitmap&) = default;

  private:
    std::uint32_t bit_count_ = 0;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace crvn::proto
