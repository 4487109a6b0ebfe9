/*
 * Converts between free text and the bounded strings carried in DNS-SD records: labels, hex
 * prefixes, bar-separated hints and key=value strings. The functions keep no state. pull_hint_text
 * and parse_pull_hint are the two ends of one format, to_id|count|bytes|name, and the reader fills
 * gaps with defaults where it can. parse_txt_strings builds the list that txt_value searches.
 */
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/mdns.h>

#include <algorithm>

namespace crvn::discovery {
namespace {

// Plain range checks keep the answer independent of the locale, unlike isalnum.
bool ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

// Replaces whatever is not an ASCII letter or digit with "-", then trims dashes at both ends.
// "Zoë's PC" becomes "Zo--s-PC", and text with no letter or digit at all gets the fixed fallback
// name.
std::string service_label(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += ascii_alnum(text[i]) ? text[i] : '-';
            ++i;
            continue;
        }
        // One "-" per non-ASCII character, not per byte.
        std::size_t len = (c & 0xE0) == 0xC0   ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 1;
        out += '-';
        // The length comes from the lead byte alone, so a sequence cut short can carry i past the
        // end; the loop condition then simply stops.
        i += len;
    }
    const auto first = out.find_first_not_of('-');
    if (first == std::string::npos) {
        return "corvane";
    }
    const auto last = out.find_last_not_of('-');
    out = out.substr(first, last - first + 1);
    // 63 bytes is the DNS limit for one label. The text is pure ASCII by now, so the cut cannot
    // split a character.
    if (out.size() > 63) {
        out.resize(63);
    }
    return out;
}

// Skips other characters instead of stopping at them, and keeps the case: "a1b2-c3" with limit 5
// gives "a1b2c".
std::string hex_prefix(std::string_view id, std::size_t limit) {
    std::string out;
    for (const char c : id) {
        if (out.size() >= limit) {
            break;
        }
        if (hex_digit(c)) {
            out += c;
        }
    }
    return out;
}

// Each input character yields one output byte, so the result has at most 48 bytes and never a bar.
// "my|file é.txt" becomes "my_file__.txt".
std::string safe_file_name(std::string_view name) {
    std::string out;
    std::size_t chars = 0;
    std::size_t i = 0;
    while (i < name.size() && chars < 48) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = 1;
        if (c >= 0x80) {
            len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        }
        out += (len == 1 && (ascii_alnum(name[i]) || name[i] == '-' || name[i] == '.')) ? name[i]
                                                                                        : '_';
        i += len;
        ++chars;
    }
    return out.empty() ? std::string("file") : out;
}

// to_id is copied unchanged and must hold no bar, or the reader would split it in the wrong place.
// Values b, 2, 300 and "a b.txt" give "b|2|300|a_b.txt".
std::string pull_hint_text(std::string_view to_id, std::uint32_t count, std::uint64_t bytes,
                           std::string_view file_name) {
    std::string out(to_id);
    out += '|';
    out += std::to_string(count);
    out += '|';
    out += std::to_string(bytes);
    out += '|';
    out += safe_file_name(file_name);
    return out;
}

// Only a text without any bar is refused. "b|x|300" still reads, with count 1 because x is no
// number, bytes 300 and the name "file".
std::optional<PullHint> parse_pull_hint(std::string_view text) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    PullHint hint;
    hint.to_id = std::string(text.substr(0, bar));
    std::string_view rest = text.substr(bar + 1);
    const auto bar2 = rest.find('|');
    // When bar2 is npos, substr takes the whole rest, so a count in last place is still read.
    hint.count = parse_u32_text(rest.substr(0, bar2)).value_or(1);
    if (bar2 == std::string_view::npos) {
        hint.name = "file";
        return hint;
    }
    rest = rest.substr(bar2 + 1);
    const auto bar3 = rest.find('|');
    hint.bytes = parse_u64_text(rest.substr(0, bar3)).value_or(0);
    hint.name =
        bar3 == std::string_view::npos ? std::string("file") : std::string(rest.substr(bar3 + 1));
    return hint;
}

// Splits at the first bar only; further bars stay in the second part.
std::optional<std::pair<std::string, std::string>> parse_ack_pack(std::string_view text) {
    const auto bar = text.find('|');
    if (bar == std::string_view::npos) {
        return std::nullopt;
    }
    return std::pair{std::string(text.substr(0, bar)), std::string(text.substr(bar + 1))};
}

std::string cap_txt_value(std::string_view key, std::string_view value) {
    // A TXT string holds key, "=" and value together, so the key and one byte come off the limit.
    // The test first keeps the unsigned subtraction from wrapping when the key alone fills it.
    const std::size_t room = kMaxTxtString > key.size() + 1 ? kMaxTxtString - key.size() - 1 : 0;
    if (value.size() <= room) {
        return std::string(value);
    }
    // value[cut] is the first byte left out. It exists because the value is longer than room here,
    // and if it is a continuation byte the cut lies inside a character.
    std::size_t cut = room;
    // Step back over continuation bytes so no character is split.
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return std::string(value.substr(0, cut));
}

// The first occurrence of a key wins, compared with case. "a=1" then "a=2" keeps 1, "flag" is kept
// with an empty value, and "=x" is dropped for having no key.
TxtProperties parse_txt_strings(const std::vector<std::string>& strings) {
    TxtProperties out;
    for (const std::string& s : strings) {
        const auto eq = s.find('=');
        std::string key = s.substr(0, eq);
        if (key.empty()) {
            continue;
        }
        std::string value = eq == std::string::npos ? std::string() : s.substr(eq + 1);
        const bool repeated =
            std::any_of(out.begin(), out.end(), [&](const auto& kv) { return kv.first == key; });
        if (!repeated) {
            out.emplace_back(std::move(key), std::move(value));
        }
    }
    return out;
}

// An absent key gives nullopt, while a key stored without a value gives an empty string, so
// callers can tell the two apart.
std::optional<std::string> txt_value(const TxtProperties& txt, std::string_view key) {
    for (const auto& [k, v] : txt) {
        if (k == key) {
            return v;
        }
    }
    return std::nullopt;
}

}  // namespace crvn::discovery
