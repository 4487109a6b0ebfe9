// Cross-network settings and operations: the connected switches, the STUN
// servers, this device's reflexive address and NAT class, relay sessions and
// the hub commands that wait, pair and transfer through them.
#include <crvn/common/log.h>
#include <crvn/connected/connected.h>
#include <crvn/discovery/addresses.h>
#include <crvn/engine/engine.h>
#include <crvn/stun/stun.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "missing_file.h"
#include "unicode_text.h"

namespace crvn::engine {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The error_code overload makes a missing or unreadable path read as false instead of throwing.
bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(fs::path(path), ec) && !ec;
}

std::uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(path), ec);
    // On failure file_size returns the largest value of its type, which would wreck a sum of
    // sizes, so an error has to count as 0.
    return ec ? 0 : size;
}

// Port 0 lets the system pick a free port for each socket bound to this address.
const stun::SocketAddress kAnyLocal(asio::ip::address_v4::any(), 0);

// Runs one network operation on a loop of its own; an operation that throws
// (it should not) reads as its failure rather than escaping the export.
template <class T, class Fallback>
T run_bounded(asio::awaitable<T> op, Fallback fallback) {
    try {
        // Blocks the calling thread until the operation has finished; the callers pass time limits
        // into the operation itself.
        return connected::run_on_relay_runtime(std::move(op));
    } catch (const std::exception& e) {
        return fallback(e.what());
    }
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Past the deadline the difference is negative, so it is raised to 0. The cast cuts to whole
    // milliseconds, so 0.6 ms left also reads as 0, which the callers treat as a timeout.
    return std::max(left, std::chrono::milliseconds(0));
}

// A stored server is looked up only here, inside the query's own limit, so
// a setting never waits on the network.
asio::awaitable<stun::StunResult<stun::SocketAddress>> query_named_server(
    std::string server, connected::HostResolver resolver, stun::StunTimeouts limits) {
    // One deadline covers lookup and query together. With a limit of 3000 ms and a lookup of 1000
    // ms, the query gets the remaining 2000 ms.
    const auto deadline = Clock::now() + limits.query;
    auto lookup = connected::resolve_stun_endpoint(std::move(server), limits.query, resolver);
    auto address = co_await std::move(lookup);
    if (!address)
        co_return std::unexpected(stun::StunError::io(address.error()));
    const auto left = left_until(deadline);
    if (left.count() == 0)
        co_return std::unexpected(stun::StunError::timeout());
    auto query = stun::query_mapped_address(kAnyLocal, *address, {left, limits.probe});
    co_return co_await std::move(query);
}

using MappingPair = std::pair<stun::SocketAddress, stun::SocketAddress>;

// Both servers are looked up inside the probe's own limit.
asio::awaitable<stun::StunResult<MappingPair>> probe_named_servers(std::string first,
                                                                   std::string second,
                                                                   connected::HostResolver resolver,
                                                                   stun::StunTimeouts limits) {
    // Both lookups and the probe draw on one budget. With a limit of 5000 ms, lookups of 1200 ms
    // and 800 ms leave 3000 ms for the probe.
    const auto deadline = Clock::now() + limits.probe;
    auto first_lookup = connected::resolve_stun_endpoint(std::move(first), limits.probe, resolver);
    auto a = co_await std::move(first_lookup);
    if (!a)
        co_return std::unexpected(stun::StunError::io(a.error()));
    // This lookup gets what the first one left, not a fresh limit; otherwise two slow names could
    // double the total wait.
    auto second_lookup =
        connected::resolve_stun_endpoint(std::move(second), left_until(deadline), resolver);
    auto b = co_await std::move(second_lookup);
    if (!b)
        co_return std::unexpected(stun::StunError::io(b.error()));
    const auto left = left_until(deadline);
    if (left.count() == 0)
        co_return std::unexpected(stun::StunError::timeout());
    // The remaining time replaces the probe limit, while the limit for a single query is passed on
    // unchanged.
    auto probe = stun::probe_two_servers(kAnyLocal, *a, *b, {limits.query, left});
    co_return co_await std::move(probe);
}

}  // namespace

// Replaces the switches as a whole rather than merging them: {"nat":true} turns nat on and the
// other four off. Keys that are not among the five are ignored. The new values are built in a
// local and assigned after the last check, so a refused text leaves the current settings as they
// were.
Result<> Engine::set_connected(std::string_view text) {
    ConnectedSettings next;
    std::set<std::string> seen;
    std::string duplicate;
    json parsed;
    try {
        // The parsed object keeps a single value per key, so a repeated key would vanish
        // unnoticed; the callback is the place where both can be seen. Depth 1 means the keys of
        // the outermost object, so repeats in nested values are not reported.
        parsed = json::parse(text, [&](int depth, json::parse_event_t event, json& value) {
            if (depth == 1 && event == json::parse_event_t::key) {
                const auto key = value.get<std::string>();
                if (!seen.insert(key).second && duplicate.empty())
                    duplicate = key;
            }
            // Returning true keeps the element. The callback only watches and filters nothing out
            // of the document.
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
    // The hub's flag follows either switch: nat alone or relay alone is enough to set it, and it
    // clears once both are off.
    hub_state_->cross_network.store(next.nat || next.relay, std::memory_order_relaxed);
    return {};
}

// Only the form is checked: a name is looked up when a query needs it.
Result<> Engine::set_stun_endpoint(std::string_view text) {
    // Without a comma find returns npos, and substr(0, npos) is then the whole text, so a single
    // server needs no case of its own here.
    const auto comma = text.find(',');
    const auto first = connected::validate_stun_endpoint(trim_unicode(text.substr(0, comma)));
    if (!first)
        return fail("E_STUN_ENDPOINT");
    stun_server_ = *first;
    if (comma == std::string_view::npos) {
        stun_server_2_.reset();
        return {};
    }
    auto rest = text.substr(comma + 1);
    // The second entry ends at the next comma and whatever follows is ignored: "a:1,b:2,c:3"
    // yields a:1 and b:2.
    const auto second = trim_unicode(rest.substr(0, rest.find(',')));
    // A trailing comma with nothing behind it means there is no second server, the same as no
    // comma at all.
    if (second.empty()) {
        stun_server_2_.reset();
        return {};
    }
    auto second_server = connected::validate_stun_endpoint(second);
    if (!second_server)
        return fail("E_STUN_ENDPOINT");
    stun_server_2_ = *second_server;
    return {};
}

// Relay use needs both the switch and an endpoint that is not just white space. Either one missing
// gives the same "E_RELAY".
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
    // The reflexive address already carries its own port. It is offered only while nat is on, so
    // one learned earlier stays unused after the switch is turned off.
    if (connected_.nat && reflexive_addr_)
        out.push_back(*reflexive_addr_);
    return out;
}

Result<std::string> Engine::allocate_relay_session() {
    if (auto ok = require_relay(); !ok)
        return std::unexpected(ok.error());
    // Waits for the relay's answer on the calling thread, limited by relay_timeouts. A thrown
    // exception is turned into an I/O error, so both kinds of failure leave through the same error
    // code below.
    auto id = run_bounded(connected::allocate_relay_session(relay_endpoint_, relay_credential(),
                                                            options_.relay_timeouts),
                          [](std::string what) -> relay_client::RelayResult<std::string> {
                              return std::unexpected(relay_client::RelayError::io(what));
                          });
    if (!id)
        return fail(connected::relay_error_code(id.error()));
    return *id;
}

// The common gate for commands that go through the relay. The settings are checked before
// ensure_hub, so a disabled relay does not bring up a hub. After success hub_ is not null, which
// the callers rely on when they dereference it.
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
    // Differs from join_relay_session only in the wait limit, which is 0 there.
    return join_relay_inbound(session_id, kQrRelayWaitMs);
}

Result<> Engine::begin_crossnet_pairing(std::string_view session_id, std::string offer_text,
                                        transfer_hub::OfferGatePtr gate) {
    if (auto ready = prepare_relay_command(); !ready)
        return ready;
    // The offer text and the gate are handed over only once relay and hub are ready, and they
    // belong to the hub call from here on.
    auto sent =
        hub_->begin_crossnet_pairing(relay_endpoint_, std::string(session_id), relay_credential(),
                                     relay_candidates(), std::move(offer_text), std::move(gate));
    if (!sent)
        return fail(sent.error());
    return {};
}

std::vector<transfer_hub::SendFileItem> Engine::relay_send_items(
    const std::vector<std::string>& paths) {
    std::vector<transfer_hub::SendFileItem> items;
    items.reserve(paths.size());
    for (const auto& path : paths) {
        // A path ending in a slash has an empty filename, and a name may hold bytes that are not
        // UTF-8; both are sent as "file.bin". Only the name shown is replaced: the path used to
        // read the file stays as given.
        std::string name = fs::path(path).filename().string();
        if (name.empty() || !is_valid_utf8(name))
            name = "file.bin";
        items.push_back({path, std::move(name)});
    }
    return items;
}

Result<> Engine::send_files_relay(std::string_view session_id,
                                  const std::vector<std::string>& paths, std::string peer_id) {
    tick_discovery();
    reconcile_trust_ids();
    if (paths.empty())
        return fail("no paths");
    std::uint64_t total = 0;
    // Every path is checked before any hub state changes, so one missing file refuses the whole
    // batch and leaves the counters of the previous transfer alone.
    for (const auto& p : paths) {
        if (!is_regular_file(p))
            return fail(missing_file_text(p));
    }
    // A file that disappears after the check above adds 0 to the total instead of failing here.
    for (const auto& p : paths)
        total += file_size_or_zero(p);
    // An empty peer id is passed as "none given", which leaves the choice of target to
    // resolve_send_target.
    auto target = resolve_send_target(peer_id.empty() ? std::nullopt : std::optional(peer_id));
    if (!target)
        return std::unexpected(target.error());
    if (auto ok = require_relay(); !ok)
        return ok;
    if (auto hub = ensure_hub(); !hub)
        return hub;
    // The counters and the phase are set before the hub is asked to send, so progress starts from
    // this batch's numbers. They come after the target, relay and hub checks, whose failures must
    // not disturb what is shown.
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

// Asks the first server alone. On failure nothing is returned, but an address learned earlier
// stays in reflexive_addr_ and remains usable as a candidate.
std::optional<std::string> Engine::discover_reflexive() {
    if (!stun_server_)
        return std::nullopt;
    auto mapped =
        run_bounded(query_named_server(*stun_server_, options_.resolver, options_.stun_timeouts),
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
    // The class comes from comparing the mappings two servers report, so one server is not enough.
    // The class is reset to Unknown so that an older result does not outlive a change of servers.
    if (!stun_server_ || !stun_server_2_) {
        nat_class_ = static_cast<std::uint8_t>(stun::NatType::Unknown);
        return std::nullopt;
    }
    auto mappings = run_bounded(probe_named_servers(*stun_server_, *stun_server_2_,
                                                    options_.resolver, options_.stun_timeouts),
                                [](std::string what) -> stun::StunResult<MappingPair> {
                                    return std::unexpected(stun::StunError::io(what));
                                });
    if (!mappings) {
        log::warn(connected::kLogTarget, "NAT probe failed; classification stays Unknown",
                  {{"error", mappings.error().to_string()}});
        nat_class_ = static_cast<std::uint8_t>(stun::NatType::Unknown);
        return std::nullopt;
    }
    const auto& [m1, m2] = *mappings;
    // The first server's mapping becomes the reflexive address, even when the second server saw a
    // different one.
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
    // With nat off the answer is fixed and no server is contacted.
    if (!connected_.nat)
        return R"({"disabled":true,"nat":null,"srflx":null})";
    (void)probe_nat_type();
    // Covers the case of a single configured server, where the probe gives up at once but a plain
    // query can still learn the address. An address already held is kept and no second query is
    // made.
    if (!reflexive_addr_)
        (void)discover_reflexive();
    std::string out = R"({"disabled":false,"nat":)";
    // The class is stored as a plain byte, so its range is checked before the cast back; a value
    // above Unknown is written as null.
    if (nat_class_ <= static_cast<std::uint8_t>(stun::NatType::Unknown)) {
        append_json_string(out, stun::to_string(static_cast<stun::NatType>(nat_class_)));
    } else {
        out += "null";
    }
    out += R"(,"srflx":)";
    // Reports the last address learned, which can come from an earlier call if this probe failed.
    if (reflexive_addr_) {
        append_json_string(out, *reflexive_addr_);
    } else {
        out += "null";
    }
    out += "}";
    return out;
}

}  // namespace crvn::engine
