// The engine object: construction, the data directory, the hub state push
// and the discovery lifecycle that also runs the hub.
#include <arpa/inet.h>
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/discovery/firewall.h>
#include <crvn/engine/engine.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/store/identity_store.h>
#include <crvn/transfer_hub/hub_thread.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "unicode_text.h"

namespace crvn::engine {
namespace {

namespace fs = std::filesystem;

// A private folder (0700, random name) for files received before a data
// directory is set, so no other local user can plant or read them.
fs::path make_private_temp_inbox() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec)
        base = "/tmp";
    std::string pattern = (base / "crvn-inbox-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        return fs::path(pattern);
    }
    return base / "crvn-inbox";
}

// Filter of the platform label: ASCII letters, digits, "_" and "-", at most 32.
std::string os_tag_filter(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text) {
        if (out.size() >= limit)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '_' || c == '-') {
            out.push_back(c);
        }
    }
    return out;
}

DiscoveryEnv discovery_env_for(DiscoveryEnv env, const platform::Clock& clock) {
    env.clock = &clock;
    return env;
}

}  // namespace

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &platform::system_clock()),
      credentials_(options_.credentials),
      discovery_("Corvane", discovery_env_for(options_.discovery_env, *clock_)),
      pairing_(*clock_),
      trust_(*clock_),
      identity_(crypto::generate_identity_key()),
      temp_inbox_(make_private_temp_inbox()) {
    hub_state_ = transfer_hub::HubShared::create(temp_inbox_, *clock_);
    hub_state_->fallback_port = options_.fallback_port;
    tasks_ = hub_state_->task_store();
    discovery_.set_trust_check([this](std::string_view id) {
        const auto& rows = trust_.records();
        return std::any_of(rows.begin(), rows.end(),
                           [&](const auto& r) { return r.id == id && !r.revoked_at; });
    });
}

Engine::~Engine() {
    shutdown_hub();
    for (auto& starter : abandoned_starters_) {
        starter.join();
    }
    // The temporary inbox is ours alone; drop it when nothing was received.
    std::error_code ec;
    fs::remove(temp_inbox_, ec);
}

void Engine::set_device_os(std::string_view os) {
    std::string tag = os_tag_filter(os, 32);
    std::transform(tag.begin(), tag.end(), tag.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    if (!tag.empty())
        discovery_.os = std::move(tag);
}

void Engine::set_local_id(std::string_view id) {
    const auto trimmed = trim_unicode(id);
    if (!trimmed.empty())
        discovery_.local_id = std::string(trimmed);
}

Result<> Engine::open_data_dir(std::string_view dir_text) {
    const fs::path dir{std::string(dir_text)};
    std::error_code ec;
    fs::create_directories(dir, ec);

    trust_.set_path(dir / "trust.json");
    trust_.load();
    sync_hub_state();

    try {
        tasks_->with([&](task_store::TaskStore& store) {
            store.set_path(dir / "tasks.json");
            store.load();
            store.prune_and_save();
        });
        hub_state_->peer_cache()->with(
            [&](peer_cache::PeerCache& cache) { cache.open(dir / "peers.json"); });
    } catch (...) {
        // A store that threw is marked broken and skipped from now on.
    }

    // Without an injected store the process's own stores decide (keyring
    // first, the file store as fallback and as the source of a move).
    auto loaded = credentials_ ? identity_store::load_or_create(dir, identity_, *credentials_)
                               : identity_store::load_or_create(dir, identity_);
    if (!loaded) {
        log::error(kLogTarget, "identity store load failed; refusing to rotate device identity",
                   {{"error", loaded.error().to_string()}});
        return fail("E_IDENTITY_STORE");
    }
    identity_ = std::move(*loaded);
    const std::string device_id = crypto::device_id_from_key(identity_.public_key());
    hub_state_->set_local_identity(identity_);
    set_local_id(device_id);
    hub_state_->set_local_device_id(device_id);
    // Through a temporary and a rename, like every store file: a link planted
    // at the name is replaced, never written through.
    if (auto written = partial_file::write_atomic(dir / "device_id.txt", device_id); !written) {
        log::warn(kLogTarget, "device_id.txt write failed",
                  {{"event", "device_id_write_failed"}, {"error", written.error().message()}});
    }
    const fs::path inbox = dir / "inbox";
    fs::create_directories(inbox, ec);
    hub_state_->set_inbox_dir(inbox);
    data_dir_ = dir;
    return {};
}

void Engine::sync_hub_state() {
    const auto& rows = trust_.records();
    // Revoked rows never count as trusted, here either.
    // A provisional pairing is not trust, but its session must get as far
    // as the handshake that proves it.
    hub_state_->has_trusted_peers.store(
        std::any_of(rows.begin(), rows.end(), [](const auto& r) { return !r.revoked_at; }) ||
            !pairing_.provisional().empty(),
        std::memory_order_relaxed);
    hub_state_->set_trusted_ids(rows);
    hub_state_->set_local_device_id(discovery_.local_id);
    hub_state_->set_sas_bindings(rows);
    std::map<std::string, crypto::Bytes, std::less<>> provisional;
    for (const auto& held : pairing_.provisional()) {
        // Without a binding no handshake can prove it: it is not admitted.
        if (const auto key = held.binding ? crypto::parse_key_hex(*held.binding) : std::nullopt)
            provisional[held.id] = crypto::Bytes(key->begin(), key->end());
    }
    hub_state_->set_provisional_bindings(std::move(provisional));
    hub_state_->set_trusted_identity_keys(rows);
    hub_state_->set_peer_map(discovery_.peers);
    hub_state_->set_peer_endpoints(discovery_.peers);
}

// ---- hub lifecycle ----------------------------------------------------------------

Result<transfer_hub::HubHandle> Engine::start_hub_on(std::uint16_t port) {
    // The engine lock is held while we wait, so the wait has a deadline. A hub
    // that reports after it is shut down by the starter thread.
    struct StartState {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<std::expected<transfer_hub::HubHandle, std::string>> result;
        bool abandoned = false;
    };
    auto state = std::make_shared<StartState>();
    transfer_hub::HubOptions hub_options;
    hub_options.bind_address = options_.hub_bind_address;
    std::thread starter([state, port, shared = hub_state_, hub_options]() mutable {
        auto started = transfer_hub::start_hub(port, shared, std::move(hub_options));
        std::lock_guard lock(state->mutex);
        if (state->abandoned) {
            if (started)
                started->shutdown();
            return;
        }
        state->result = std::move(started);
        state->cv.notify_all();
    });

    std::unique_lock lock(state->mutex);
    if (!state->cv.wait_for(lock, options_.hub_start_deadline,
                            [&] { return state->result.has_value(); })) {
        state->abandoned = true;
        // Joined when the engine goes, never left running on its own.
        abandoned_starters_.push_back(std::move(starter));
        return fail("transfer hub start timed out");
    }
    lock.unlock();
    // It has reported and only returns now: no thread is left behind.
    starter.join();
    auto result = std::move(*state->result);
    if (!result)
        return fail(std::move(result.error()));
    return std::move(*result);
}

void Engine::adopt_hub(transfer_hub::HubHandle handle) {
    hub_ = std::move(handle);
    const auto bound = hub_state_->bound_port.load(std::memory_order_relaxed);
    if (bound != 0) {
        discovery_.tcp_port = bound;
    }
}

void Engine::shutdown_hub() {
    if (hub_) {
        auto handle = std::move(*hub_);
        hub_.reset();
        handle.shutdown();
    }
    hub_state_->bound_port.store(0, std::memory_order_relaxed);
}

Result<> Engine::start_discovery() {
    hub_state_->set_local_identity(identity_);
    shutdown_hub();
    const std::uint16_t first = discovery_.bound_port.value_or(transfer_hub::kDefaultTransferPort);
    std::optional<std::string> hub_failure;
    auto started = start_hub_on(first);
    if (!started) {
        log::warn(kLogTarget, "TCP transfer hub bind failed; retry ephemeral",
                  {{"error", started.error().text}, {"bind", first}});
        started = start_hub_on(0);
        if (!started) {
            log::error(kLogTarget,
                       "TCP transfer hub unavailable; discovery continues without inbound TCP",
                       {{"error", started.error().text}});
            hub_failure = started.error().text;
        }
    }
    if (started) {
        adopt_hub(std::move(*started));
        const auto bound = hub_state_->bound_port.load(std::memory_order_relaxed);
        if (bound != 0)
            discovery_.bound_port = bound;
    }
    discovery_.start();
    // A restart forgets the requests made of this device and who declined
    // the last offer, as discovery forgets what it heard; the offer's
    // datagrams stop as well.
    pairing_.clear_rejection();
    pairing_.clear_requests();
    pairing_.stop_offer_datagrams();
    ensure_firewall();
    reconcile_trust_ids();
    sync_hub_state();
    if (hub_failure) {
        // Discovery runs, but nothing listens for transfers: not a success.
        return fail(*hub_failure);
    }
    return {};
}

void Engine::ensure_firewall() {
    const auto report = firewall::ensure_inbound_rules(discovery_.tcp_port);
    // The start never fails because of the firewall; the outcome is logged.
    if (report.state == firewall::FirewallState::Failed) {
        log::warn(kLogTarget, "firewall inbound allow failed", {{"detail", report.detail}});
    } else {
        log::info(kLogTarget, "firewall inbound ensure", {{"detail", report.detail}});
    }
}

Result<> Engine::stop_discovery() {
    shutdown_hub();
    discovery_.stop();
    return {};
}

Result<> Engine::ensure_hub() {
    if (hub_)
        return {};
    auto started = start_hub_on(discovery_.bound_port.value_or(0));
    if (!started)
        return fail(started.error().text);
    adopt_hub(std::move(*started));
    return {};
}

std::uint16_t Engine::listen_port() const {
    const auto bound = hub_state_->bound_port.load(std::memory_order_relaxed);
    if (bound != 0)
        return bound;
    // Discovery running without a hub: no port takes connections.
    if (discovery_.running && !hub_)
        return 0;
    return discovery_.tcp_port;
}

// ---- LAN address probe --------------------------------------------------------------

std::optional<std::string> probe_lan_address(std::optional<std::string> override_text) {
    if (override_text)
        return override_text;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> result;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    ::inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0) {
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            local.sin_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
                result = std::string(text);
            }
        }
    }
    ::close(fd);
    return result;
}

}  // namespace crvn::engine
