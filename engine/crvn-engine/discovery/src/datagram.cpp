/*
 * Turns received discovery texts into typed datagrams and builds the texts that go out. A text is
 * a six-character tag followed by fields split at '|', and a field's meaning depends on its index.
 * parse_datagram checks size and encoding, strips a forwarding mark, settles which host the text
 * stands for and then reads the fields by tag. reflected_text writes the mark that parse_datagram
 * strips. The field order in beacon_text and xfer_invite_text has to match what read_beacon and
 * the invite branch read. The functions keep no state between calls.
 */
#include <arpa/inet.h>
#include <crvn/crypto/hash.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/datagram.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace crvn::discovery {
namespace {

// Accepts decimal digits with one optional leading '+'. An empty text, a lone '+', a minus sign or
// a space gives none; leading zeros are accepted.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    T value = 0;
    constexpr T max = static_cast<T>(~T{0});
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<T>(c - '0');
        // Tested before multiplying, so value cannot wrap. For 32 bits max is 4294967295: after
        // 429496729 a digit 5 passes, since (max - 5) / 10 is 429496729, while a digit 6 gives
        // 429496728 and is refused.
        if (value > (max - digit) / 10) {
            return std::nullopt;
        }
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        char32_t cp = 0;
        char32_t min = 0;
        // The lead byte gives the length, its own payload bits and the smallest code point that
        // needs that length. A stray continuation byte, or 0xF8 and above, matches no branch and
        // fails.
        if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails here, before s[i + k] could read past
        // it.
        if (i + len > s.size()) {
            return false;
        }
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (b & 0x3F);
        }
        // Overlong forms, surrogates and values past the Unicode range fail. C0 80 decodes to 0,
        // below its minimum of 0x80; ED A0 80 decodes to 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

namespace {

// Puts a last field that itself held bars back together. The result is empty when `from` is past
// the end.
std::string join_from(const std::vector<std::string_view>& fields, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < fields.size(); ++i) {
        if (i > from) {
            out += '|';
        }
        out += fields[i];
    }
    return out;
}

std::string_view trim_trailing_bars(std::string_view text) {
    while (!text.empty() && text.back() == '|') {
        text.remove_suffix(1);
    }
    return text;
}

// The IPv4 source text, or none for an IPv6 source without an IPv4 inside.
std::optional<std::string> source_host(const SourceAddress& source) {
    if (!source.ipv6) {
        return source.text;
    }
    std::array<std::uint8_t, 16> a{};
    if (inet_pton(AF_INET6, source.text.c_str(), a.data()) != 1) {
        return std::nullopt;
    }
    const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](auto b) { return b == 0; }) &&
                        a[10] == 0xFF && a[11] == 0xFF;
    const bool compatible = std::all_of(a.begin(), a.begin() + 12, [](auto b) { return b == 0; });
    if (!mapped && !compatible) {
        return std::nullopt;
    }
    return ipv4_text(Ipv4{a[12], a[13], a[14], a[15]});
}

// Needs at least s + 4 fields, which read_beacon checks. A size that does not parse becomes 0
// instead of costing the hint.
TransferHintFields read_hint(const std::vector<std::string_view>& f, std::size_t s) {
    TransferHintFields hint;
    hint.to_id = std::string(f[s]);
    hint.count = parse_u32_text(f[s + 1]).value_or(1);
    hint.bytes = parse_u64_text(f[s + 2]).value_or(0);
    hint.name = join_from(f, s + 3);
    return hint;
}

BeaconDatagram read_beacon(const std::vector<std::string_view>& f) {
    BeaconDatagram b;
    b.from_id = std::string(f[1]);
    b.name = std::string(f[2]);
    b.port = parse_port_text(f[3]);
    b.fingerprint = std::string(f[4]);
    // Tells two layouts apart. Without an OS field the hint starts at index 5, so index 6 is its
    // count and index 5 a receiver id, recognised by a dash or by eight or more characters. In
    // tag|A|Box|5000|ab12|B-1|2|900|a.txt the "2" sits at index 6, so the hint starts at 5.
    const bool older = f.size() >= 9 && parse_u32_text(f[6]).has_value() &&
                       (f[5].find('-') != std::string_view::npos || f[5].size() >= 8);
    std::optional<std::size_t> hint_start;
    if (older) {
        hint_start = 5;
    } else {
        b.os = f.size() > 5 ? normalize_tag(f[5]) : std::string();
        if (f.size() >= 10 && parse_u32_text(f[7]).has_value()) {
            hint_start = 6;
        }
    }
    if (hint_start && f.size() >= *hint_start + 4) {
        b.hint = read_hint(f, *hint_start);
    }
    return b;
}

}  // namespace

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
    return parse_unsigned<std::uint32_t>(text);
}
std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
    return parse_unsigned<std::uint64_t>(text);
}

std::optional<Datagram> parse_datagram(
    std::string_view bytes, const SourceAddress& source,
    const std::function<bool(std::string_view)>& origin_allowed) {
    if (bytes.size() > kReceiveBuffer || !valid_utf8(bytes)) {
        return std::nullopt;
    }
    std::string_view text = trim_white_space(bytes);
    Datagram out;
    std::optional<std::string> origin;
    // The last mark counts, so a "|R|" earlier in the text stays part of its fields.
    if (const auto marker = text.rfind("|R|"); marker != std::string_view::npos) {
        const std::string_view after = trim_white_space(text.substr(marker + 3));
        text = trim_trailing_bars(text.substr(0, marker));
        // An origin that is refused here does not drop the text: it still counts as forwarded, but
        // out.host falls back to the sender's own address. An empty origin_allowed accepts each
        // LAN IPv4 address.
        if (is_lan_ipv4(after) && (!origin_allowed || origin_allowed(after))) {
            origin = std::string(after);
        }
        out.forwarded = true;
    } else if (text.ends_with("|R")) {
        text = trim_trailing_bars(text.substr(0, text.size() - 2));
        out.forwarded = true;
    }
    const auto f = split_bars(text);
    const auto host = source_host(source);
    // The sender needs an IPv4 form even when the text names an accepted origin.
    if (!host) {
        return std::nullopt;
    }
    out.host = origin ? *origin : *host;
    if (f[0].size() != 6) {
        return std::nullopt;
    }
    const std::string_view tag = f[0];
    if (tag == kNeighbourTag && f.size() >= 3) {
        out.body = NeighbourDatagram{std::string(f[1]), join_from(f, 2)};
    } else if (tag == kBeaconTag && f.size() >= 5) {
        out.body = read_beacon(f);
    } else if (tag == kXferInviteTag && f.size() >= 7) {
        XferInviteDatagram x;
        x.from_id = std::string(f[1]);
        x.to_id = std::string(f[2]);
        x.port = parse_port_text(f[3]);
        x.count = parse_u32_text(f[4]).value_or(1);
        x.bytes = parse_u64_text(f[5]).value_or(0);
        x.name = join_from(f, 6);
        out.body = std::move(x);
    } else if (const auto offer =
                   tag == kPairingOfferTag ? PairingOfferText::from_fields(f) : std::nullopt) {
        // Reached once from_fields has accepted the offer; a refused one matches none of the later
        // tags and ends in the final else.
        OfferDatagram o;
        o.from_id = offer->from_id;
        o.name = offer->from_name;
        o.to_id = offer->to_id;
        o.sas = std::string(utf8_prefix(offer->sas, kReceivedSasLength));
        o.fingerprint = offer->from_fingerprint;
        o.port = offer->from_port_valid ? std::optional(offer->from_port) : std::nullopt;
        out.body = std::move(o);
    } else if (auto ack = tag == kPairingAckTag ? PairingAckText::from_fields(f) : std::nullopt) {
        out.body = std::move(*ack);
    } else if (auto reject =
                   tag == kPairingRejectTag ? PairingRejectText::from_fields(f) : std::nullopt) {
        out.body = std::move(*reject);
    } else {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> reflected_text(std::string_view bytes, std::string_view host) {
    // Line ends go first: with a newline behind it, a closing "|R" would miss the test below and
    // the text would be marked twice.
    while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) {
        bytes.remove_suffix(1);
    }
    if (bytes.find("|R|") != std::string_view::npos || bytes.ends_with("|R")) {
        return std::nullopt;
    }
    std::string out(bytes);
    out += "|R|";
    out += host;
    return out;
}

std::string beacon_text(std::string_view local_id, std::string_view display_name,
                        std::uint16_t tcp_port, std::string_view os,
                        const std::optional<std::string>& xfer_pack) {
    std::string name(display_name);
    // read_beacon takes the name from a single field, so a bar in it would shift each later field
    // by one.
    std::replace(name.begin(), name.end(), '|', '/');
    std::string out(kBeaconTag);
    out += '|';
    out += local_id;
    out += '|';
    out += name;
    out += '|';
    out += std::to_string(tcp_port);
    out += '|';
    out += crypto::short_fingerprint(crypto::as_bytes(local_id));
    out += '|';
    // The field is written even for an empty OS, so that a hint after it starts at index 6, where
    // read_beacon looks.
    out += os.empty() ? std::string_view("unknown") : os;
    if (xfer_pack) {
        out += '|';
        out += *xfer_pack;
    }
    return out;
}

std::optional<std::string> xfer_invite_text(std::string_view local_id, std::uint16_t tcp_port,
                                            std::string_view xfer_pack) {
    const auto pieces = split_bars(xfer_pack);
    if (pieces.size() < 4) {
        return std::nullopt;
    }
    // Kept in a named string because the list below holds a view of it.
    const std::string port = std::to_string(tcp_port);
    std::string out(kXferInviteTag);
    // The pack "B|2|900|a|b.txt" sent by A on port 5000 gives tag|A|B|5000|2|900|a|b.txt;
    // parse_datagram joins from index 6 and gets "a|b.txt" back.
    for (const std::string_view field :
         {local_id, pieces[0], std::string_view(port), pieces[1], pieces[2]}) {
        out += '|';
        out += field;
    }
    // The file name is the fourth piece; a name with "|" in it travels whole.
    out += '|';
    out += join_from(pieces, 3);
    return out;
}

}  // namespace crvn::discovery
