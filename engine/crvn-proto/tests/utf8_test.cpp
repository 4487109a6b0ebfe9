#include <crvn/proto/utf8.h>
#include <gtest/gtest.h>

namespace crvn::proto {
namespace {

// Plain encoder used as the reference: any scalar value to its UTF-8 form.
std::string encode_code_point(std::uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xc0 | (cp >> 6));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xe0 | (cp >> 12));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        s += static_cast<char>(0xf0 | (cp >> 18));
        s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        s += static_cast<char>(0x80 | (cp & 0x3f));
    }
    return s;
}

TEST(Utf8, EveryCodePointInItsShortestForm) {
    for (std::uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
        const bool surrogate = cp >= 0xd800 && cp <= 0xdfff;
        ASSERT_EQ(is_valid_utf8(encode_code_point(cp)), !surrogate) << std::hex << cp;
    }
}

TEST(Utf8, RefusedForms) {
    const std::string bad[] = {
        "\x80",                  // stray continuation
        "\xbf",                  //
        "\xc0\x80",              // overlong NUL
        "\xc1\xbf",              // overlong
        "\xe0\x80\x80",          // overlong three-byte
        "\xe0\x9f\xbf",          //
        "\xf0\x80\x80\x80",      // overlong four-byte
        "\xf0\x8f\xbf\xbf",      //
        "\xed\xa0\x80",          // high surrogate
        "\xed\xbf\xbf",          // low surrogate
        "\xf4\x90\x80\x80",      // U+110000
        "\xf5\x80\x80\x80",      // lead past F4
        "\xff",                  //
        "\xc3",                  // truncated
        "\xe2\x82",              //
        "\xf0\x9f\x98",          //
        "\xc3\x28",              // bad continuation
        "\xe2\x28\xac",          //
        "\xf0\x9f\x28\x80",      //
        "abcdefgh\xc3",          // after an ASCII run
        "abcdefg\x80xyzabcdef",  // inside the eight-byte window
    };
    for (const auto& s : bad) {
        EXPECT_FALSE(is_valid_utf8(s)) << testing::PrintToString(s);
    }
}

TEST(Utf8, AcceptedMixes) {
    const std::string good[] = {
        "",
        std::string("a\0b", 3),
        "abcdefg\xc3\xa9xyzabcdefgh",  // two-byte form across the eight-byte window
        "\xe2\x82\xac\xf0\x9f\x98\x80 \xe6\x8a\xa5\xe5\x91\x8a.docx",
    };
    for (const auto& s : good) {
        EXPECT_TRUE(is_valid_utf8(s)) << testing::PrintToString(s);
    }
}

}  // namespace
}  // namespace crvn::proto
