/*
 * Tracks a fixed number of chunks as one bit each, lowest bit first, and converts the set to and
 * from a big-endian 32-bit count followed by the packed bytes. The count and the byte vector have
 * to agree: create and decode both size the bytes from the count, and the unused high bits of the
 * last byte stay zero. Counting, completeness and re-encoding rely on that and work on whole
 * bytes.
 */
#include <crvn/proto/chunk_bitmap.h>

#include <bit>

#include "big_endian.h"

namespace crvn::proto {

ChunkBitmap ChunkBitmap::create(std::uint32_t n) {
    ChunkBitmap b;
    b.bit_count_ = n;
    b.bytes_.assign(byte_len(n), 0);
    return b;
}

bool ChunkBitmap::get(std::uint32_t i) const {
    if (i >= bit_count_) {
        return false;
    }
    return (bytes_[i / 8] >> (i % 8)) & 1u;
}

void ChunkBitmap::set(std::uint32_t i) {
    if (i >= bit_count_) {
        return;
    }
    bytes_[i / 8] = static_cast<std::uint8_t>(bytes_[i / 8] | (1u << (i % 8)));
}

std::vector<std::uint8_t> ChunkBitmap::encode() const {
    std::vector<std::uint8_t> out(4 + bytes_.size());
    detail::store_u32(out.data(), bit_count_);
    std::copy(bytes_.begin(), bytes_.end(), out.begin() + 4);
    return out;
}

std::optional<ChunkBitmap> ChunkBitmap::decode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 4) {
        return std::nullopt;
    }
    const std::uint32_t n = detail::load_u32(bytes.data());
    const std::size_t len = byte_len(n);
    // The size check above keeps this subtraction from wrapping. Testing before the assign means a
    // huge count with no bytes behind it allocates nothing.
    if (bytes.size() - 4 < len) {
        return std::nullopt;
    }
    ChunkBitmap b;
    b.bit_count_ = n;
    b.bytes_.assign(bytes.begin() + 4, bytes.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    // For n = 10 the mask is (1 << 2) - 1 = 0x03, so a last byte of 0xff becomes 0x03. A nonzero
    // remainder also means len is at least 1, so back() is valid.
    if (n % 8 != 0) {
        b.bytes_.back() = static_cast<std::uint8_t>(b.bytes_.back() & ((1u << (n % 8)) - 1));
    }
    return b;
}

std::vector<std::uint32_t> ChunkBitmap::missing() const {
    std::vector<std::uint32_t> out;
    for (std::size_t byte = 0; byte < bytes_.size(); ++byte) {
        if (bytes_[byte] == 0xff) {
            continue;
        }
        const std::uint32_t base = static_cast<std::uint32_t>(byte * 8);
        // The count bound keeps the zero padding of the last byte from being reported as missing:
        // with n = 10, only bits 8 and 9 of the second byte are visited.
        for (std::uint32_t bit = 0; bit < 8 && base + bit < bit_count_; ++bit) {
            if (((bytes_[byte] >> bit) & 1u) == 0) {
                out.push_back(base + bit);
            }
        }
    }
    return out;
}

bool ChunkBitmap::is_complete() const {
    return count_set() == bit_count_;
}

std::uint32_t ChunkBitmap::count_set() const {
    // Bits past the count are always clear (create, set and decode keep
    // them so), so a plain population count is exact.
    std::uint64_t total = 0;
    for (const std::uint8_t b : bytes_) {
        total += static_cast<std::uint64_t>(std::popcount(b));
    }
    return static_cast<std::uint32_t>(total);
}

}  // namespace crvn::proto
