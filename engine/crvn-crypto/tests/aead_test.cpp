/*
 * Checks the AEAD format and its refusals through both the free functions and the reusable
 * AeadKey. A sealed message is a 12-byte nonce, the ciphertext and a 16-byte tag, so it is 28
 * bytes longer than its plaintext. Key, nonces and plaintexts are fixed, which lets tests compare
 * sealed output byte for byte. Tampering, bad key lengths, short buffers and moved-from objects
 * must each end in a specific error.
 */
#include <crvn/crypto/aead.h>
#include <crvn/crypto/random.h>
#include <gtest/gtest.h>

#include <numeric>

namespace crvn::crypto {
namespace {

Bytes pattern(std::size_t len, std::uint8_t start = 1) {
    Bytes out(len);
    // The counter is a single byte and wraps from 255 to 0, so long patterns repeat every 256
    // bytes.
    std::iota(out.begin(), out.end(), start);
    return out;
}

struct AeadTest : ::testing::Test {
    Bytes key = pattern(32, 7);
    Nonce12 nonce{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 42};
};

TEST_F(AeadTest, RoundTripKeepsLengthsAndNonce) {
    // Lengths 15, 16 and 17 sit around the AES block size, 0 leaves only nonce and tag, and 65536
    // covers a large message.
    for (const std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16},
                                  std::size_t{17}, std::size_t{65536}}) {
        SCOPED_TRACE(len);
        const Bytes plaintext = pattern(len);
        auto sealed = seal(key, nonce, plaintext);
        ASSERT_TRUE(sealed.has_value());
        ASSERT_EQ(sealed->size(), len + kSealOverhead);
        EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed->begin()));
        if (len > 0) {
            // Skips the nonce and the tag to compare the ciphertext alone. An empty message is
            // left out because its empty ciphertext would equal the plaintext.
            EXPECT_NE(Bytes(sealed->begin() + 12, sealed->end() - 16), plaintext);
        }
        auto opened = open(key, *sealed);
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(*opened, plaintext);
    }
}

TEST_F(AeadTest, LengthLimitsOfOpen) {
    // 27 bytes is one less than nonce plus tag, the smallest message that can exist.
    EXPECT_EQ(open(key, Bytes(27)).error(), CryptoError::TooShort);
    EXPECT_EQ(open(key, Bytes{}).error(), CryptoError::TooShort);
    // Too short is reported before the key is looked at.
    EXPECT_EQ(open(Bytes(31), Bytes(27)).error(), CryptoError::TooShort);

    auto empty = seal(key, nonce, {});
    ASSERT_TRUE(empty.has_value());
    ASSERT_EQ(empty->size(), 28u);
    auto opened = open(key, *empty);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(opened->empty());
    // 28 bytes whose tag does not match.
    EXPECT_EQ(open(key, Bytes(28)).error(), CryptoError::Aead);
}

TEST_F(AeadTest, EveryChangedByteIsRefused) {
    const Bytes plaintext = pattern(40);
    auto sealed = seal(key, nonce, plaintext);
    ASSERT_TRUE(sealed.has_value());
    auto cipher = AeadKey::create(key);
    ASSERT_TRUE(cipher.has_value());
    // With 40 bytes of plaintext this flips one bit in each of 68 positions, covering nonce,
    // ciphertext and tag.
    for (std::size_t i = 0; i < sealed->size(); ++i) {
        SCOPED_TRACE(i);
        Bytes tampered = *sealed;
        tampered[i] ^= 0x01;
        EXPECT_EQ(open(key, tampered).error(), CryptoError::Aead);
        // Starts with three bytes in it, so the emptiness check below proves that open_into
        // cleared old content.
        Bytes out = pattern(3);
        EXPECT_EQ(cipher->open_into(tampered, out).error(), CryptoError::Aead);
        EXPECT_TRUE(out.empty());
        // Has to come after the other two calls, because it overwrites the tampered bytes they
        // read.
        auto in_place = cipher->open_in_place(tampered);
        ASSERT_FALSE(in_place.has_value());
        EXPECT_EQ(in_place.error(), CryptoError::Aead);
        // Unauthenticated plaintext never stays in the caller's buffer.
        EXPECT_TRUE(std::all_of(tampered.begin() + 12, tampered.end() - 16,
                                [](std::uint8_t b) { return b == 0; }));
    }
    // The cipher is still sound after all those refusals.
    Bytes out;
    // The same cipher object went through two refusals per position, so state left over from a
    // failed open would show here.
    ASSERT_TRUE(cipher->open_into(*sealed, out).has_value());
    EXPECT_EQ(out, plaintext);
}

TEST_F(AeadTest, WrongKeyAndBadKeyLength) {
    auto sealed = seal(key, nonce, pattern(20));
    ASSERT_TRUE(sealed.has_value());
    Bytes other = key;
    // One flipped bit keeps the length valid, so the failure has to come from the tag and not from
    // the key check.
    other[31] ^= 0x80;
    EXPECT_EQ(open(other, *sealed).error(), CryptoError::Aead);

    // Includes 16, a valid AES-128 key length, which must be refused too: only 32 bytes are
    // accepted.
    for (const std::size_t len :
         {std::size_t{0}, std::size_t{16}, std::size_t{31}, std::size_t{33}}) {
        SCOPED_TRACE(len);
        const Bytes bad(len, 1);
        EXPECT_EQ(seal(bad, nonce, pattern(4)).error(), CryptoError::BadKey);
        EXPECT_EQ(open(bad, *sealed).error(), CryptoError::BadKey);
        EXPECT_EQ(AeadKey::create(bad).error(), CryptoError::BadKey);
        Bytes buffer = pattern(4);
        EXPECT_EQ(seal_in_place(bad, nonce, buffer).error(), CryptoError::BadKey);
        EXPECT_EQ(buffer, pattern(4));  // untouched when the key is refused
    }
}

TEST_F(AeadTest, SealInPlaceEqualsSeal) {
    for (const std::size_t len : {std::size_t{0}, std::size_t{5}, std::size_t{65536}}) {
        SCOPED_TRACE(len);
        Bytes buffer = pattern(len);
        ASSERT_TRUE(seal_in_place(key, nonce, buffer).has_value());
        // The same key, nonce and plaintext always give the same sealed bytes, so whole buffers
        // can be compared.
        EXPECT_EQ(buffer, *seal(key, nonce, pattern(len)));
    }
}

// The reusable cipher and the free functions speak the same format in both directions,
// and one AeadKey may alternate between sealing and opening with different nonces.
TEST_F(AeadTest, AeadKeyAndFreeFunctionsInteroperate) {
    auto cipher = AeadKey::create(key);
    ASSERT_TRUE(cipher.has_value());
    for (std::uint8_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(static_cast<int>(n));
        Nonce12 this_nonce = nonce;
        // Each round seals under a different nonce, so a cipher that held on to the previous one
        // would fail the comparison with the free function.
        this_nonce[0] = n;
        const Bytes plaintext = pattern(100 + n, n);

        auto by_object = cipher->seal(this_nonce, plaintext);
        ASSERT_TRUE(by_object.has_value());
        EXPECT_EQ(*by_object, *seal(key, this_nonce, plaintext));
        EXPECT_EQ(*open(key, *by_object), plaintext);

        auto by_function = seal(key, this_nonce, plaintext);
        Bytes out;
        ASSERT_TRUE(cipher->open_into(*by_function, out).has_value());
        EXPECT_EQ(out, plaintext);

        // seal_prepared / open_in_place on one buffer, as the data path uses them.
        Bytes buf(kNonceLen + plaintext.size() + kTagLen + 9, 0xee);  // spare room is fine
        std::copy(plaintext.begin(), plaintext.end(), buf.begin() + kNonceLen);
        ASSERT_TRUE(cipher->seal_prepared(this_nonce, buf, plaintext.size()).has_value());
        // Cuts off the nine spare bytes. open_in_place takes the tag from the end of what it is
        // given, so passing all of buf would make it fail.
        const std::span<std::uint8_t> sealed(buf.data(), plaintext.size() + kSealOverhead);
        EXPECT_TRUE(std::equal(sealed.begin(), sealed.end(), by_function->begin()));
        auto in_place = cipher->open_in_place(sealed);
        ASSERT_TRUE(in_place.has_value());
        // The result is a view into buf just past the nonce, not a copy, so it is valid only as
        // long as buf is.
        EXPECT_EQ(in_place->data(), buf.data() + kNonceLen);
        EXPECT_EQ(Bytes(in_place->begin(), in_place->end()), plaintext);
    }
}

TEST_F(AeadTest, SealPreparedRefusesAShortBuffer) {
    auto cipher = AeadKey::create(key);
    ASSERT_TRUE(cipher.has_value());
    // Ten bytes of plaintext need 38 bytes of buffer; this one has 37.
    Bytes buf(27 + 10);
    EXPECT_EQ(cipher->seal_prepared(nonce, buf, 10).error(), CryptoError::Aead);
    Bytes tiny(5);
    EXPECT_EQ(cipher->seal_prepared(nonce, tiny, 0).error(), CryptoError::Aead);
    // A huge length must not wrap around the size check.
    Bytes ok(28);
    // SIZE_MAX + 28 wraps to 27, which would pass a check that simply added the overhead and
    // compared it with the 28 bytes here.
    EXPECT_EQ(cipher->seal_prepared(nonce, ok, SIZE_MAX).error(), CryptoError::Aead);
    EXPECT_TRUE(cipher->seal_prepared(nonce, ok, 0).has_value());
}

TEST_F(AeadTest, MovedAeadKeyKeepsWorking) {
    auto created = AeadKey::create(key);
    ASSERT_TRUE(created.has_value());
    // Moving out of *created leaves the expected still holding a value, an emptied AeadKey, which
    // is why created can be used again below.
    AeadKey moved = std::move(*created);
    auto sealed = moved.seal(nonce, pattern(8));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(*open(key, *sealed), pattern(8));
    // The moved-from object refuses instead of crashing.
    EXPECT_EQ(created->seal(nonce, pattern(8)).error(), CryptoError::Aead);
}

}  // namespace
}  // namespace crvn::crypto
