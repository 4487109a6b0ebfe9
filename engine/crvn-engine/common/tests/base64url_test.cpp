/*
 * Checks the codec on known vectors, on malformed and loosely written input, and by round trips
 * over lengths 0 to 69.
 */
#include "crvn/common/base64url.h"

#include <gtest/gtest.h>

namespace crvn::base64url {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64url, EncodesWithoutPaddingInTheUrlAlphabet) {
    EXPECT_EQ(encode(std::string_view("")), "");
    EXPECT_EQ(encode(std::string_view("f")), "Zg");
    EXPECT_EQ(encode(std::string_view("fo")), "Zm8");
    EXPECT_EQ(encode(std::string_view("foo")), "Zm9v");
    // These bits split into 62, 63, 62, 63, the two values on which the URL and standard alphabets
    // differ.
    const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
    EXPECT_EQ(encode(high), "-_-_");
    // Ten whole groups give 40 characters and the two bytes left over give 3.
    EXPECT_EQ(encode(std::vector<std::uint8_t>(32, 0)).size(), 43u);
}

TEST(Base64url, DecodeTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* want;
    };
    const Case cases[] = {
        {"Zm9v", true, "foo"},       {"Zm8", true, "fo"},      {"Zm8=", true, "fo"},
        {"Zg", true, "f"},           {" Z m\n9v\t", true, "foo"}, {"", true, ""},
        {"Z", false, ""},            {"Zm9v!", false, ""},     {"Zm=v", false, ""},
        {"Zg==Zg==", false, ""},
    };
    for (const auto& c : cases) {
        auto got = decode(c.text);
        EXPECT_EQ(got.has_value(), c.ok) << c.text;
        if (c.ok && got) {
            EXPECT_EQ(*got, bytes(c.want)) << c.text;
        } else if (!got) {
            EXPECT_EQ(got.error(), "bad b64");
        }
    }
    // Both alphabets decode to the same bytes.
    EXPECT_EQ(decode("-_-_"), decode("+/+/"));
    EXPECT_EQ(*decode("-_-_"), (std::vector<std::uint8_t>{0xfb, 0xff, 0xbf}));
}

TEST(Base64url, RoundTripsEveryLength) {
    std::vector<std::uint8_t> data;
    for (int n = 0; n < 70; ++n) {
        auto back = decode(encode(data));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
        // Added after the check, so the first round covers empty input. The cast wraps modulo 256:
        // n = 7 gives 270, stored as 14.
        data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
}

}  // namespace
}  // namespace crvn::base64url
