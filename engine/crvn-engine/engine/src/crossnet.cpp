// Cross-network settings and operations. This build has no relay or STUN
// client yet: the settings are stored and checked, and every operation that
// would reach the network answers the failure a missing service gives.
#include <arpa/inet.h>
#include <crvn/common/log.h>
#include <crvn/engine/engine.h>
#include <netdb.h>

#include <nlohmann/json.hpp>
#include <set>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

using nlohmann::json;

// "host:port" (IPv6 in brackets) with a name the resolver knows or an address.
bool valid_stun_endpoint(std::string_view text) {
    if (text.empty())
        return false;
    std::string host;
    std::string port;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = std::string(text.substr(1, close - 1));
        port = std::string(text.substr(close + 2));
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos || colon == 0)
            return false;
        host = std::string(text.substr(0, colon));
        port = std::string(text.substr(colon + 1));
    }
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535) {
        return false;
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
        return false;
    ::freeaddrinfo(found);
    return true;
}

}  // namespace

Result<> Engine::set_connected(std::string_view text) {
    ConnectedSettings next;
    std::set<std::string> seen;
    std::string duplicate;
    json parsed;
    try {
        parsed = json::parse(text, [&](int depth, json::parse_event_t event, json& value) {
            if (depth == 1 && event == json::parse_event_t::key) {
                const auto key = value.get<std::string>();
                if (!seen.insert(key).second && duplicate.empty())
                    duplicate = key;
            }
            return true;
        });
    } catch (const json::exception& e) {
        return fail(e.what());
    }
    if (!duplicate.empty())
        return fail("duplicate field `" + duplicate + "`");
    if (!parsed.is_object())
        return fail("invalid type: expected struct ConnectedSettings");
    for (auto [key, flag] : {std::pair{"update", &next.update},
                             {"crash", &next.crash},
                             {"analytics", &next.analytics},
                             {"nat", &next.nat},
                             {"relay", &next.relay}}) {
        const auto it = parsed.find(key);
        if (it == parsed.end())
            continue;
        if (!it->is_boolean())
            return fail(std::string("invalid type for `") + key + "`, expected a boolean");
        *flag = it->get<bool>();
    }
    connected_ = next;
    hub_state_->cross_network.store(next.nat || next.relay, std::memory_order_relaxed);
    return {};
}

Result<> Engine::set_stun_endpoint(std::string_view text) {
    const auto comma = text.find(',');
    const auto first = trim_unicode(text.substr(0, comma));
    if (!valid_stun_endpoint(first))
        return fail("E_STUN_ENDPOINT");
    stun_server_ = std::string(first);
    if (comma == std::string_view::npos)
        return {};
    const auto second = trim_unicode(text.substr(comma + 1));
    if (second.empty()) {
        stun_server_2_.reset();
        return {};
    }
    if (!valid_stun_endpoint(second))
        return fail("E_STUN_ENDPOINT");
    stun_server_2_ = std::string(second);
    return {};
}

Result<> Engine::require_relay() const {
    if (connected_.relay && !trim_unicode(relay_endpoint_).empty())
        return {};
    return fail("E_RELAY");
}

Result<std::string> Engine::allocate_relay_session() {
    if (auto ok = require_relay(); !ok)
        return std::unexpected(ok.error());
    log::warn(kLogTarget, "relay client", {{"error", "relay client not available in this build"}});
    return fail("E_RELAY");
}

Result<> Engine::join_relay_session(std::string_view) {
    if (auto ok = require_relay(); !ok)
        return ok;
    log::warn(kLogTarget, "relay client", {{"error", "relay client not available in this build"}});
    return fail("E_RELAY");
}

Result<> Engine::send_files_relay(std::string_view, const std::vector<std::string>& paths,
                                  std::string peer_id) {
    if (paths.empty())
        return fail("no paths");
    for (const auto& p : paths) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p, ec))
            return fail("missing file: " + p);
    }
    auto target = resolve_send_target(peer_id.empty() ? std::nullopt : std::optional(peer_id));
    if (!target)
        return fail(target.error().text == "E_PEER_REQUIRED" ? "E_PEER_REQUIRED" : "E_UNTRUSTED");
    if (auto ok = require_relay(); !ok)
        return ok;
    log::warn(kLogTarget, "relay client", {{"error", "relay client not available in this build"}});
    return fail("E_RELAY");
}

std::string Engine::discover_reflexive_json() {
    if (!connected_.nat)
        return R"({"disabled":true,"nat":null,"srflx":null})";
    // No STUN client in this build: the probe cannot run.
    log::warn(kLogTarget, "NAT probe failed; classification stays Unknown",
              {{"error", "stun client not available in this build"}});
    nat_class_ = 5;  // Unknown
    std::string out = R"({"disabled":false,"nat":"Unknown","srflx":)";
    if (reflexive_addr_) {
        append_json_string(out, *reflexive_addr_);
    } else {
        out += "null";
    }
    out += "}";
    return out;
}

}  // namespace crvn::engine
