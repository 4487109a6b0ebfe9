#pragma once
// The engine's record of the local network: who this device says it is, the
// peer table and its per-id maps, pairing and transfer messages that arrived
// or are outstanding, the two carriers (UDP datagrams on 39552 and DNS-SD),
// the instants that pace sending and the diagnostic counters.
//
// Discovery has no thread and no timer: every operation runs on the thread
// that holds the engine lock, and all periodic work happens in tick(), paced
// by the instants below against the injected clock. The DNS-SD responder's
// own thread only fills the event queue that tick() drains without waiting.
//
// What the engine takes from here after a tick: `pairing_requests` and
// `pairing_events` (requests made of this device, and acknowledgements and
// rejections, as they arrived, for the engine's pairing machine to judge),
// `xfer_invite` (a peer waits to be pulled: hand it to the hub as a pull
// receive). Pairing texts that arrive over TCP reach the same machine
// through the hub.

#include <crvn/discovery/addresses.h>
#include <crvn/discovery/discovered_peer.h>
#include <crvn/discovery/mdns.h>
#include <crvn/discovery/pairing_event.h>
#include <crvn/discovery/pairing_tcp.h>
#include <crvn/discovery/udp_socket.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace crvn::platform {
class Clock;
}

namespace crvn::discovery {

using Instant = std::chrono::steady_clock::time_point;
using Counter = std::uint32_t;

inline constexpr std::uint16_t kDefaultTcpPort = 39551;
inline constexpr std::string_view kMulticastGroup = "224.0.0.251";
inline constexpr Ipv4 kMulticastGroupV4{224, 0, 0, 251};
inline constexpr Ipv4 kBroadcastV4{255, 255, 255, 255};

// Bounded work per tick, so a flood of datagrams or DNS-SD answers cannot
// hold the engine lock: the rest waits in the socket or queue for the next tick.
inline constexpr std::size_t kMaxDatagramsPerTick = 256;
inline constexpr std::size_t kMaxMdnsEventsPerTick = 128;

// Time rules.
inline constexpr std::chrono::seconds kBeaconInterval{1};
// Pairing requests and answers heard between two engine pumps (each kind);
// the rest are dropped.
inline constexpr std::size_t kMaxPairingEvents = 64;
inline constexpr std::chrono::seconds kNearRepublish{3};
inline constexpr std::chrono::seconds kFreshFirstHand{30};
inline constexpr std::chrono::seconds kPruneFirstHand{120};
inline constexpr std::chrono::seconds kPruneSecondHand{45};
inline constexpr std::chrono::seconds kPruneMdnsSeen{300};

// What outside input may grow. The table holds tens of devices; past its
// limit an untrusted entry makes room (second-hand first, then the one heard
// from longest ago) and trusted devices are never evicted. One address stands
// for a handful of devices at most.
inline constexpr std::size_t kMaxPeers = 256;
inline constexpr std::size_t kMaxPeersPerHost = 8;
inline constexpr std::size_t kMaxAddressHints = 64;
inline constexpr std::size_t kMaxHintsPerPeer = 4;
// Earlier ids remembered per device (the newest ones); so the alias map holds
// at most this many per table entry, and pruning drops those of gone entries.
inline constexpr std::size_t kMaxAliasesPerPeer = 8;
// Datagrams this device sends: unicast beacons go to every trusted device and
// to this many others per round; forwarded beacons share one budget a second.
inline constexpr std::size_t kMaxUntrustedUnicastPerRound = 16;
inline constexpr std::size_t kMaxReflectedPerSecond = 64;
// A device's beacon is forwarded once per round: its copies (group,
// broadcast, unicast) arrive together, and rounds are a beacon interval
// apart, so half of one leaves room for jitter. Senders remembered at most.
inline constexpr std::chrono::milliseconds kReflectRoundGap{500};
inline constexpr std::size_t kMaxReflectedSenders = 256;
// Where unicast datagrams go. A source address is only a claim, so one
// datagram buys nothing: an address is sent to on the discovery port once
// datagrams from it came in two rounds (a span of half an interval or more,
// no gap longer than the freshness below) and while they keep coming; on
// the entry's own port only once a signed answer came from there or the
// user entered it.
inline constexpr std::chrono::milliseconds kSteadyFirstHand{500};
inline constexpr std::chrono::seconds kUnicastFresh{3};

// Where a sighting's address comes from: the sender of the datagram that
// carried it, or a text that names it (a forwarded beacon's origin, a
// neighbour entry, a DNS-SD record). Only the first may merge entries by
// address.
enum class Evidence : std::uint8_t { Source, Claimed };

// An address a trusted device was claimed at, to be proved by a trust probe
// there before the table takes it.
struct AddressHint {
    std::string id;
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const AddressHint&) const = default;
};

struct XferInvite {
    std::string from_id;
    std::string host;
    std::string name;
    std::uint64_t bytes = 0;
    std::uint16_t port = 0;
    std::uint32_t count = 0;
    bool operator==(const XferInvite&) const = default;
};

struct MdnsHandle {
    std::string full_name;  // of the main record
    std::string own_id;     // local_id as it was at start
    std::optional<std::string> pack_name;
    std::optional<std::string> xfer_name;
    std::optional<std::string> near_name;
    std::unique_ptr<MdnsResponder> responder;
    // What the pack record carries ("peer id|code").
    std::optional<std::string> pack_text;
};

// The platform services discovery uses; every member has a real default,
// tests replace them.
struct DiscoveryEnv {
    const platform::Clock* clock = nullptr;  // null: the system clock
    std::function<std::vector<LanInterface>()> interfaces;
    std::function<std::variant<std::unique_ptr<DatagramSocket>, std::error_code>(std::uint16_t)>
        open_udp;
    // Given the main record's label (the responder's host name).
    std::function<std::expected<std::unique_ptr<MdnsResponder>, std::string>(std::string)>
        make_responder;
    // The learned outbound address when no LAN interface is listed.
    std::function<std::optional<Ipv4>()> outbound_address;
    std::function<bool(std::string_view host, std::uint16_t port, std::string_view from_id,
                       std::string_view to_id, std::string_view sas)>
        send_ack_tcp;
    std::function<bool(std::string_view host, std::uint16_t port, std::string_view from_id,
                       std::string_view to_id)>
        send_reject_tcp;
    // Loopback peers are usable targets (CRVN_ALLOW_LOOPBACK); read from the
    // environment when not set.
    std::optional<bool> allow_loopback;
};

class Discovery {
  public:
    explicit Discovery(std::string display_name, DiscoveryEnv env = {});
    ~Discovery();
    Discovery(const Discovery&) = delete;
    Discovery& operator=(const Discovery&) = delete;

    // --- identity
    std::string display_name;
    std::string local_id;  // random UUID until the device id replaces it
    std::string os = "windows";

    // --- peer table and per-id maps
    std::vector<DiscoveredPeer> peers;
    std::map<std::string, Instant> last_seen;
    std::map<std::string, Instant> mdns_seen;
    std::map<std::string, std::string> id_aliases;
    std::map<std::string, std::string> via;
    std::set<std::string> second_hand;
    // Addresses trusted devices were claimed at, oldest first, not yet
    // proved: one per device and source host.
    std::vector<AddressHint> address_hints;
    // Where trusted devices are known, to be probed again before a claim
    // proved elsewhere moves them: one per device.
    std::vector<AddressHint> address_rechecks;

    std::string last_mdns_event;

    // --- pairing and transfer messages
    std::optional<std::string> xfer_pack;
    std::optional<XferInvite> xfer_invite;
    // Acknowledgements and rejections as the datagram and DNS-SD carriers
    // heard them, oldest first, until the engine takes them.
    std::deque<PairingEvent> pairing_events;
    // Requests other devices made of this one by datagram, oldest first,
    // until the engine takes them.
    std::deque<InboundPairingOffer> pairing_requests;

    // --- carriers and pacing
    std::optional<Instant> last_beacon;
    std::optional<Instant> last_near_publish;
    std::unique_ptr<DatagramSocket> udp;
    std::optional<MdnsHandle> mdns;
    std::optional<std::uint16_t> bound_port;

    // --- counters (saturating)
    Counter mdns_found = 0;
    Counter mdns_resolved = 0;
    Counter mdns_removed = 0;
    Counter beacon_rx = 0;
    Counter beacon_tx = 0;
    Counter pairing_offer_tx = 0;
    Counter pairing_offer_rx = 0;
    Counter pairing_ack_rx = 0;
    // Malformed or refused outside input, by carrier.
    Counter datagrams_dropped = 0;
    Counter mdns_dropped = 0;
    Counter gossip_dropped = 0;
    // New entries refused: at a trusted device's address, or when the table
    // held only trusted ones to evict.
    Counter peers_refused = 0;

    std::uint16_t tcp_port = kDefaultTcpPort;
    bool running = false;
    bool limited = true;

    // --- lifecycle
    void start();
    void stop();
    void tick();

    // --- peer table
    void upsert_peer(DiscoveredPeer sighting, Evidence evidence = Evidence::Source);
    // The engine's trust rule: a trusted device's entry keeps its id and
    // address against every unauthenticated sighting. Unset: nobody is.
    void set_trust_check(std::function<bool(std::string_view)> check);
    bool is_trusted(std::string_view id) const;
    // A trust probe at host:port answered with the key of `id`: the entry
    // of that id takes the address. The signed answer does not name the
    // address, so a host that passes the probe on to the device gets the
    // device's own answer: a trusted entry live first-hand where it is
    // stays there until a probe of that address (a recheck) finds the device
    // gone. False when no entry has the id.
    bool confirm_address(const std::string& id, const std::string& host, std::uint16_t port);
    // A trust probe at host:port got no answer under the key of `id` (none,
    // or another key's): where that is the entry's address and a recheck
    // was waiting on it, the entry takes the address the probe proved.
    void address_unproved(const std::string& id, const std::string& host, std::uint16_t port);
    std::vector<AddressHint> take_address_hints();
    std::vector<AddressHint> take_address_rechecks();
    bool is_self(const DiscoveredPeer& peer) const;
    void record_id_change(const std::string& old_id, const std::string& new_id);
    DiscoveredPeer add_manual_peer(const std::string& host, std::uint16_t port);
    void rekey_peer(const std::string& old_id, const std::string& new_id, const std::string& name,
                    const std::string& fingerprint);
    void note_discovered_peer(DiscoveredPeer peer);
    void set_via(const std::string& id, const std::string& tag);
    std::optional<std::string> via_of(const std::string& id) const;

    // --- datagrams and DNS-SD
    void pump_udp();
    void pump_mdns();
    void publish_xfer_pull(const std::string& to_id, std::uint32_t count, std::uint64_t bytes,
                           const std::string& file_name);
    void clear_xfer_pull();
    void publish_pairing_ack(const std::string& peer_id, const std::string& code);

    // --- pairing carriers
    std::string pairing_offer_text(const std::string& to_id, const std::string& sas) const;
    // One round of the offer's datagrams (the engine's pairing machine says
    // when one is due): to the device at host, on the discovery port and its
    // own, and to the group and the broadcast address.
    void send_pairing_offer(const std::string& peer_id, const std::string& sas,
                            const std::string& host, std::uint16_t port);
    void send_pairing_ack(const DiscoveredPeer& peer, const std::string& sas);
    // By datagram and over TCP; `over_tcp` false: by datagram only.
    void send_pairing_reject(const std::string& host, std::uint16_t port,
                             const std::string& peer_id, bool over_tcp = true);
    void note_pairing_peer(DiscoveredPeer peer);

    // --- gossip
    bool fresh_first_hand(const DiscoveredPeer& peer, Instant now) const;
    std::optional<std::string> neighbour_text(const std::vector<DiscoveredPeer>& peers) const;
    Counter ingest_gossip(std::string_view text);

    // A host taken from outside input that this device may send unicast
    // datagrams to: a private LAN IPv4 address that is no broadcast address
    // (loopback only when allowed).
    bool is_unicast_target(std::string_view host) const;
    std::vector<PairingEvent> take_pairing_events();
    std::vector<InboundPairingOffer> take_pairing_requests();

    Instant now() const;

  private:
    void handle_datagram(const ReceivedDatagram& datagram);
    void hand_pairing_text(PairingEvent event);
    void hand_pairing_request(InboundPairingOffer offer);
    void send_beacon_round(Instant now);
    void reflect_beacon(const std::string& bytes, const std::string& host,
                        const std::string& from_id);
    // Whether this beacon is the first of its sender's round (per host and
    // id); notes it when it is.
    bool first_of_round(const std::string& host, const std::string& from_id, Instant now);
    void publish_near(Instant now);
    void prune();
    void note_address_hint(const std::string& id, const std::string& host, std::uint16_t port);
    // Room for one more entry at `host`; false when only trusted entries
    // could make it.
    bool make_room(const std::string& host);
    void forget_entry(const std::string& id);
    void drop_alias(const std::string& from);
    void drop_aliases_of(const std::string& target);
    // One datagram of the forwarding budget; false when this second's is spent.
    bool take_reflect_budget(Instant now);
    bool has_reflect_budget(Instant now) const;
    bool send_udp(const std::string& text, const std::string& host, std::uint16_t port);
    void send_group(const std::string& text, bool subnets);
    std::vector<LanInterface> interfaces() const;
    ServiceDescription main_record() const;
    ServiceDescription record(std::string label, TxtProperties txt) const;
    std::string h8() const;
    TxtProperties identity_txt(std::string_view first_key, std::string first_value) const;
    void handle_resolved(const MdnsResolved& event);
    std::optional<std::string> chosen_address(const MdnsResolved& event) const;

    DiscoveryEnv env_;
    // The interface list read once per pass (listing it is a system call).
    mutable std::optional<std::vector<LanInterface>> pass_interfaces_;
    bool allow_loopback_ = false;
    std::function<bool(std::string_view)> trusted_;
    // Per id, the entry's address when it was heard there first-hand (a
    // datagram from it, a probe answered there, the user's own entry), with
    // the first and the newest instant of the current run of sightings:
    // only such an address is sent unicast datagrams, never one a text named.
    struct Heard {
        std::string host;
        Instant since;
        Instant last;
    };
    std::map<std::string, Heard> heard_at_;
    // Per id, the address and port a signed answer came from, or the user
    // entered.
    std::map<std::string, std::pair<std::string, std::uint16_t>> proved_at_;
    bool heard_first_hand(const DiscoveredPeer& peer) const;
    void note_heard(const std::string& id, const std::string& host, Instant t);
    void note_proved(const std::string& id, const std::string& host, std::uint16_t port);
    // Which of the entry's ports may be sent unicast datagrams now.
    enum class Reach : std::uint8_t { None, DiscoveryPort, OwnPort };
    Reach unicast_reach(const DiscoveredPeer& peer, Instant t) const;
    // Per id, the address a probe proved while the entry was live
    // first-hand elsewhere: taken if the recheck there goes unanswered.
    std::map<std::string, AddressHint> held_moves_;
    void move_entry(DiscoveredPeer& entry, const std::string& host, std::uint16_t port);
    // The reverse of `id_aliases` for the aliases recorded here: target id
    // to the ids that lead to it, oldest first.
    std::map<std::string, std::vector<std::string>> alias_sources_;
    std::optional<Instant> reflect_window_;
    std::size_t reflected_in_window_ = 0;
    // Host and id of each sender whose beacon was forwarded, with when.
    std::map<std::pair<std::string, std::string>, Instant> reflected_at_;
};

// Saturating +1.
inline void bump(Counter& counter) {
    if (counter != UINT32_MAX) {
        ++counter;
    }
}

// One datagram to one host, from the discovery socket (IPv4) or a fresh
// IPv6 socket; broadcast and multicast hosts are refused. True when handed
// to the network; every failure logs one WARN line.
bool send_udp(DatagramSocket& socket, const std::string& text, const std::string& host,
              std::uint16_t port);

}  // namespace crvn::discovery
