// Neighbour gossip: which peers this device lists, and how a received list
// is merged into the peer table (entries learnt this way are second-hand).

#include <crvn/crypto/hash.h>
#include <crvn/discovery/discovery.h>
#include <crvn/discovery/gossip.h>

#include <algorithm>

namespace crvn::discovery {

// Tells whether this device has itself heard a peer recently. The id must not be marked in
// second_hand, must have a last_seen entry, and that entry must be younger than kFreshFirstHand.
// publish_near filters the table through this test, so what ingest_gossip learnt is not passed on
// as if it were first-hand.
bool Discovery::fresh_first_hand(const DiscoveredPeer& peer, Instant t) const {
    if (second_hand.contains(peer.id)) {
        return false;
    }
    const auto seen = last_seen.find(peer.id);
    if (seen == last_seen.end()) {
        return false;
    }
    // A time in the future counts as just now.
    const auto age = t > seen->second ? t - seen->second : Instant::duration::zero();
    // The cast cuts to whole seconds before comparing: with a limit of 10 s, an age of 9.9 s
    // counts as 9 and is fresh, while exactly 10 s is not.
    return std::chrono::duration_cast<std::chrono::seconds>(age) < kFreshFirstHand;
}

// Joins the listable peers in list order with ';' between entries, the form ingest_gossip splits
// again. Gives nullopt rather than an empty string when nothing could be listed.
std::optional<std::string> Discovery::neighbour_text(
    const std::vector<DiscoveredPeer>& list) const {
    std::string text;
    std::size_t count = 0;
    for (const DiscoveredPeer& peer : list) {
        if (count >= kMaxNeighbourEntries) {
            break;
        }
        if (!neighbour_listable(peer)) {
            continue;
        }
        const std::string entry = neighbour_entry(peer);
        // The separator is not part of this sum, but >= leaves room for it: with 10 bytes of text
        // and an entry of 5, the limit must be at least 16, which is 10 + 1 + 5. The loop ends
        // here, so a shorter peer further down is not tried.
        if (text.size() + entry.size() >= kNeighbourTextLimit) {
            break;
        }
        if (!text.empty()) {
            text += ';';
        }
        text += entry;
        ++count;
    }
    if (count == 0) {
        return std::nullopt;
    }
    return text;
}

// Returns how many entries passed the checks, not how many changed the table: an entry about a
// trusted device is counted though it alters nothing.
Counter Discovery::ingest_gossip(std::string_view text) {
    Counter count = 0;
    std::size_t start = 0;
    // For "a;b" the pieces start at 0 and 2, then start becomes 4 and the loop ends. Since start
    // moves past each separator, even an empty piece makes progress.
    while (start <= text.size()) {
        const auto end = std::min(text.find(';', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        start = end + 1;
        auto candidate = parse_neighbour_entry(piece);
        if (!candidate) {
            continue;
        }
        // The fingerprint of an entry must be the one its id gives.
        if (candidate->fingerprint_suffix !=
            crypto::short_fingerprint(crypto::as_bytes(candidate->id))) {
            bump(gossip_dropped);
            continue;
        }
        if (is_self(*candidate)) {
            continue;
        }
        // Matches are tried from strongest to weakest: same id, then same host and port, then same
        // fingerprint.
        auto known = std::find_if(peers.begin(), peers.end(),
                                  [&](const DiscoveredPeer& p) { return p.id == candidate->id; });
        if (known == peers.end()) {
            known = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
                // Link-local 169.254 addresses are self-assigned and can recur on different links,
                // so they do not identify a device.
                const auto a = parse_ipv4(p.host);
                return a && !((*a)[0] == 169 && (*a)[1] == 254) && p.host == candidate->host &&
                       p.port == candidate->port;
            });
        }
        const std::string& fp = candidate->fingerprint_suffix;
        if (known == peers.end() && fp.size() >= 4 && fp != "0000") {
            known = std::find_if(peers.begin(), peers.end(), [&](const DiscoveredPeer& p) {
                return p.fingerprint_suffix == fp;
            });
        }
        // Trust is looked up under the id of the row that matched, so an entry with another id
        // that hits a trusted device by address or fingerprint ends here too.
        if (known != peers.end() && is_trusted(known->id)) {
            // Hearsay never moves a trusted device.
            bump(count);
            continue;
        }
        // A merge keeps the row's id and port and leaves last_seen alone, so hearsay does not
        // lengthen the time prune() grants a known peer.
        if (known != peers.end()) {
            known->host = pick_host(known->host, candidate->host);
            known->name = prefer_name(known->name, candidate->name);
            if (known->os.empty() && !candidate->os.empty()) {
                known->os = candidate->os;
            }
            const bool unknown_fp =
                known->fingerprint_suffix.size() < 4 || known->fingerprint_suffix == "0000";
            if (unknown_fp && fp.size() >= 4) {
                known->fingerprint_suffix = fp;
            }
            bump(count);
            continue;
        }
        // Copied first because the candidate is moved into the table on the next step, while the
        // id is still needed for the lookups after it.
        const std::string id = candidate->id;
        upsert_peer(std::move(*candidate), Evidence::Claimed);
        set_via(id, "gossip");
        // Marked only when the table took it: a refused id leaves no trace.
        if (last_seen.contains(id)) {
            second_hand.insert(id);
        }
        bump(count);
    }
    return count;
}

}  // namespace crvn::discovery
