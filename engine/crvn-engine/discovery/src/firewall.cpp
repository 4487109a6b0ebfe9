// Firewall rules: the netsh argument lists, the decoding of its output and
// the outcome rules, over a command runner the platform provides.

#include <crvn/discovery/datagram.h>
#include <crvn/discovery/firewall.h>
#include <iconv.h>

#include <cerrno>

namespace crvn::firewall {
namespace {

// Opens the inbound TCP and UDP ports by running netsh through a CommandRunner passed in by the
// caller, so the logic here starts no process itself. ensure_inbound_rules deletes the rules by
// name, adds them again and folds the two add results into one report. What a failed command
// printed goes through decode_output, which turns bytes of unknown encoding into UTF-8 before they
// are searched or quoted. Nothing is kept between calls.
constexpr std::uint16_t kUdpPort = 39552;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Does not check cp: surrogates must be dealt with by the caller, as decode_utf16 does. Example:
// 0x4E2D takes the three-byte branch and gives E4 B8 AD.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    std::size_t i = 0;
    // Reads bytes at and at + 1, so callers check i + 1 < bytes.size() first. The unsigned char
    // casts matter: a negative char would sign-extend and overwrite the other half of the unit.
    auto unit = [&](std::size_t at) {
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(little_endian ? (b << 8) | a : (a << 8) | b);
    };
    while (i + 1 < bytes.size()) {
        const char16_t u = unit(i);
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < bytes.size()) {
                // The second unit is only peeked at. If it is no low surrogate, i stays put, the
                // lone high one becomes U+FFFD, and the next pass decodes that unit in its own
                // right.
                const char16_t low = unit(i);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    i += 2;
                    // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
            }
            out += kReplacement;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            out += kReplacement;
        } else {
            append_utf8(out, u);
        }
    }
    if (i < bytes.size()) {
        out += kReplacement;  // a lone trailing byte
    }
    return out;
}

// GBK through iconv; a byte sequence it cannot take becomes U+FFFD and the
// conversion goes on after it.
std::string decode_gbk(std::string_view bytes) {
    iconv_t cd = iconv_open("UTF-8", "GBK");
    // With no GBK converter, ASCII is kept and each other byte becomes U+FFFD, so a two-byte
    // character may show as two marks.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::string out;
        for (const char c : bytes) {
            if (static_cast<unsigned char>(c) < 0x80) {
                out += c;
            } else {
                out += kReplacement;
            }
        }
        return out;
    }
    std::string out;
    // iconv takes a pointer to non-const input and moves it forward, hence the private copy.
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[256];
    while (in_left > 0) {
        char* o = buffer;
        std::size_t o_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
        // Appended before rc is looked at: on an error iconv has still written whatever it
        // converted ahead of the stopping point.
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (rc == static_cast<std::size_t>(-1)) {
            // The buffer is full but in and in_left have advanced, so the next pass goes on with
            // an empty buffer.
            if (errno == E2BIG) {
                continue;
            }
            // EILSEQ or EINVAL: skip one byte.
            out += kReplacement;
            // One byte, not two: the byte after a bad lead byte may be valid alone. 81 20 gives
            // U+FFFD and a space. A lead byte cut off at the end is replaced the same way, and
            // in_left reaching 0 ends the loop.
            ++in;
            --in_left;
            // Puts the converter back in its initial state before it resumes after the skipped
            // byte.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

// Touches A to Z only, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through intact.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

}  // namespace

std::string_view to_string(FirewallState state) {
    switch (state) {
        case FirewallState::Ok:
            return "Ok";
        case FirewallState::Skipped:
            return "Skipped";
        case FirewallState::Failed:
            return "Failed";
        case FirewallState::PublicProfileWarn:
            return "PublicProfileWarn";
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new state is left out of the switch.
    return "Failed";
}

// Each element is one whole argument, unquoted; a name with spaces stays one element, and quoting
// is left to the runner. The name is also the key for deletion, so both must use the same text.
std::vector<std::string> add_rule_arguments(std::string_view name, std::string_view protocol,
                                            std::uint16_t port) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            "name=" + std::string(name),
            "dir=in",
            "action=allow",
            "enable=yes",
            "protocol=" + std::string(protocol),
            "localport=" + std::to_string(port),
            "profile=any"};
}

// Selects by name alone, so netsh removes every rule so named, including one for an earlier port.
std::vector<std::string> delete_rule_arguments(std::string_view name) {
    return {"advfirewall", "firewall", "delete", "rule", "name=" + std::string(name)};
}

// The order matters: GBK has no mark to recognise it by, so it is the last resort, after valid
// UTF-8 and the byte order marks have been tried.
std::string decode_output(std::string_view bytes) {
    if (discovery::valid_utf8(bytes)) {
        return std::string(bytes);
    }
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        const std::string_view rest = bytes.substr(3);
        if (discovery::valid_utf8(rest)) {
            return std::string(rest);
        }
        // Invalid sequences inside a marked UTF-8 text: one U+FFFD per bad byte.
        std::string out;
        for (std::size_t i = 0; i < rest.size();) {
            std::size_t len = 1;
            const auto c = static_cast<unsigned char>(rest[i]);
            // The lead byte gives the expected length; a stray continuation byte keeps length 1
            // and fails the check below. Example: E4 B8 41 gives two U+FFFD and then "A", because
            // only one byte is skipped per failure.
            if (c >= 0xC0) {
                len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            }
            if (i + len <= rest.size() && discovery::valid_utf8(rest.substr(i, len))) {
                out += rest.substr(i, len);
                i += len;
            } else {
                out += kReplacement;
                ++i;
            }
        }
        return out;
    }
    if (bytes.starts_with("\xFF\xFE")) {
        return decode_utf16(bytes.substr(2), true);
    }
    if (bytes.starts_with("\xFE\xFF")) {
        return decode_utf16(bytes.substr(2), false);
    }
    return decode_gbk(bytes);
}

// Returns nullopt on success and the reason as text otherwise. A failed start is told apart from a
// non-zero exit code, and only the latter has output to decode.
std::optional<std::string> add_rule(const CommandRunner& run, std::string_view name,
                                    std::string_view protocol, std::uint16_t port) {
    const CommandResult result = run(add_rule_arguments(name, protocol, port));
    if (result.spawn_error) {
        return "spawn failed: " + *result.spawn_error;
    }
    if (result.exit_code == 0) {
        return std::nullopt;
    }
    const std::string out = decode_output(result.out);
    const std::string err = decode_output(result.err);
    // A rule reported as already present counts as success. Both streams are searched, whichever
    // one carries the message.
    if (ascii_lower(out).find("already exists") != std::string::npos ||
        ascii_lower(err).find("already exists") != std::string::npos) {
        return std::nullopt;
    }
    return "exit Some(" + std::to_string(result.exit_code) + "): " + out + err;
}

void delete_rule(const CommandRunner& run, std::string_view name) {
    (void)run(delete_rule_arguments(name));
}

FirewallReport ensure_inbound_rules(const CommandRunner& run, std::uint16_t tcp_port) {
    // netsh adds a second rule beside one of the same name instead of replacing it, so without
    // these deletes rules would pile up and old ports stay open. The results are ignored, since on
    // a first run there is nothing to delete. kOldUdpRule is removed and not added back.
    delete_rule(run, kTcpRule);
    delete_rule(run, kOldUdpRule);
    delete_rule(run, kUdpRule);
    const auto tcp = add_rule(run, kTcpRule, "TCP", tcp_port);
    const auto udp = add_rule(run, kUdpRule, "UDP", kUdpPort);
    const std::string tcp_name = "TCP/" + std::to_string(tcp_port);
    const std::string udp_name = "UDP/" + std::to_string(kUdpPort);
    if (!tcp && !udp) {
        return {FirewallState::Ok,
                "added or refreshed inbound " + tcp_name + " + " + udp_name + " (profile=any)"};
    }
    const std::string tcp_part = tcp ? tcp_name + ": " + *tcp : tcp_name + "=ok";
    const std::string udp_part = udp ? udp_name + ": " + *udp : udp_name + "=ok";
    // The state follows the UDP rule alone. If TCP fails with exit code 1 and UDP succeeds, the
    // state is Ok, while the text still carries "exit Some(1)" for TCP and "=ok" for UDP.
    return {udp ? FirewallState::Failed : FirewallState::Ok,
            "netsh partial: " + tcp_part + "; " + udp_part + ". Allow Corvane inbound " + udp_name +
                " (Admin if needed)."};
}

#ifndef _WIN32
// The guard keeps this from clashing with the Windows definition of the same overload.
FirewallReport ensure_inbound_rules(std::uint16_t) {
    return {FirewallState::Skipped, "no firewall is managed on this platform"};
}
#endif

}  // namespace crvn::firewall
