/*
 * Trims Unicode white space and turns possibly ill-formed UTF-8 or UTF-16 into valid UTF-8.
 * `decode` is the base of `trim` and `utf8_lossy`: it reports how many bytes to step over even for
 * a bad sequence, so the callers always advance. The UTF-16 conversion stands apart and pairs
 * surrogates itself.
 */
#include "text.h"

#include <cstdint>

namespace crvn::store::text {
namespace {

struct Decoded {
    char32_t code_point;  // valid only when ok
    std::size_t length;   // bytes taken: the sequence, or the ill-formed part
    bool ok;
};

// The first UTF-8 sequence of a non-empty `s`. An ill-formed one takes its
// maximal valid prefix (at least one byte), which becomes one U+FFFD.
Decoded decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t length = 0;
    // These bounds are narrowed for the second byte only: after e0 and f0 to refuse overlong
    // forms, after ed to refuse surrogates, after f4 to refuse values above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        length = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        length = 3;
        lo = b0 == 0xe0 ? 0xa0 : 0x80;
        hi = b0 == 0xed ? 0x9f : 0xbf;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        length = 4;
        lo = b0 == 0xf0 ? 0x90 : 0x80;
        hi = b0 == 0xf4 ? 0x8f : 0xbf;
    } else {
        // A stray continuation byte, c0, c1 or f5 and above can never start a sequence, so one
        // byte is skipped.
        return {0, 1, false};
    }
    // The mask keeps the payload bits of the lead byte. For e2 80 a9 it leaves 2, and the loop
    // makes 0x80 and then 0x2029.
    char32_t cp = b0 & (0xff >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        if (i >= s.size()) {
            return {0, i, false};
        }
        const auto b = static_cast<unsigned char>(s[i]);
        // The offending byte is not counted, so decoding resumes at it: e2 41 gives one U+FFFD and
        // then "A".
        if (b < lo || b > hi) {
            return {0, i, false};
        }
        lo = 0x80;
        hi = 0xbf;
        cp = (cp << 6) | (b & 0x3f);
    }
    return {cp, length, true};
}

// The code points with the Unicode White_Space property; the zero width space U+200B is not among
// them.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Length of the white-space sequence ending at `end`, 0 if none.
std::size_t white_space_before(std::string_view s, std::size_t end) {
    // Tries ever longer endings until one is exactly one sequence. For U+3000, e3 80 80, lengths 1
    // and 2 are ill-formed and 3 matches.
    for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
        const auto d = decode(s.substr(end - length, length));
        if (d.ok && d.length == length) {
            return is_white_space(d.code_point) ? length : 0;
        }
    }
    return 0;
}

}  // namespace

// The result is a view into the caller's text and must not outlive it. Ill-formed bytes are not
// white space and end the trimming.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        const auto d = decode(text);
        if (!d.ok || !is_white_space(d.code_point)) {
            break;
        }
        text.remove_prefix(d.length);
    }
    while (const std::size_t n = white_space_before(text, text.size())) {
        text.remove_suffix(n);
    }
    return text;
}

// Well-formed input comes back unchanged. The output can outgrow the reserve, since one bad byte
// becomes three.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const auto d = decode(bytes);
        if (d.ok) {
            out.append(bytes.substr(0, d.length));
        } else {
            out.append("\xef\xbf\xbd");
        }
        bytes.remove_prefix(d.length);
    }
    return out;
}

std::string utf16_lossy(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    auto put = [&out](char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
        }
    };
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char32_t u = units[i];
        if (u >= 0xd800 && u <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] <= 0xdfff) {
            // A high and a low surrogate carry ten bits each: d83d de00 gives 0x10000 + 0xf400 +
            // 0x200 = 0x1f600. The extra step skips the low half.
            put(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
            ++i;
        } else if (u >= 0xd800 && u <= 0xdfff) {
            // A surrogate without its partner becomes U+FFFD, so `put` never encodes one.
            put(0xfffd);
        } else {
            put(u);
        }
    }
    return out;
}

}  // namespace crvn::store::text
