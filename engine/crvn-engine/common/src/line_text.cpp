#include "crvn/common/line_text.h"

namespace crvn {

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
        } else if (rest.starts_with("\xE2\x80\xA8")) {
            out.append("\\u2028");
            i += 2;
        } else if (rest.starts_with("\xE2\x80\xA9")) {
            out.append("\\u2029");
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace crvn
