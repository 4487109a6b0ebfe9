#include "crvn/common/line_text.h"

namespace crvn {

namespace {

// The line and paragraph separators end a line in some viewers; the
// bidirectional controls reorder what is shown after them, so that a name
// such as "\u202Efdp.exe" reads as "exe.pdf". Returns the code point when
// `text` begins with the UTF-8 form of one of them, else 0.
char32_t escaped_format_control(std::string_view text) {
    if (text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xD8 &&
        static_cast<unsigned char>(text[1]) == 0x9C) {
        return 0x061C;  // ARABIC LETTER MARK
    }
    if (text.size() < 3 || static_cast<unsigned char>(text[0]) != 0xE2) {
        return 0;
    }
    const auto b1 = static_cast<unsigned char>(text[1]);
    const auto b2 = static_cast<unsigned char>(text[2]);
    if (b2 < 0x80 || b2 > 0xBF) {
        return 0;
    }
    const char32_t cp = 0x2000 + ((b1 & 0x3Fu) << 6) + (b2 & 0x3Fu);
    if ((b1 != 0x80 && b1 != 0x81) ||
        !(cp == 0x200E || cp == 0x200F || cp == 0x2028 || cp == 0x2029 ||
          (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))) {
        return 0;
    }
    return cp;
}

}  // namespace

std::string escape_line_text(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '\\':
                out.append("\\\\");
                continue;
            case '\n':
                out.append("\\n");
                continue;
            case '\r':
                out.append("\\r");
                continue;
            case '\t':
                out.append("\\t");
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            out.append("\\x");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            continue;
        }
        // C1 controls (NEL among them) and the Unicode line and paragraph
        // separators end lines or start escape sequences in some viewers too.
        const std::string_view rest = text.substr(i);
        if (rest.size() >= 2 && c == 0xC2 && static_cast<unsigned char>(rest[1]) >= 0x80 &&
            static_cast<unsigned char>(rest[1]) <= 0x9F) {
            const auto cp = static_cast<unsigned char>(rest[1]);
            out.append("\\u00");
            out.push_back(kHex[cp >> 4]);
            out.push_back(kHex[cp & 0xF]);
            i += 1;
        } else if (const char32_t cp = escaped_format_control(rest)) {
            out.append("\\u");
            for (int shift = 12; shift >= 0; shift -= 4)
                out.push_back(kHex[(cp >> shift) & 0xF]);
            i += cp < 0x800 ? 1 : 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace crvn
