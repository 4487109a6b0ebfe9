/*
 * Checks the bitmap through its wire form and through direct use. The wire helper builds a count
 * and bytes that may disagree, decode turns them into a bitmap, and the queries are compared with
 * a list of missing indices from which the other expected results are derived. The rest covers
 * refused input, clearing of bits past the count, and out-of-range indices.
 */
#include <crvn/proto/chunk_bitmap.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

namespace crvn::proto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Indices = std::vector<std::uint32_t>;

// The count is independent of the number of bytes passed, which lets the cases below supply too
// few, too many or stray bits.
Bytes wire(std::uint32_t n, const Bytes& bits) {
    Bytes b = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    b.insert(b.end(), bits.begin(), bits.end());
    return b;
}

// Half-open: range(0, 10) gives 0 to 9. The subtraction is unsigned, so from must not exceed to.
Indices range(std::uint32_t from, std::uint32_t to) {
    Indices v(to - from);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(ChunkBitmap, MissingAndCompleteness) {
    struct Case {
        const char* what;
        std::uint32_t n;
        Bytes bits;
        Indices missing;
    };
    // In the sparse case 0xf7 lacks bit 3 and 0x7f lacks bit 7 of the second byte, which is index
    // 8 + 7 = 15. The low half of 0x0f covers indices 16 to 19.
    const Case cases[] = {
        {"last of ten clear", 10, {0xff, 0x01}, {9}},
        {"all ten clear", 10, {0x00, 0x00}, range(0, 10)},
        {"bits past the count ignored", 10, {0xff, 0xff}, {}},
        {"stray high bits do not hide a clear bit", 10, {0xff, 0xfd}, {9}},
        {"zero bits", 0, {}, {}},
        {"one bit clear, high bits set", 1, {0xfe}, {0}},
        {"lsb first", 16, {0x7f, 0xfe}, {7, 8}},
        {"sparse", 20, {0xf7, 0x7f, 0x0f}, {3, 15}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = ChunkBitmap::decode(wire(c.n, c.bits));
        ASSERT_TRUE(b);
        EXPECT_EQ(b->bit_count(), c.n);
        EXPECT_EQ(b->missing(), c.missing);
        EXPECT_EQ(b->is_complete(), c.missing.empty());
        EXPECT_EQ(b->count_set(), c.n - c.missing.size());
        for (std::uint32_t i = 0; i < c.n; ++i) {
            EXPECT_EQ(b->get(i), !std::ranges::count(c.missing, i)) << i;
        }
    }
}

TEST(ChunkBitmap, DecodeNeedsTheCountAndItsBytes) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool ok;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"three bytes", {0, 0, 0}, false},
        {"zero bits", wire(0, {}), true},
        {"nine bits, one byte", wire(9, {0xff}), false},
        {"nine bits, two bytes", wire(9, {0xff, 0x01}), true},
        {"trailing bytes", wire(8, {0xff, 1, 2, 3}), true},
        // Must not allocate for a count its bytes do not back.
        {"largest count, no bytes", wire(0xffffffff, {}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ChunkBitmap::decode(c.bytes).has_value(), c.ok);
    }
}

TEST(ChunkBitmap, EncodeWritesZerosPastTheCount) {
    // Ten bits need two bytes, so 0xee is dropped as trailing data, and the second 0xff keeps only
    // its two low bits.
    auto b = ChunkBitmap::decode(wire(10, {0xff, 0xff, 0xee}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->encode(), wire(10, {0xff, 0x03}));
    EXPECT_THAT(b->bytes(), testing::ElementsAre(0xff, 0x03));
}

TEST(ChunkBitmap, CreateSetGet) {
    ChunkBitmap b = ChunkBitmap::create(17);
    EXPECT_EQ(b.bytes().size(), 3u);
    EXPECT_EQ(b.missing(), range(0, 17));
    // These are the lowest bit of each of the three bytes, so each byte should read 0x01.
    for (const std::uint32_t i : {0u, 8u, 16u}) {
        b.set(i);
    }
    b.set(17);  // beyond the count: no effect
    b.set(0xffffffff);
    EXPECT_FALSE(b.get(17));
    EXPECT_EQ(b.count_set(), 3u);
    EXPECT_THAT(b.bytes(), testing::ElementsAre(0x01, 0x01, 0x01));
    EXPECT_EQ(ChunkBitmap::decode(b.encode()), b);

    // With zero bits nothing can be missing, so a default bitmap counts as complete.
    EXPECT_TRUE(ChunkBitmap().is_complete());
    EXPECT_EQ(ChunkBitmap().encode(), wire(0, {}));
    // Rounding up by adding 7 in 32 bits would wrap here and give 0, so this pins the wider
    // arithmetic.
    EXPECT_EQ(ChunkBitmap::byte_len(0xffffffff), 536870912u);
    EXPECT_EQ(ChunkBitmap::byte_len(8), 1u);
    EXPECT_EQ(ChunkBitmap::byte_len(9), 2u);
}

}  // namespace
}  // namespace crvn::proto
