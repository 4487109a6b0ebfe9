#include "crvn/common/line_text.h"

#include <gtest/gtest.h>

namespace crvn {
namespace {

TEST(LineText, ControlsSeparatorsAndBackslashAreEscapedEverythingElseKept) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const Case cases[] = {
        {"Büro PC 办公室", "Büro PC 办公室"},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"C:\\dir", "C:\\\\dir"},
        {"\x1b[2Jclear", "\\x1b[2Jclear"},
        {std::string_view("nul\0x\x7f", 6), "nul\\x00x\\x7f"},
        {"nel\xC2\x85"
         "csi\xC2\x9B"
         "nbsp\xC2\xA0",
         "nel\\u0085csi\\u009bnbsp\xC2\xA0"},
        {"ls\xE2\x80\xA8ps\xE2\x80\xA9"
         "dash\xE2\x80\x94",
         "ls\\u2028ps\\u2029dash\xE2\x80\x94"},
        // Bidirectional controls reorder what follows them on screen.
        {"\xE2\x80\xAE"
         "fdp.exe \xE2\x81\xA7x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C\xE2\x80\xAA",
         "\\u202efdp.exe \\u2067x\\u2069\\u200f\\u061c\\u202a"},
        // Their neighbours stay: ZERO WIDTH JOINER, NARROW NO-BREAK SPACE, WORD JOINER.
        {"\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA0\xD8\x9B",
         "\xE2\x80\x8D\xE2\x80\xAF\xE2\x81\xA0\xD8\x9B"},
        // Broken UTF-8 passes as bytes; a lone lead byte at the end stays.
        {"\xff\xC2", "\xff\xC2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(escape_line_text(c.in), c.out);
    }
}

}  // namespace
}  // namespace crvn
