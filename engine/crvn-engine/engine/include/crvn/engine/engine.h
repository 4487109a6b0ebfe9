#pragma once
// The one engine object of the process: it owns the clock reference, the
// stores, discovery, the identity, the pairing state and the hub handle, and
// shares the hub state and task store with the hub. Every operation runs on
// the caller's thread; the exports library serialises them behind its lock.

#include <crvn/connected/connected.h>
#include <crvn/crypto/keys.h>
#include <crvn/engine/discovery_link.h>
#include <crvn/engine/qr_payload.h>
#include <crvn/engine/records.h>
#include <crvn/pairing/pairing_machine.h>
#include <crvn/platform/clock.h>
#include <crvn/platform/credentials.h>
#include <crvn/relay_client/relay_client.h>
#include <crvn/store/trust_store.h>
#include <crvn/stun/stun.h>
#include <crvn/transfer_hub/hub_handle.h>
#include <crvn/transfer_hub/hub_shared.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace crvn::engine {

inline constexpr std::string_view kEngineVersion = "0.1.0";
inline constexpr std::string_view kLogTarget = "crvn_engine";

// The failure value of every engine operation: its display text.
struct EngineError {
    std::string text;

    bool operator==(const EngineError&) const = default;
};

template <class T = void>
using Result = std::expected<T, EngineError>;

inline std::unexpected<EngineError> fail(std::string text) {
    return std::unexpected(EngineError{std::move(text)});
}

struct EngineOptions {
    const platform::Clock* clock = nullptr;            // system clock when null
    platform::CredentialStore* credentials = nullptr;  // the platform's when null
    // The hub listener's address: 0.0.0.0 in the product.
    std::string hub_bind_address = "0.0.0.0";
    // How long a call may wait for a hub thread to report ready.
    std::chrono::milliseconds hub_start_deadline{std::chrono::seconds(10)};
    // The platform services of LAN discovery (sockets, DNS-SD responder,
    // interfaces); the real ones when left empty. The clock is the engine's.
    DiscoveryEnv discovery_env;
    // Limits on each wait of a relay exchange the engine runs itself (the
    // session allocation), so a silent relay holds the engine lock no longer.
    relay_client::RelayTimeouts relay_timeouts{};
    // How a STUN server given by name is looked up (the system resolver when
    // empty), and the limits of a reflexive query and a NAT probe, which
    // include that look-up.
    connected::HostResolver resolver;
    stun::StunTimeouts stun_timeouts{};
    // Where a peer is dialled when its own port is not known or does not
    // answer: the default transfer port in the product.
    std::uint16_t fallback_port = transfer_hub::kDefaultTransferPort;
};

// A QR text may name an expiry at most this far ahead (its own lifetime plus
// the clock skew between two devices).
inline constexpr std::uint64_t kQrLifetimeSeconds = 120;
inline constexpr std::uint64_t kQrClockSkewSeconds = 30;
// Vault envelopes are accepted only within this work-factor range, so a
// crafted vault cannot hold the engine lock for hours, nor a weak one pass.
inline constexpr std::uint32_t kVaultIterations = 600'000;
inline constexpr std::uint32_t kVaultMinIterations = 10'000;
inline constexpr std::uint32_t kVaultMaxIterations = 10'000'000;
// SAS entry lock-out.
using pairing::kSasLockout;
using pairing::kSasMaxMismatches;
// A trusted device claimed at another address is probed there at most this
// often per address; the claims are remembered for at most this many addresses,
// and this many of them from one source host.
inline constexpr std::chrono::seconds kAddressProbeInterval{10};
inline constexpr std::size_t kMaxAddressProbes = 64;
inline constexpr std::size_t kMaxAddressProbesPerHost = 4;
// How long the join of an imported cross-network QR waits for the offer.
inline constexpr std::uint64_t kQrRelayWaitMs = 120000;

// The trust vault in two halves around the engine: decoding a vault and
// deriving its key need nothing of the engine and are the slow part (the
// work factor), so callers that hold the engine lock for a call run them
// outside it and take the lock only for the rows.
//
// An import's reading: the bound on the text, the envelope, the key and the
// opening, the rows. Fails as the import does: "E_VAULT_FORMAT",
// "E_VAULT_BADSIG" or "E_VAULT_FORMAT:" and the reader's reason.
Result<std::vector<trust_store::TrustRecord>> open_trust_vault(std::string_view vault,
                                                               std::string_view pass_phrase);

// An export's key, derived from the pass phrase with a fresh salt and nonce;
// wiped when it goes.
struct VaultSealer {
    VaultSealer() = default;
    VaultSealer(VaultSealer&&) noexcept = default;
    VaultSealer& operator=(VaultSealer&&) noexcept = default;
    ~VaultSealer();

    std::vector<std::uint8_t> salt;
    crypto::Nonce12 nonce{};
    std::vector<std::uint8_t> key;
};
// "E_VAULT_WEAK_PASSPHRASE" or "E_VAULT_ENCRYPT".
Result<VaultSealer> prepare_vault_sealer(std::string_view pass_phrase);
// The vault text of the rows' compact JSON, or "E_VAULT_ENCRYPT".
Result<std::string> seal_trust_vault(const VaultSealer& sealer, std::string_view rows_json);

class Engine {
  public:
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- data directory and settings ---------------------------------------
    Result<> open_data_dir(std::string_view dir);
    void set_display_name(std::string_view name) { discovery_.display_name = std::string(name); }
    void set_device_os(std::string_view os);
    void set_local_id(std::string_view id);
    void set_relay_endpoint(std::string_view endpoint) { relay_endpoint_ = std::string(endpoint); }
    void sync_hub_state();

    // ---- discovery lifecycle -------------------------------------------------
    Result<> start_discovery();
    Result<> stop_discovery();
    Result<> ensure_hub();

    // ---- documents -------------------------------------------------------------
    StatusRecord status() const;
    std::vector<DeviceRecord> list_devices();
    std::vector<trust_store::TrustRecord> list_trusted() const { return trust_.records(); }
    SnapshotRecord transfer_snapshot() const;
    std::string export_diagnostics();

    // ---- sending ----------------------------------------------------------------
    Result<> send_files(const std::vector<std::string>& paths, std::optional<std::string> peer_id);
    Result<> send_files_named(const std::vector<transfer_hub::SendFileItem>& items,
                              std::optional<std::string> peer_id);
    // Fails with "E_PEER_REQUIRED" (no peer named while several are
    // trusted) or "E_UNTRUSTED", nothing else.
    Result<DeviceRecord> resolve_send_target(const std::optional<std::string>& peer_id) const;

    // ---- offers and transfer control -------------------------------------------
    Result<> accept_offer(std::optional<std::string> offer_id);
    Result<> accept_transfer();
    Result<> reject_offer(std::optional<std::string> offer_id);
    Result<> reject_transfer();
    Result<> pause_session(std::optional<std::string> session_id);
    Result<> pause_transfer() { return pause_session(std::nullopt); }
    Result<> resume_session(std::optional<std::string> session_id);
    Result<> resume_transfer() { return resume_session(std::nullopt); }
    Result<> cancel_session(std::optional<std::string> session_id);
    Result<> cancel_transfer() { return cancel_session(std::nullopt); }
    Result<> note_xfer_invite(std::string from_id, std::string host, std::uint16_t port,
                              std::string name, std::uint64_t bytes, std::uint32_t count);

    void pump_hub_events();

    // ---- pairing -------------------------------------------------------------------
    Result<> begin_pairing(std::string_view peer_id);
    Result<bool> confirm_sas(std::string_view code);
    void cancel_pairing();
    DeviceRecord connect_manual(std::string_view host, std::uint16_t port);
    Result<> note_discovered_peer(std::string id, std::string name, std::string host,
                                  std::uint16_t port, std::string fingerprint, std::string os);

    // ---- trust maintenance ---------------------------------------------------------
    void reconcile_trust_ids();
    // E_TRUST_STORE when trust.json could not be written (nothing changed).
    Result<bool> forget_device(std::string_view id);
    Result<bool> revoke_device(std::string_view id);
    Result<bool> unrevoke_device(std::string_view id);
    struct PeerLabel {
        std::string id;
        std::string name;
        std::string fingerprint_suffix;
    };
    std::optional<PeerLabel> resolve_peer(std::string_view address) const;

    // ---- QR and vault ----------------------------------------------------------------
    std::string export_qr() const;
    Result<std::string> export_crossnet_qr();
    Result<> import_qr(std::string_view text);
    std::optional<std::string> crossnet_session_id() const { return crossnet_session_id_; }
    Result<std::string> export_trust_vault(std::string_view pass_phrase) const;
    Result<std::uint32_t> import_trust_vault(std::string_view vault, std::string_view pass_phrase);
    // The merge that ends an import, given the rows open_trust_vault read.
    Result<std::uint32_t> import_vault_rows(std::vector<trust_store::TrustRecord> rows);

    // ---- cross-network -------------------------------------------------------------------
    Result<> set_connected(std::string_view json);
    Result<> set_stun_endpoint(std::string_view text);
    Result<> require_relay() const;
    Result<std::string> allocate_relay_session();
    Result<> join_relay_session(std::string_view session_id);
    // The join of an imported cross-network QR: waits up to two minutes.
    Result<> join_relay_session_for_qr(std::string_view session_id);
    Result<> begin_crossnet_pairing(std::string_view session_id, std::string offer_text,
                                    transfer_hub::OfferGatePtr gate);
    Result<> send_files_relay(std::string_view session_id, const std::vector<std::string>& paths,
                              std::string peer_id);
    // Runs a STUN query to the first server; the learned address or none.
    std::optional<std::string> discover_reflexive();
    // Runs the two-server probe; the first mapping or none.
    std::optional<std::string> probe_nat_type();
    // {"disabled":…,"nat":…,"srflx":…}
    std::string discover_reflexive_json();
    // "host:port" texts offered to a relay peer: the LAN address with the
    // listen port, then the reflexive address when NAT traversal is on.
    std::vector<std::string> relay_candidates() const;
    static std::vector<transfer_hub::SendFileItem> relay_send_items(
        const std::vector<std::string>& paths);
    // $CRVN_RELAY_CREDENTIAL, else the private file "relay_credential" in the
    // data directory, else empty. Read at each use; never logged.
    std::string relay_credential() const;
    const std::optional<std::string>& reflexive_text() const { return reflexive_addr_; }
    const std::optional<std::string>& stun_server() const { return stun_server_; }
    const std::optional<std::string>& stun_server_2() const { return stun_server_2_; }
    std::uint8_t nat_class() const { return nat_class_; }

    // ---- read access for tests and the exports ---------------------------------------------
    const Discovery& discovery() const { return discovery_; }
    Discovery& discovery() { return discovery_; }
    const trust_store::TrustStore& trust() const { return trust_; }
    trust_store::TrustStore& trust() { return trust_; }
    const transfer_hub::HubSharedPtr& hub_state() const { return hub_state_; }
    bool hub_running() const { return hub_.has_value(); }
    const std::vector<DeviceRecord>& devices() const { return devices_; }
    const crypto::IdentityKey& identity() const { return identity_; }
    const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
    const std::optional<std::string>& pairing_sas() const { return pairing_.code(); }
    const std::optional<std::string>& pairing_peer_id() const { return pairing_.code_peer(); }
    const pairing::PairingMachine& pairing() const { return pairing_; }
    pairing::PairingMachine& pairing() { return pairing_; }
    const ConnectedSettings& connected() const { return connected_; }
    const platform::Clock& clock() const { return *clock_; }

    std::uint16_t listen_port() const;
    bool is_trusted_peer(std::string_view id, std::string_view fingerprint) const;

  private:
    Result<transfer_hub::HubHandle> start_hub_on(std::uint16_t port);
    // Inbound firewall rules for the advertised transfer port, outcome logged.
    void ensure_firewall();
    void adopt_hub(transfer_hub::HubHandle handle);
    void shutdown_hub();
    transfer_hub::TrustVerdict verdict(std::string_view id) const;
    // Whether the device trusts us, as its record shows it.
    bool remote_trusts_us(std::string_view id) const;
    std::optional<std::pair<std::string, std::string>> peer_name_and_fingerprint(
        std::string_view id) const;
    DeviceRecord record_from_peer(const DiscoveredPeer& peer) const;
    DeviceRecord record_from_trust(const trust_store::TrustRecord& row) const;
    void install_pairing_code(std::string sas);
    // A fresh random six-digit code, installed; returns it.
    std::string install_new_pairing_code();
    // The shared first steps of the hub-backed relay operations.
    Result<> prepare_relay_command();
    Result<> join_relay_inbound(std::string_view session_id, std::uint64_t wait_limit_ms);
    QrPayload make_qr_payload(std::string relay, std::string session) const;
    // Stores the trust row of a completed pairing; false when the store kept
    // nothing (the engine never reports such a pairing as trusted).
    bool persist_pairing_trust(const std::string& id, const std::string& name,
                               const std::string& fingerprint, std::optional<std::string> binding);
    // The event pump's pairing steps: every answer a carrier heard goes to
    // the pairing machine; an acknowledgement it queued is proved by a probe
    // where the offered device is known, whose outcome stores the pairing.
    // The id of the asking device when the text withdrew its request.
    std::optional<std::string> take_pairing_text(const discovery::PairingEvent& event);
    void take_relay_ack(const std::string& from, bool proved);
    // A cross-network answer taken by its code alone: held provisionally
    // (not trusted) until a session's handshake proves the id.
    void hold_provisional_pairing(const std::string& from);
    // Promotes the provisional pairings the hub saw proved; drops lapsed ones.
    void take_provisional_proofs();
    void prove_next_answer();
    void start_pairing_proof(const pairing::OfferAnswer& answer);
    void take_identity_proofs();
    void complete_pairing(const std::string& from, const std::optional<std::string>& asked);
    void end_outbound_pairing();
    // A discovery tick, after the offer's datagram when one is due.
    void tick_discovery();
    // Sends the offer's datagram when the pairing machine finds one due, and
    // notes when they stopped with the offer's window.
    void send_due_offer_datagram();
    // The device that asked here cancelled: its request goes, and so does
    // the code taken from it.
    void withdraw_inbound_request(const std::string& from);
    // Every request a carrier heard goes to the pairing machine: one this
    // device turned away already is turned away again.
    void take_pairing_request(InboundPairingOffer offer, bool over_tcp);
    // Acknowledges a pairing on every carrier where `peer` is known; the
    // machine keeps what was published.
    void send_pairing_ack(const DiscoveredPeer& peer, const std::string& sas);
    // Turns a request away and remembers it, so its copies on the way are
    // turned away too.
    void reject_request(const std::string& host, std::uint16_t port, const std::string& peer_id,
                        const std::string& sas, bool over_tcp = true);
    // Everything a pairing leaves behind: answers waiting in discovery and
    // the hub, and any proof still out.
    void clear_pairing_answers();
    // Trusted devices claimed at other addresses: probed there, moved when
    // the probe proves the key (and, for one heard where it is known, a
    // probe there no longer does); those rechecks go out here too.
    void probe_address_hints();
    // The address a peer is known at in the peer table, under exactly this id.
    std::optional<DiscoveredPeer> known_peer(std::string_view id) const;
    Result<> queue_send(const DeviceRecord& target, std::vector<transfer_hub::SendFileItem> items,
                        std::uint64_t total, bool log_events);

    // Declared in the order of release.
    EngineOptions options_;
    const platform::Clock* clock_;
    platform::CredentialStore* credentials_;  // null: the process's own stores
    Discovery discovery_;
    // All pairing state: this device's outbound offer and the answers to it
    // from every carrier, the code on show, the request shown to the user.
    pairing::PairingMachine pairing_;
    std::vector<DeviceRecord> devices_;
    trust_store::TrustStore trust_;
    transfer_hub::HubShared::SharedTaskStore tasks_;
    // Hub starts that missed their deadline; each ends by itself.
    std::vector<std::thread> abandoned_starters_;
    std::map<std::string, Instant> address_probed_at_;
    std::optional<std::filesystem::path> data_dir_;
    crypto::IdentityKey identity_;
    std::optional<std::string> crossnet_session_id_;
    std::filesystem::path temp_inbox_;
    transfer_hub::HubSharedPtr hub_state_;
    std::optional<transfer_hub::HubHandle> hub_;
    std::string relay_endpoint_;
    std::optional<std::string> stun_server_;
    std::optional<std::string> stun_server_2_;
    std::optional<std::string> reflexive_addr_;
    ConnectedSettings connected_;
    std::uint8_t nat_class_ = 255;
    // Identity keys that a verified QR text vouched for, bound to the trust
    // row when the pairing it started completes.
    std::map<std::string, crypto::Key32, std::less<>> qr_keys_;
    // Name refreshes of trusted rows that could not be written ("id\nname").
    std::set<std::string> unsaved_names_;
};

// Device-list order: trusted first, then Unicode lower-cased name, then id.
bool device_list_order(const DeviceRecord& a, const DeviceRecord& b);

// "host:port" with an IPv4 or bracketless IPv6 host and a decimal u16 port.
bool looks_like_ip_port(std::string_view text);

// The LAN IPv4 address of the outgoing interface, or the override.
std::optional<std::string> probe_lan_address(std::optional<std::string> override_text = {});

}  // namespace crvn::engine
