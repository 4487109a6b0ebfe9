/*
 * Reduces IP address text to one canonical spelling and uses it as the key for tables of peer ids,
 * next to a table of ports by peer id and a bounded list of ids that answered at an address. The
 * two setters build a complete new map first and then replace the old one inside `state_`, so
 * entries missing from the new list disappear. Answers instead accumulate one at a time.
 * `peer_at`, `ids_at` and `answered_at` compare their key as given, so callers must pass text that
 * came from `canonical_ip_text`; `peer_id_for_host` and `record_answer` convert the address
 * themselves.
 */
#include <arpa/inet.h>
#include <crvn/transfer_hub/hub_types.h>
#include <crvn/transfer_hub/peer_endpoints.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace crvn::transfer_hub {
namespace {

// RFC 5952: lower-case hex groups without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) written as "::".
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes) {
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) {
        groups[i] = (static_cast<unsigned>(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    }
    int best_start = -1;
    int best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        // Strictly greater keeps the first of equal runs: groups 1,0,0,2,0,0,3,4 keep the run at
        // index 1 and print as "1::2:0:0:3:4".
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    // A lone zero group is printed as "0"; -1 matches no index in the loop below.
    if (best_len < 2) {
        best_start = -1;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // One less than the run, because the loop's own ++i takes the last step.
            i += best_len - 1;
            continue;
        }
        // No separator at the start or straight after "::", which already ends in a colon.
        if (!out.empty() && out.back() != ':') {
            out += ':';
        }
        char buf[8];
        std::snprintf(buf, sizeof buf, "%x", groups[i]);
        out += buf;
    }
    return out;
}

}  // namespace

std::optional<std::string> canonical_ip_text(std::string_view text) {
    // Cuts a zone suffix, so "fe80::1%eth0" is read as "fe80::1"; without a '%' the whole text
    // stays. The copy also supplies the terminating null that inet_pton needs.
    const std::string part(text.substr(0, text.find('%')));
    std::array<std::uint8_t, 4> v4{};
    if (inet_pton(AF_INET, part.c_str(), v4.data()) == 1) {
        return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
               "." + std::to_string(v4[3]);
    }
    std::array<std::uint8_t, 16> v6{};
    if (inet_pton(AF_INET6, part.c_str(), v6.data()) != 1) {
        return std::nullopt;
    }
    const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](auto b) { return b == 0; }) &&
                        v6[10] == 0xFF && v6[11] == 0xFF;
    if (mapped) {
        return std::to_string(v6[12]) + "." + std::to_string(v6[13]) + "." +
               std::to_string(v6[14]) + "." + std::to_string(v6[15]);
    }
    return ipv6_text(v6);
}

void PeerEndpoints::set_peer_map(std::span<const discovery::DiscoveredPeer> peers) {
    std::map<std::string, std::vector<std::string>, std::less<>> map;
    for (const auto& peer : peers) {
        if (peer.host.empty()) {
            continue;
        }
        if (const auto key = canonical_ip_text(peer.host)) {
            auto& ids = map[*key];
            // A repeated id moves to the end instead of appearing twice: a, b, a at one address
            // leaves [b, a], and `peer_at` then returns a.
            std::erase(ids, peer.id);
            ids.push_back(peer.id);
        }
    }
    state_.with([&](State& s) { s.host_to_id = std::move(map); });
}

void PeerEndpoints::set_peer_endpoints(std::span<const discovery::DiscoveredPeer> peers) {
    std::map<std::string, std::uint16_t, std::less<>> ports;
    for (const auto& peer : peers) {
        // A host name is skipped as well, since it has no canonical address text. If an id occurs
        // twice, its last usable entry wins.
        if (peer.host.empty() || peer.port == 0 || !canonical_ip_text(peer.host)) {
            continue;
        }
        ports.insert_or_assign(peer.id, peer.port);
    }
    state_.with([&](State& s) { s.ports = std::move(ports); });
}

std::string PeerEndpoints::peer_id_for_host(std::string_view address) const {
    const auto key = canonical_ip_text(address);
    if (!key) {
        return {};
    }
    // An empty string covers both text that is no address and an address without a known peer.
    return peer_at(*key).value_or(std::string());
}

std::optional<std::string> PeerEndpoints::peer_at(std::string_view key) const {
    return state_.read([&](const State& s) -> std::optional<std::string> {
        const auto it = s.host_to_id.find(key);
        if (it == s.host_to_id.end() || it->second.empty()) {
            return std::nullopt;
        }
        return it->second.back();
    });
}

std::vector<std::string> PeerEndpoints::ids_at(std::string_view key) const {
    return state_.read([&](const State& s) -> std::vector<std::string> {
        const auto it = s.host_to_id.find(key);
        return it == s.host_to_id.end() ? std::vector<std::string>() : it->second;
    });
}

std::uint16_t PeerEndpoints::port_of(std::string_view peer_id) const {
    return state_.read([&](const State& s) -> std::uint16_t {
        const auto it = s.ports.find(peer_id);
        // 0 can stand for "unknown" because `set_peer_endpoints` stores no zero port.
        return it != s.ports.end() ? it->second : 0;
    });
}

void PeerEndpoints::record_answer(std::string_view host, std::string_view peer_id) {
    const auto key = canonical_ip_text(host);
    if (!key || peer_id.empty()) {
        return;
    }
    state_.with([&](State& s) {
        // The old copy goes before the size check, so a repeated answer becomes the newest without
        // pushing out another entry when the list is full.
        std::erase_if(s.answers,
                      [&](const Answer& a) { return a.host == *key && a.peer_id == peer_id; });
        if (s.answers.size() >= kMaxAnsweredAddresses) {
            s.answers.erase(s.answers.begin());
        }
        s.answers.push_back(Answer{*key, std::string(peer_id)});
    });
}

std::vector<std::string> PeerEndpoints::answered_at(std::string_view key) const {
    return state_.read([&](const State& s) {
        std::vector<std::string> out;
        // Walks backwards so that the latest answer comes first.
        for (auto it = s.answers.rbegin(); it != s.answers.rend(); ++it) {
            if (it->host == key) {
                out.push_back(it->peer_id);
            }
        }
        return out;
    });
}

}  // namespace crvn::transfer_hub
