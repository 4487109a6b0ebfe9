/*
 * Reads and writes the bar-separated pairing texts: offer, ack and reject, each opening with its
 * own tag. Reading runs through trim_white_space, split_bars and from_fields, which checks the tag
 * and the least number of fields; text that is already split can enter at from_fields. Until
 * from_fields copies them, the fields are views into the caller's text. The two lenient readers
 * near the end pick out single fields without looking at the tag.
 */
#include <crvn/crypto/hash.h>
#include <crvn/discovery/pairing_event.h>
#include <crvn/discovery/pairing_text.h>

#include <vector>

namespace crvn::discovery {

// A text with n bars gives n + 1 fields, empty ones included: "a||b" gives "a", "" and "b", and an
// empty text gives one empty field. The views are valid only as long as the text they point into.
std::vector<std::string_view> split_bars(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

namespace {

std::string replace_all(std::string_view text, char from, char to) {
    std::string out(text);
    for (char& c : out) {
        if (c == from) {
            c = to;
        }
    }
    return out;
}

// Decodes one code point at `pos`; length 0 for an invalid sequence.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t pos) {
    // pos must be below s.size(), since this byte is read without a check.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        return {b0, 1};
    }
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {0, 0};
    }
    // A sequence that runs past the end of the text is invalid, and the check keeps the loop below
    // within bounds.
    if (pos + len > s.size()) {
        return {0, 0};
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) {
            return {0, 0};
        }
        // Each continuation byte adds six bits. For E3 80 80 the value goes from 0x3 to 0xC0 to
        // 0x3000, the ideographic space.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

// The list is fixed by code point and so does not depend on the locale. It includes the no-break
// spaces, which isspace in the C locale does not match.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Returns a view into the same text. An invalid sequence counts as content, so trimming stops
// there from either side.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [cp, len] = decode_at(text, begin);
        if (len == 0 || !is_white_space(cp)) {
            break;
        }
        begin += len;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const auto [cp, len] = decode_at(text, start);
        // The decoded length must reach exactly to end. With a space followed by a stray 0x80,
        // start lands on the space but its length of 1 falls short, so nothing is trimmed.
        if (len == 0 || start + len != end || !is_white_space(cp)) {
            break;
        }
        end = start;
    }
    return text.substr(begin, end - begin);
}

// count is in code points, not bytes: the first 2 of "aéb" take 3 bytes. The result is the whole
// text when it is shorter.
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text.size(); ++n) {
        const auto [cp, len] = decode_at(text, pos);
        (void)cp;
        // An invalid byte counts as one character, which also guarantees that the loop moves
        // forward.
        pos += len == 0 ? 1 : len;
    }
    return text.substr(0, pos);
}

// Accepts one leading plus and digits only. "0" is a valid result of 0, distinct from nullopt for
// text that does not read.
std::optional<std::uint16_t> parse_port_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after every digit keeps value at 65535 or less before the next multiplication,
        // so 32 bits cannot overflow. "70000" passes at 7000 and fails on its last digit.
        if (value > 65535) {
            return std::nullopt;
        }
    }
    return static_cast<std::uint16_t>(value);
}

PairingOfferText PairingOfferText::make(std::string from_id, std::string_view display_name,
                                        std::string to_id, std::string sas,
                                        std::uint16_t tcp_port) {
    PairingOfferText offer;
    // Must come before from_id is moved from on the next line, as the fingerprint is computed from
    // the id.
    offer.from_fingerprint = crypto::short_fingerprint(crypto::as_bytes(from_id));
    offer.from_id = std::move(from_id);
    offer.from_name = std::string(display_name);
    offer.to_id = std::move(to_id);
    offer.sas = std::move(sas);
    offer.from_port = tcp_port;
    return offer;
}

// Only the name has its bars replaced; the ids, sas and fingerprint are written as they are and
// must hold none, or the later fields would shift for the reader.
std::string PairingOfferText::to_text() const {
    std::string out(kPairingOfferTag);
    for (const std::string& field :
         {from_id, replace_all(from_name, '|', '/'), to_id, sas, from_fingerprint}) {
        out += '|';
        out += field;
    }
    out += '|';
    out += std::to_string(from_port);
    return out;
}

std::optional<PairingOfferText> PairingOfferText::parse(std::string_view text) {
    return from_fields(split_bars(trim_white_space(text)));
}

std::optional<PairingOfferText> PairingOfferText::from_fields(
    std::span<const std::string_view> fields) {
    // The tag and six fields are required; further ones are ignored.
    if (fields.size() < 7 || fields[0] != kPairingOfferTag) {
        return std::nullopt;
    }
    PairingOfferText offer;
    offer.from_id = std::string(fields[1]);
    // Undoes the replacement made in to_text. Every slash is turned, so a name written as "Lab/PC"
    // also reads back as "Lab|PC".
    offer.from_name = replace_all(fields[2], '/', '|');
    offer.to_id = std::string(fields[3]);
    offer.sas = std::string(fields[4]);
    offer.from_fingerprint = std::string(fields[5]);
    const auto port = parse_port_text(fields[6]);
    // A port that does not read leaves 0 here without failing the offer; from_port_valid tells
    // that apart from a port sent as "0".
    offer.from_port = port.value_or(0);
    offer.from_port_valid = port.has_value();
    return offer;
}

std::string PairingAckText::to_text() const {
    std::string out(kPairingAckTag);
    out += '|';
    out += from_id;
    out += '|';
    out += to_id;
    out += '|';
    out += sas;
    return out;
}

std::optional<PairingAckText> PairingAckText::parse(std::string_view text) {
    return from_fields(split_bars(trim_white_space(text)));
}

std::optional<PairingAckText> PairingAckText::from_fields(
    std::span<const std::string_view> fields) {
    // The tag and three fields are required. A fourth field after the sas would be ignored, not
    // joined to it.
    if (fields.size() < 4 || fields[0] != kPairingAckTag) {
        return std::nullopt;
    }
    return PairingAckText{std::string(fields[1]), std::string(fields[2]), std::string(fields[3])};
}

std::string PairingRejectText::to_text() const {
    std::string out(kPairingRejectTag);
    out += '|';
    out += from_id;
    out += '|';
    out += to_id;
    return out;
}

std::optional<PairingRejectText> PairingRejectText::parse(std::string_view text) {
    return from_fields(split_bars(trim_white_space(text)));
}

std::optional<PairingRejectText> PairingRejectText::from_fields(
    std::span<const std::string_view> fields) {
    if (fields.size() < 3 || fields[0] != kPairingRejectTag) {
        return std::nullopt;
    }
    return PairingRejectText{std::string(fields[1]), std::string(fields[2])};
}

// Always returns a result. An empty sender or the word "local" does not count as a sender and
// leaves from at its default, and a text with fewer than four fields leaves sas at its default.
HeldPairingAck read_held_pairing_ack(std::string_view text) {
    const auto fields = split_bars(trim_white_space(text));
    HeldPairingAck ack;
    if (fields.size() >= 2 && !fields[1].empty() && fields[1] != "local") {
        ack.from = std::string(fields[1]);
    }
    if (fields.size() >= 4) {
        ack.sas = std::string(fields[3]);
    }
    return ack;
}

// Takes the text between the first and second bar, or up to the end if there is no second one. In
// "CRVNPR|a|b" the bars are at 6 and 8, so the length is 8 - 6 - 1 = 1 and the result is "a".
// White space is not trimmed.
std::optional<std::string> reject_sender_field(std::string_view text) {
    const std::size_t first = text.find('|');
    if (first == std::string_view::npos) {
        return std::nullopt;
    }
    const std::size_t second = text.find('|', first + 1);
    const std::size_t end = second == std::string_view::npos ? text.size() : second;
    return std::string(text.substr(first + 1, end - first - 1));
}

}  // namespace crvn::discovery

namespace crvn::discovery {

std::string_view to_string(TextCarrier carrier) {
    // There is no default label, so a compiler can warn when a new enumerator is not handled.
    // RelayPipe breaks out to the final return, which also covers values outside the enum.
    switch (carrier) {
        case TextCarrier::Datagram:
            return "datagram";
        case TextCarrier::DnsSd:
            return "dns-sd";
        case TextCarrier::Listener:
            return "listener";
        case TextCarrier::OfferConnection:
            return "offer connection";
        case TextCarrier::RelayPipe:
            break;
    }
    return "relay pipe";
}

}  // namespace crvn::discovery
