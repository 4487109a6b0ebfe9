/*
 * Pins the text forms that keys and hashes take: device ids, fingerprints, hex and hashes of typed
 * text, along with random UUIDs and the incremental SHA-256 hasher. Fixed strings are compared
 * where the result is known, and shape and uniqueness where it is random. Most key tests use
 * counting_key, whose hex form can be read off directly.
 */
#include <crvn/crypto/crypto.h>
#include <gtest/gtest.h>

#include <set>

#include "test_util.h"

namespace crvn::crypto {
namespace {

// Bytes 0x00 to 0x1f in order, so a swapped or dropped byte is visible in the printed text.
Key32 counting_key() {
    Key32 key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(i);
    }
    return key;
}

TEST(TextForms, DeviceIdGroupsTheFirstHalfOfTheKeyHash) {
    const Key32 key = counting_key();
    const std::string id = device_id_from_key(key);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t i = 0; i < id.size(); ++i) {
        // The groups hold 8, 4, 4, 4 and 12 digits, which puts the hyphens at 8, 13, 18 and 23 and
        // makes 32 + 4 = 36 characters.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << i;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i]))
                << i;
        }
    }
    // Same digits as the hash itself, hyphens removed.
    std::string digits = id;
    std::erase(digits, '-');
    // 32 digits are the first 16 of the 32 hash bytes, taken unchanged. No UUID version is written
    // in: the third group starts with 3 because the hash does.
    EXPECT_EQ(digits, to_hex(sha256(key)).substr(0, 32));
    EXPECT_EQ(id, "630dcd29-66c4-3366-9112-5448bbb25b4f");
}

TEST(TextForms, ShortFingerprintKeepsLeadingZeros) {
    // SHA-256("fp-197") starts with two zero digits.
    const std::string fingerprint = short_fingerprint(as_bytes("fp-197"));
    // Printed as a number without padding, this would shrink to the 14 digits 492c2d0d1897c6.
    EXPECT_EQ(fingerprint, "00492c2d0d1897c6");
    EXPECT_EQ(short_fingerprint({}).size(), 16u);
}

TEST(TextForms, Sha256HexIgnoresSurroundingWhiteSpace) {
    const std::string expected = "e0bebd22819993425814866b62701e2919ea26f1370499c1037b53b9d49c2c8a";
    const char* same[] = {
        "ABC123",
        "  ABC123  ",
        "\r\n\tABC123\n",
        "\u3000ABC123\u00a0",  // ideographic and no-break spaces, as an input method types them
        "\u2028ABC123\u205f",
    };
    for (const char* text : same) {
        SCOPED_TRACE(text);
        EXPECT_EQ(sha256_hex(text), expected);
    }
    // Inner white space, other characters and broken UTF-8 at the ends stay.
    EXPECT_NE(sha256_hex("ABC 123"), expected);
    // These are the first two of the three bytes of U+3000, so they form no complete character and
    // are hashed as they are.
    EXPECT_NE(sha256_hex("ABC123\xe3\x80"), expected);
    // The literal is split because a hex escape takes in as many hex digits as follow, and A, B,
    // C, 1, 2 and 3 would all be read as part of \xa0.
    EXPECT_NE(sha256_hex("\xc0\xa0"
                         "ABC123"),
              expected);  // overlong space is not a space
    // Text made up of white space alone is trimmed to nothing and hashes like the empty string.
    EXPECT_EQ(sha256_hex(" \t "), sha256_hex(""));
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(TextForms, HexRoundTrip) {
    EXPECT_EQ(to_hex(Bytes{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
    const Key32 key = counting_key();
    const std::string text = public_key_hex(key);
    EXPECT_EQ(text, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    EXPECT_EQ(parse_key_hex(text), key);
}

TEST(TextForms, ParseKeyHex) {
    const std::string lower = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::string upper = lower;
    for (char& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    std::string mixed = lower;
    // Index 21 is the second digit of byte 10, so "0a" becomes "0A": the same value in a text that
    // is otherwise lower case.
    mixed[21] = 'A';
    // 64 bytes of text, but one character is two bytes of UTF-8 ("é").
    const std::string non_ascii = lower.substr(0, 62) + "\xc3\xa9";
    ASSERT_EQ(non_ascii.size(), 64u);

    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // Apart from the 63, 65 and empty rows, the rejected texts are exactly 64 bytes long, so the
    // length check cannot be what refuses them. The NUL is added as a std::string of length one
    // because a plain literal would end at it.
    const Case cases[] = {
        {"lower", lower, true},
        {"upper", upper, true},
        {"mixed", mixed, true},
        {"63 characters", lower.substr(0, 63), false},
        {"65 characters", lower + "0", false},
        {"empty", "", false},
        {"non-hex letter", lower.substr(0, 63) + "g", false},
        {"inner space", lower.substr(0, 31) + " " + lower.substr(32), false},
        {"sign", "+" + lower.substr(1), false},
        {"non-ASCII", non_ascii, false},
        {"NUL", lower.substr(0, 63) + std::string(1, '\0'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_key_hex(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(parsed, counting_key());
        }
    }
}

TEST(Random, UuidForm) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = random_uuid_v4();
        ASSERT_EQ(uuid.size(), 36u);
        for (std::size_t p : {8u, 13u, 18u, 23u}) {
            EXPECT_EQ(uuid[p], '-');
        }
        // Character 14 is the version digit. Character 19 holds the variant, whose top two bits
        // are 10, leaving 8, 9, a or b.
        EXPECT_EQ(uuid[14], '4');
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        std::string digits = uuid;
        std::erase(digits, '-');
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    // The set drops duplicates, so 64 entries mean that no UUID came up twice.
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_NE(random_u64(), random_u64());
}

TEST(Sha256, IncrementalEqualsOneShotAndRestarts) {
    Bytes data(100000);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 31);
    }
    Sha256 hasher;
    // 7777 is not a multiple of the 64-byte SHA-256 block, so updates begin and end inside blocks.
    // Twelve full pieces cover 93324 bytes and the last one holds 6676.
    for (std::size_t at = 0; at < data.size(); at += 7777) {
        hasher.update(ByteView(data).subspan(at, std::min<std::size_t>(7777, data.size() - at)));
    }
    EXPECT_EQ(hasher.finish(), sha256(data));
    // After finish the hasher starts a fresh message.
    hasher.update(as_bytes("abc"));
    EXPECT_EQ(to_hex(hasher.finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Finishing with no update gives the hash of the empty message, so nothing of "abc" was kept.
    EXPECT_EQ(hasher.finish(), sha256({}));
}

}  // namespace
}  // namespace crvn::crypto
