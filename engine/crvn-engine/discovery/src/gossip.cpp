/*
 * Writes and reads one entry of a neighbour list, in the form id@host:port:os:fingerprint:name.
 * The name comes last and is percent-escaped, so no separator can occur inside it. Parsing mirrors
 * neighbour_entry, fills in missing optional fields and refuses an entry without an id, a LAN IPv4
 * host and a usable port.
 */
#include <crvn/crypto/hash.h>
#include <crvn/discovery/addresses.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/gossip.h>
#include <crvn/discovery/pairing_text.h>

namespace crvn::discovery {
namespace {

bool plain_name_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '-' || c == '.' || c == '_';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// The same conditions parse_neighbour_entry sets, so a peer failing them would be refused by a
// reader.
bool neighbour_listable(const DiscoveredPeer& peer) {
    return is_lan_ipv4(peer.host) && peer.port != 0 && !peer.id.empty();
}

std::string encode_neighbour_name(std::string_view name) {
    if (name.empty()) {
        return "peer";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        // Checked before each byte, so an escape is never split and the result can pass the limit
        // by up to two characters. A multi-byte character can be cut, though: "é" is written as
        // %C3%A9, and the limit may fall between the two.
        if (out.size() >= kNeighbourNameLimit) {
            break;
        }
        const auto c = static_cast<unsigned char>(ch);
        if (plain_name_byte(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Never fails: a percent sign without two hex digits after it is kept literally, so "%4" stays
// "%4" and "%41" becomes "A".
std::string decode_neighbour_name(std::string_view part) {
    std::string out;
    for (std::size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '%' && i + 2 < part.size()) {
            const int hi = hex_value(part[i + 1]);
            const int lo = hex_value(part[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += part[i];
    }
    return out;
}

std::string neighbour_entry(const DiscoveredPeer& peer) {
    std::string entry = peer.id;
    entry += '@';
    entry += peer.host;
    entry += ':';
    entry += std::to_string(peer.port);
    entry += ':';
    entry += peer.os.empty() ? std::string("unknown") : peer.os;
    entry += ':';
    // A suffix under four bytes counts as unknown and is derived from the id; the parser applies
    // the same threshold.
    entry += peer.fingerprint_suffix.size() >= 4
                 ? peer.fingerprint_suffix
                 : crypto::short_fingerprint(crypto::as_bytes(peer.id));
    entry += ':';
    entry += encode_neighbour_name(peer.name);
    return entry;
}

std::optional<DiscoveredPeer> parse_neighbour_entry(std::string_view piece) {
    piece = trim_white_space(piece);
    if (piece.empty()) {
        return std::nullopt;
    }
    const auto at = piece.find('@');
    if (at == std::string_view::npos || at == 0) {
        return std::nullopt;
    }
    DiscoveredPeer peer;
    peer.id = std::string(piece.substr(0, at));
    std::string_view rest = piece.substr(at + 1);
    std::string_view parts[5];
    for (std::size_t i = 0; i < 5; ++i) {
        // The fifth part takes all that is left, further colons included.
        if (i == 4) {
            parts[i] = rest;
            break;
        }
        const auto colon = rest.find(':');
        if (colon == std::string_view::npos) {
            parts[i] = rest;
            rest = {};
            for (std::size_t k = i + 1; k < 5; ++k) {
                parts[k] = {};
            }
            break;
        }
        parts[i] = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    }
    peer.host = std::string(parts[0]);
    // A missing or unreadable port becomes 0, so one test covers both cases.
    peer.port = parse_port_text(parts[1]).value_or(0);
    if (!is_lan_ipv4(peer.host) || peer.port == 0) {
        return std::nullopt;
    }
    peer.os = std::string(parts[2]);
    peer.fingerprint_suffix = parts[3].size() > 3
                                  ? std::string(parts[3])
                                  : crypto::short_fingerprint(crypto::as_bytes(peer.id));
    std::string name = decode_neighbour_name(parts[4]);
    // Decoding can give broken UTF-8, for instance from a name cut inside a character; the escaped
    // text is then used as it came.
    if (!valid_utf8(name)) {
        name = std::string(parts[4]);
    }
    peer.name = name.empty() ? peer.id : name;
    return peer;
}

}  // namespace crvn::discovery
