// Start, stop and tick: the two carriers are opened and closed here, and all
// time-driven work (expiry, pumps, near record, prune) happens in the tick.

#include <crvn/common/log.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/discovery.h>

#include <algorithm>

namespace crvn::discovery {
namespace {

bool usable_outbound(const Ipv4& a) {
    return a != Ipv4{0, 0, 0, 0} && a[0] != 127 && !(a[0] >= 224 && a[0] <= 239) &&
           !(a[0] == 169 && a[1] == 254) && !(a[0] == 198 && a[1] == 18);
}

// Cuts towards zero, so 59.9 s becomes 59 and a limit of 60 is not yet reached.
std::chrono::seconds whole_seconds(Instant::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d);
}

}  // namespace

// Brings up mDNS and the UDP socket independently: if one fails, the other still runs, and limited
// is set only when both failed. Counters and pairing queues start afresh, but the peer table and
// its side tables are kept across a restart.
void Discovery::start() {
    stop();
    running = true;
    // Must come before main_record(), because record() copies tcp_port into the published service.
    tcp_port = bound_port.value_or(kDefaultTcpPort);
    for (Counter* c :
         {&mdns_found, &mdns_resolved, &mdns_removed, &beacon_rx, &beacon_tx, &pairing_offer_tx,
          &pairing_offer_rx, &pairing_ack_rx, &datagrams_dropped, &mdns_dropped, &gossip_dropped}) {
        *c = 0;
    }
    last_mdns_event.clear();
    pairing_requests.clear();
    pairing_events.clear();

    bool mdns_failed = false;
    {
        const ServiceDescription main = main_record();
        std::string error;
        // Each step runs only if the one before it succeeded, so error holds the first failure,
        // and the handle is stored only once the responder exists, the main record is registered
        // and browsing has begun.
        auto responder = env_.make_responder(main.label);
        if (!responder) {
            error = responder.error();
        } else if (auto name = (*responder)->register_service(main); !name) {
            error = name.error();
        } else if (auto browsing = (*responder)->browse(kServiceType); !browsing) {
            error = browsing.error();
        } else {
            mdns = MdnsHandle{*name, local_id, {}, {}, {}, std::move(*responder), {}};
        }
        if (!mdns) {
            // A responder that was created but failed to register or browse belongs to no handle,
            // so stop() could not reach it; it is shut down here instead.
            if (responder && *responder) {
                (*responder)->shutdown();
            }
            mdns_failed = true;
            log::warn(kDiscoveryLogTarget, "mDNS start failed; trying UDP beacon",
                      {{"error", error}});
        }
    }

    auto opened = env_.open_udp(kDiscoveryPort);
    // udp is still empty from stop() at this point, which is how the sending methods know there is
    // no socket.
    if (auto* ec = std::get_if<std::error_code>(&opened)) {
        log::warn(kDiscoveryLogTarget, "UDP beacon bind failed", {{"error", ec->message()}});
        limited = mdns_failed;
        return;
    }
    auto socket = std::move(std::get<std::unique_ptr<DatagramSocket>>(opened));
    // Each step may fail on its own; the socket still sends unicast and
    // broadcast datagrams without them.
    (void)socket->join_group(kMulticastGroupV4, Ipv4{0, 0, 0, 0});
    for (const LanInterface& lan : preferred_lan_interfaces(interfaces())) {
        (void)socket->join_group(kMulticastGroupV4, lan.address);
    }
    const auto preferred = preferred_lan_interfaces(interfaces());
    // The outbound address is asked for only when no interface is preferred, and it must pass
    // usable_outbound.
    if (!preferred.empty()) {
        (void)socket->join_group(kMulticastGroupV4, preferred.front().address);
    } else if (const auto outbound = env_.outbound_address();
               outbound && usable_outbound(*outbound)) {
        (void)socket->join_group(kMulticastGroupV4, *outbound);
    }
    (void)socket->set_multicast_loop(false);
    (void)socket->set_multicast_ttl(1);
    udp = std::move(socket);
    last_beacon.reset();
    limited = false;
}

// May be called in any state, including before the first start. Known peers and waiting pairing
// items stay.
void Discovery::stop() {
    running = false;
    udp.reset();
    last_beacon.reset();
    if (mdns) {
        // The handle is taken out and the member emptied before shutdown, so mdns no longer offers
        // a responder that is closing.
        MdnsHandle handle = std::move(*mdns);
        mdns.reset();
        if (handle.responder) {
            handle.responder->shutdown();
        }
    }
}

// One pass over all timed work, with a single interface snapshot held for its duration. Both pumps
// run first, so that sightings from this pass can enter the near record and are in place when
// prune() judges ages.
void Discovery::tick() {
    pass_interfaces_ = env_.interfaces();
    pump_udp();
    pump_mdns();
    publish_near(now());
    prune();
    pass_interfaces_.reset();
}

// Builds the set of ids worth keeping from last_seen, then cuts the peer table and its side tables
// down to that set, so they do not pile up entries for departed devices.
void Discovery::prune() {
    const Instant t = now();
    std::set<std::string> keep;
    for (const auto& [id, seen] : last_seen) {
        const auto limit = second_hand.contains(id) ? kPruneSecondHand : kPruneFirstHand;
        if (whole_seconds(t - seen) < limit) {
            keep.insert(id);
            continue;
        }
        // A peer past its normal limit survives while pump_mdns still finds its service announced.
        // This only extends ids that have a last_seen entry; an mdns_seen entry alone keeps
        // nothing.
        if (const auto m = mdns_seen.find(id);
            m != mdns_seen.end() && whole_seconds(t - m->second) < kPruneMdnsSeen) {
            keep.insert(id);
        }
    }
    const std::size_t before = peers.size();
    // A row without an id or a usable fingerprint goes even if its id is in keep; a suffix of
    // "0000" counts as none.
    std::erase_if(peers, [&](const DiscoveredPeer& p) {
        return !keep.contains(p.id) || p.id.empty() || p.fingerprint_suffix.size() < 4 ||
               p.fingerprint_suffix == "0000";
    });
    std::erase_if(last_seen, [&](const auto& kv) { return !keep.contains(kv.first); });
    std::erase_if(mdns_seen, [&](const auto& kv) { return !keep.contains(kv.first); });
    std::erase_if(via, [&](const auto& kv) { return !keep.contains(kv.first); });
    std::erase_if(second_hand, [&](const std::string& id) { return !keep.contains(id); });
    // Here the key is the alias and the value is the id it stands for, so the value is tested.
    std::erase_if(id_aliases, [&](const auto& kv) { return !keep.contains(kv.second); });
    std::erase_if(heard_at_, [&](const auto& kv) { return !keep.contains(kv.first); });
    std::erase_if(proved_at_, [&](const auto& kv) { return !keep.contains(kv.first); });
    std::erase_if(alias_sources_, [&](const auto& kv) { return !keep.contains(kv.first); });
    if (peers.size() != before) {
        log::info(kDiscoveryLogTarget, "pruned stale discovery peers",
                  {{"before", before}, {"after", peers.size()}});
    }
}

}  // namespace crvn::discovery
