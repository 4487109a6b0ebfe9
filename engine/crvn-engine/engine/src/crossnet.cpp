// Cross-network settings and operations: the connected switches, the STUN
// servers, this device's reflexive address and NAT class, relay sessions and
// the hub commands that wait, pair and transfer through them.
#include <crvn/common/log.h>
#include <crvn/connected/connected.h>
#include <crvn/discovery/addresses.h>
#include <crvn/engine/engine.h>
#include <crvn/stun/stun.h>

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A stored STUN server ("a.b.c.d:port" / "[v6]:port", resolved when set).
std::optional<stun::SocketAddress> stun_address(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    auto address = relay_client::parse_socket_address(*text);
    if (!address)
        return std::nullopt;
    return stun::SocketAddress(address->address(), address->port());
}

const stun::SocketAddress kAnyLocal(asio::ip::address_v4::any(), 0);

bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec) && !ec;
}

std::uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(path), ec);
    return ec ? 0 : size;
}

// Runs one network operation on a loop of its own; an operation that throws
// (it should not) reads as its failure rather than escaping the export.
template <class T, class Fallback>
T run_bounded(asio::awaitable<T> op, Fallback fallback) {
    try {
        return connected::run_on_relay_runtime(std::move(op));
    } catch (const std::exception& e) {
        return fallback(e.what());
    }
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
    auto first_address = connected::validate_stun_endpoint(first);
    if (!first_address)
        return fail("E_STUN_ENDPOINT");
    stun_server_ = stun::address_text(*first_address);
    if (comma == std::string_view::npos) {
        stun_server_2_.reset();
        return {};
    }
    auto rest = text.substr(comma + 1);
    const auto second = trim_unicode(rest.substr(0, rest.find(',')));
    if (second.empty()) {
        stun_server_2_.reset();
        return {};
    }
    auto second_address = connected::validate_stun_endpoint(second);
    if (!second_address)
        return fail("E_STUN_ENDPOINT");
    stun_server_2_ = stun::address_text(*second_address);
    return {};
}

Result<> Engine::require_relay() const {
    if (connected_.relay && !trim_unicode(relay_endpoint_).empty())
        return {};
    return fail("E_RELAY");
}

std::string Engine::relay_credential() const {
    return connected::load_relay_credential(data_dir_.value_or(fs::path()));
}

std::vector<std::string> Engine::relay_candidates() const {
    std::vector<std::string> out;
    const std::uint16_t port = listen_port();
    if (port == 0)
        return out;
    if (const auto lan = discovery::local_lan_ipv4())
        out.push_back(discovery::ipv4_text(*lan) + ":" + std::to_string(port));
    if (connected_.nat && reflexive_addr_)
        out.push_back(*reflexive_addr_);
    return out;
}

Result<std::string> Engine::allocate_relay_session() {
    if (auto ok = require_relay(); !ok)
        return std::unexpected(ok.error());
    auto id = run_bounded(connected::allocate_relay_session(relay_endpoint_, relay_credential(),
                                                            options_.relay_timeouts),
                          [](std::string what) -> relay_client::RelayResult<std::string> {
                              return std::unexpected(relay_client::RelayError::io(what));
                          });
    if (!id)
        return fail(connected::relay_error_code(id.error()));
    return *id;
}

Result<> Engine::prepare_relay_command() {
    if (auto ok = require_relay(); !ok)
        return ok;
    if (auto hub = ensure_hub(); !hub)
        return hub;
    if (!hub_)
        return fail("transfer hub missing");
    return {};
}

Result<> Engine::join_relay_inbound(std::string_view session_id, std::uint64_t wait_limit_ms) {
    if (auto ready = prepare_relay_command(); !ready)
        return ready;
    auto sent = hub_->join_relay_inbound(relay_endpoint_, std::string(session_id),
                                         relay_credential(), relay_candidates(), wait_limit_ms);
    if (!sent)
        return fail(sent.error());
    return {};
}

Result<> Engine::join_relay_session(std::string_view session_id) {
    return join_relay_inbound(session_id, 0);
}

Result<> Engine::join_relay_session_for_qr(std::string_view session_id) {
    return join_relay_inbound(session_id, kQrRelayWaitMs);
}

Result<> Engine::begin_crossnet_pairing(std::string_view session_id, std::string offer_text) {
    if (auto ready = prepare_relay_command(); !ready)
        return ready;
    auto sent =
        hub_->begin_crossnet_pairing(relay_endpoint_, std::string(session_id), relay_credential(),
                                     relay_candidates(), std::move(offer_text));
    if (!sent)
        return fail(sent.error());
    return {};
}

std::vector<transfer_hub::SendFileItem> Engine::relay_send_items(
    const std::vector<std::string>& paths) {
    std::vector<transfer_hub::SendFileItem> items;
    items.reserve(paths.size());
    for (const auto& path : paths) {
        std::string name = fs::path(path).filename().string();
        if (name.empty() || !is_valid_utf8(name))
            name = "file.bin";
        items.push_back({path, std::move(name)});
    }
    return items;
}

Result<> Engine::send_files_relay(std::string_view session_id,
                                  const std::vector<std::string>& paths, std::string peer_id) {
    discovery_.tick();
    reconcile_trust_ids();
    if (paths.empty())
        return fail("no paths");
    std::uint64_t total = 0;
    for (const auto& p : paths) {
        if (!is_regular_file(p))
            return fail("missing file: " + p);
    }
    for (const auto& p : paths)
        total += file_size_or_zero(p);
    auto target = resolve_send_target(peer_id.empty() ? std::nullopt : std::optional(peer_id));
    if (!target)
        return std::unexpected(target.error());
    if (auto ok = require_relay(); !ok)
        return ok;
    if (auto hub = ensure_hub(); !hub)
        return hub;
    hub_state_->total_bytes.store(total, std::memory_order_relaxed);
    hub_state_->bytes_done.store(0, std::memory_order_relaxed);
    hub_state_->file_count.store(static_cast<std::uint32_t>(paths.size()),
                                 std::memory_order_relaxed);
    hub_state_->set_phase(transfer_hub::TransferPhase::Preparing);
    if (!hub_)
        return fail("transfer hub missing");
    auto sent = hub_->relay_send(relay_endpoint_, std::string(session_id), relay_credential(),
                                 relay_candidates(), relay_send_items(paths), target->id);
    if (!sent)
        return fail(sent.error());
    return {};
}

std::optional<std::string> Engine::discover_reflexive() {
    const auto server = stun_address(stun_server_);
    if (!server)
        return std::nullopt;
    auto mapped = run_bounded(stun::query_mapped_address(kAnyLocal, *server),
                              [](std::string what) -> stun::StunResult<stun::SocketAddress> {
                                  return std::unexpected(stun::StunError::io(what));
                              });
    if (!mapped) {
        log::warn(connected::kLogTarget, "STUN query failed; cross-net candidates unavailable",
                  {{"error", mapped.error().to_string()}});
        return std::nullopt;
    }
    reflexive_addr_ = stun::address_text(*mapped);
    log::info(connected::kLogTarget, "learned public reflexive address",
              {{"event", "stun_reflexive_learned"}, {"mapped", *reflexive_addr_}});
    return reflexive_addr_;
}

std::optional<std::string> Engine::probe_nat_type() {
    const auto first = stun_address(stun_server_);
    const auto second = stun_address(stun_server_2_);
    if (!first || !second) {
        nat_class_ = static_cast<std::uint8_t>(stun::NatType::Unknown);
        return std::nullopt;
    }
    using Pair = std::pair<stun::SocketAddress, stun::SocketAddress>;
    auto mappings = run_bounded(stun::probe_two_servers(kAnyLocal, *first, *second),
                                [](std::string what) -> stun::StunResult<Pair> {
                                    return std::unexpected(stun::StunError::io(what));
                                });
    if (!mappings) {
        log::warn(connected::kLogTarget, "NAT probe failed; classification stays Unknown",
                  {{"error", mappings.error().to_string()}});
        nat_class_ = static_cast<std::uint8_t>(stun::NatType::Unknown);
        return std::nullopt;
    }
    const auto& [m1, m2] = *mappings;
    reflexive_addr_ = stun::address_text(m1);
    // The probe's socket is bound to the unspecified address, so a mapping
    // never equals it: the class is RestrictedCone or Symmetric.
    const auto nat = stun::classify_mappings(kAnyLocal, m1, m2);
    nat_class_ = static_cast<std::uint8_t>(nat);
    log::info(connected::kLogTarget, "NAT classified",
              {{"event", "nat_classified"},
               {"class", stun::to_string(nat)},
               {"a", stun::address_text(m1)},
               {"b", stun::address_text(m2)}});
    return reflexive_addr_;
}

std::string Engine::discover_reflexive_json() {
    if (!connected_.nat)
        return R"({"disabled":true,"nat":null,"srflx":null})";
    (void)probe_nat_type();
    if (!reflexive_addr_)
        (void)discover_reflexive();
    std::string out = R"({"disabled":false,"nat":)";
    if (nat_class_ <= static_cast<std::uint8_t>(stun::NatType::Unknown)) {
        append_json_string(out, stun::to_string(static_cast<stun::NatType>(nat_class_)));
    } else {
        out += "null";
    }
    out += R"(,"srflx":)";
    if (reflexive_addr_) {
        append_json_string(out, *reflexive_addr_);
    } else {
        out += "null";
    }
    out += "}";
    return out;
}

}  // namespace crvn::engine
