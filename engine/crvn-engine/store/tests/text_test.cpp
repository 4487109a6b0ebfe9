/*
 * Checks the trimming of white space and the lossy conversions to UTF-8. Inputs are written as
 * escaped bytes, so ill-formed text reaches the functions unchanged.
 */
#include "../src/text.h"

#include <gtest/gtest.h>

#include <string>

namespace crvn::store::text {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"  10.0.0.1 \t\r\n", "10.0.0.1"},
        {"\xe3\x80\x80host\xc2\xa0", "host"},  // ideographic and no-break space
        {"\xe2\x80\x8a"
         "a b\xe2\x80\xa8",
         "a b"},                                   // hair space, line separator
        {"\xe2\x80\x8bhost", "\xe2\x80\x8bhost"},  // zero-width space is not white space
        {"\xff host \xff", "\xff host \xff"},      // ill-formed bytes stop the trim
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.out) << c.in;
    }
}

TEST(Text, Utf8LossyReplacesEachIllFormedPart) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The replacement character U+FFFD in UTF-8.
    const std::string r = "\xef\xbf\xbd";
    // A cut-off but so far valid sequence is replaced as a whole: e2 82 gives one mark. Bytes that
    // cannot belong together are replaced singly: a0 may not follow ed, so ed a0 80 gives three.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"a\xffz", "a" + r + "z"},
        {"a\xe2\x82z", "a" + r + "z"},        // truncated sequence: one replacement
        {"\xc0\xaf", r + r},                  // overlong form
        {"\xed\xa0\x80", r + r + r},          // encoded surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xe2\x82", r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8_lossy(c.in), c.out);
    }
}

TEST(Text, Utf16LossyReplacesUnpairedSurrogates) {
    const std::string r = "\xef\xbf\xbd";
    EXPECT_EQ(utf16_lossy(u"C:\\Users\\Zh\u00e9ng\\AppData"), "C:\\Users\\Zh\xc3\xa9ng\\AppData");
    EXPECT_EQ(utf16_lossy(u"\U0001F600\u5f20"), "\xf0\x9f\x98\x80\xe5\xbc\xa0");
    const char16_t lone_high[] = {u'a', 0xd83d, u'b', 0};
    EXPECT_EQ(utf16_lossy(lone_high), "a" + r + "b");
    const char16_t lone_low[] = {0xde00, 0};
    EXPECT_EQ(utf16_lossy(lone_low), r);
}

}  // namespace
}  // namespace crvn::store::text
