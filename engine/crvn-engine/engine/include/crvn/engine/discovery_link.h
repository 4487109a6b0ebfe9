#pragma once
// Everything the engine needs of local discovery, in one place: the record
// of the local network (identity fields, peer table, pairing and invitation
// mailboxes, pacing instants, counters) and the operations the engine calls
// on it. Until the discovery component lands this is a small record of our
// own with the same field and operation names: no datagrams or DNS-SD, the
// peer table filled only by manual peers, reported peers and pairings, and
// pairing answers carried over TCP only.

#include <crvn/discovery/discovered_peer.h>
#include <crvn/platform/clock.h>
#include <crvn/transfer_hub/hub_types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crvn::engine {

using discovery::DiscoveredPeer;
using transfer_hub::InboundPairingOffer;
using Instant = std::chrono::steady_clock::time_point;

struct PendingPairingOffer {
    std::string peer_id;
    std::string sas;
    std::string host;
    std::uint16_t port = 0;
};

struct RejectedPairingOffer {
    std::string peer_id;
    std::string sas;
    Instant at{};
};

struct XferInvite {
    std::string from_id;
    std::string host;
    std::string name;
    std::uint64_t bytes = 0;
    std::uint16_t port = 0;
    std::uint32_t count = 0;
};

// An inbound pairing offer waits this long for the user.
inline constexpr std::chrono::seconds kInboundPairingTtl{120};

class Discovery {
  public:
    Discovery(std::string display_name, const platform::Clock& clock);

    // ---- the record ------------------------------------------------------------
    std::string display_name;
    std::string local_id;
    std::string os = "windows";
    std::vector<DiscoveredPeer> peers;
    std::map<std::string, Instant, std::less<>> last_seen;
    std::map<std::string, std::string, std::less<>> id_aliases;
    std::map<std::string, std::string, std::less<>> via;
    std::string last_mdns_event;
    std::optional<InboundPairingOffer> inbound_pairing;
    std::optional<std::string> ack_pack;
    std::optional<std::string> xfer_pack;
    std::optional<XferInvite> xfer_invite;
    std::optional<std::string> paired_ack_from;
    std::optional<std::string> rejected_by;
    std::optional<RejectedPairingOffer> last_rejected;
    std::optional<PendingPairingOffer> pending_offer;
    std::optional<Instant> pending_offer_created;
    std::optional<Instant> pending_offer_sent;
    std::optional<std::uint16_t> bound_port;
    std::uint32_t mdns_found = 0;
    std::uint32_t mdns_resolved = 0;
    std::uint32_t mdns_removed = 0;
    std::uint32_t beacon_rx = 0;
    std::uint32_t beacon_tx = 0;
    std::uint32_t pairing_offer_tx = 0;
    std::uint32_t pairing_offer_rx = 0;
    std::uint32_t pairing_ack_rx = 0;
    std::uint16_t tcp_port = transfer_hub::kDefaultTransferPort;
    bool running = false;
    bool limited = true;

    // ---- operations --------------------------------------------------------------
    // Starts the carriers on `tcp_port` = bound_port or 39551.
    std::expected<void, std::string> start();
    void stop();
    // What is due now: expiry of the inbound pairing offer.
    void tick();

    bool is_self(const DiscoveredPeer& peer) const;
    std::optional<std::string> via_of(std::string_view id) const;
    void set_via(std::string_view id, std::string_view tag);

    DiscoveredPeer add_manual_peer(std::string_view host, std::uint16_t port);
    void note_discovered_peer(DiscoveredPeer peer);
    void note_pairing_peer(DiscoveredPeer peer);
    void rekey_peer(std::string_view old_id, std::string_view new_id, std::string_view name,
                    std::string_view fingerprint);

    void begin_pairing_offer(const DiscoveredPeer& peer, std::string_view sas);
    std::string pairing_offer_text(std::string_view peer_id, std::string_view sas) const;
    // Best effort, never fails the caller.
    void send_pairing_ack(const DiscoveredPeer& peer, std::string_view sas);
    void send_pairing_reject(std::string_view host, std::uint16_t port, std::string_view peer_id,
                             std::string_view sas);

    void publish_xfer_pull(std::string_view to_id, std::uint32_t files, std::uint64_t bytes,
                           std::string_view first_name);
    void clear_xfer_pull();

  private:
    void upsert_peer(DiscoveredPeer peer);

    const platform::Clock* clock_;
};

// Which of two names to keep for one device: an empty new name keeps the
// stored one, an empty stored name takes the new one, otherwise the new one
// wins only when it reads more like a device name (not an address).
std::string prefer_name(std::string_view stored, std::string_view fresh);

}  // namespace crvn::engine
