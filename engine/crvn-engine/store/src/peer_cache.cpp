/*
 * Remembers which peer addresses have worked, in a list in memory mirrored to a JSON file with a
 * backup beside it. Text read from disk passes through the strict record reader, and a document
 * with one bad record is refused whole. `open` takes the main file or else the backup, while
 * `record_success` updates the list, prunes it and writes it out. `prune` leaves the list newest
 * first, an order the limits and the ranking of addresses build on. `current_unusable_` links
 * loading to saving: while it is set, a save leaves the backup alone.
 */
#include <crvn/common/log.h>
#include <crvn/store/peer_cache.h>
#include <crvn/store/store_file.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>

#include "json_io.h"
#include "stable_sort.h"
#include "text.h"

namespace crvn::peer_cache {
namespace {

using store::json_io::Json;
using store::json_io::Ordered;

constexpr store_file::SaveEvents kSaveEvents{
    .target = "crvn_engine::peer_cache",
    .backup_failed = "peers.json backup copy failed",
    .serialize_failed = "peers.json serialize failed",
    .write_failed = "peers.json write failed",
};

// The order matters twice: `read_record` picks fields by their index here, and a record written as
// a JSON array lists its values in this order.
constexpr std::array<std::string_view, 6> kRecordFields = {
    "peerId", "host", "port", "kind", "lastOk", "okCount",
};
constexpr std::array<std::string_view, 2> kFileFields = {"version", "addrs"};

// The match is exact, case included. The throw ends in `parse_peer_file`, so one unknown kind
// rejects the whole file.
AddrKind parse_kind(const std::string& text) {
    if (text == "lan") {
        return AddrKind::lan;
    }
    if (text == "srflx") {
        return AddrKind::srflx;
    }
    if (text == "relay") {
        return AddrKind::relay;
    }
    throw store::json_io::FormatError("unknown variant `" + text +
                                      "`, expected one of `lan`, `srflx`, `relay`");
}

PeerAddrRecord read_record(const Json& value) {
    const store::json_io::Record r(value, "PeerAddrRecord", kRecordFields);
    return PeerAddrRecord{
        .peer_id = r.text(0),
        .host = r.text(1),
        .port = r.u16(2),
        .kind = parse_kind(r.text(3)),
        .last_ok = r.u64(4),
        .ok_count = r.u32(5),
    };
}

// A time ahead of the clock counts as age 0. With now = 100 and then = 160, the plain unsigned
// subtraction would wrap to a huge age and `prune` would drop a fresh entry.
std::uint64_t age(std::uint64_t now, std::uint64_t then) {
    return then > now ? 0 : now - then;
}

}  // namespace

std::string_view to_string(AddrKind kind) {
    switch (kind) {
        case AddrKind::lan:
            return "lan";
        case AddrKind::srflx:
            return "srflx";
        case AddrKind::relay:
            return "relay";
    }
    // Reached only by a value outside the enumerators; the name returned is still one that
    // `parse_kind` accepts.
    return "lan";
}

// FormatError is turned into the error text here. The version is only read, not judged; `load`
// decides which one it accepts.
std::expected<PeerAddrFile, std::string> parse_peer_file(std::string_view text) {
    auto json = store::json_io::parse(text);
    if (!json) {
        return std::unexpected(json.error());
    }
    try {
        const store::json_io::Record r(*json, "PeerAddrFile", kFileFields);
        PeerAddrFile file;
        file.version = r.u32(0);
        for (const Json& value : r.array(1)) {
            file.addrs.push_back(read_record(value));
        }
        return file;
    } catch (const store::json_io::FormatError& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The keys must stay equal to kRecordFields and kFileFields, or the next load fails. The ordered
// tree writes them in the order they are assigned.
std::string peer_file_to_pretty(const PeerAddrFile& file) {
    Ordered addrs = Ordered::array();
    for (const PeerAddrRecord& e : file.addrs) {
        Ordered o = Ordered::object();
        o["peerId"] = e.peer_id;
        o["host"] = e.host;
        o["port"] = e.port;
        o["kind"] = to_string(e.kind);
        o["lastOk"] = e.last_ok;
        o["okCount"] = e.ok_count;
        addrs.push_back(std::move(o));
    }
    Ordered doc = Ordered::object();
    doc["version"] = file.version;
    doc["addrs"] = std::move(addrs);
    return store::json_io::pretty(doc);
}

PeerCache::PeerCache(const platform::Clock& clock) : clock_(&clock) {}

// A missing file, a refused read, bad JSON and a version other than 1 all give none; `open` tells
// a missing file apart by itself.
std::optional<std::vector<PeerAddrRecord>> PeerCache::load(const std::filesystem::path& file) {
    auto bytes = store_file::read_file(file);
    if (!bytes) {
        return std::nullopt;
    }
    auto parsed = parse_peer_file(*bytes);
    if (!parsed || parsed->version != 1) {
        return std::nullopt;
    }
    return std::move(parsed->addrs);
}

void PeerCache::open(const std::filesystem::path& file) {
    path_ = file;
    auto entries = load(file);
    // An unusable peers.json must not be copied over a backup that still
    // holds the cache.
    std::error_code ec;
    // A file that does not exist leaves the flag unset, as a save then has nothing to copy over
    // the backup.
    current_unusable_ = !entries && std::filesystem::exists(file, ec);
    if (!entries) {
        entries = load(store::backup_path(file));
    }
    // With neither file usable the cache starts empty. Pruning here changes memory only; the disk
    // follows at the next save.
    entries_ = entries ? std::move(*entries) : std::vector<PeerAddrRecord>{};
    prune();
}

// The entries stay, so the next save writes them to the new path. The flag described the old file
// and is reset; none as path turns saving off.
void PeerCache::set_path(std::optional<std::filesystem::path> path) {
    path_ = std::move(path);
    current_unusable_ = false;
}

bool PeerCache::save() {
    if (!path_) {
        return false;
    }
    const bool saved = store_file::save(
        *path_,
        [this] {
            return std::expected<std::string, std::string>(
                peer_file_to_pretty(PeerAddrFile{.version = 1, .addrs = entries_}));
        },
        kSaveEvents, !current_unusable_);
    // Only a completed write proves that the file is readable again; after a failure the backup
    // stays protected.
    if (saved) {
        current_unusable_ = false;
    }
    return saved;
}

// The order of steps decides what survives. Expired entries go first so they use up no quota, and
// sorting newest first makes both limits drop the oldest. An entry exactly kMaxAgeSeconds old is
// already expired.
void PeerCache::prune() {
    const std::uint64_t now = clock_->now_unix_seconds();
    std::erase_if(entries_,
                  [&](const PeerAddrRecord& e) { return age(now, e.last_ok) >= kMaxAgeSeconds; });
    store::stable_sort_by(entries_, [](const PeerAddrRecord& a, const PeerAddrRecord& b) {
        return a.last_ok > b.last_ok;
    });
    std::map<std::string, std::size_t, std::less<>> per_peer;
    // The count is raised before the comparison: with a limit of 2, a peer's third entry counts 3
    // and is removed.
    std::erase_if(entries_,
                  [&](const PeerAddrRecord& e) { return ++per_peer[e.peer_id] > kMaxPerPeer; });
    if (entries_.size() > kMaxEntries) {
        entries_.resize(kMaxEntries);
    }
}

// An empty peer id, a blank host or port 0 is ignored without an error, and nothing is written.
void PeerCache::record_success(std::string_view peer_id, std::string_view host, std::uint16_t port,
                               AddrKind kind) {
    if (peer_id.empty()) {
        return;
    }
    const std::string_view trimmed = store::text::trim(host);
    if (trimmed.empty() || port == 0) {
        return;
    }
    const std::uint64_t now = clock_->now_unix_seconds();
    // An endpoint is peer, trimmed host and port. The kind is not part of it, so a success over
    // another kind updates the same entry.
    const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const PeerAddrRecord& e) {
        return e.peer_id == peer_id && e.host == trimmed && e.port == port;
    });
    if (entry != entries_.end()) {
        entry->last_ok = now;
        // The counter stops at its maximum instead of wrapping to 0.
        if (entry->ok_count < std::numeric_limits<std::uint32_t>::max()) {
            ++entry->ok_count;
        }
        entry->kind = kind;
    } else {
        entries_.push_back(PeerAddrRecord{
            .peer_id = std::string(peer_id),
            .host = std::string(trimmed),
            .port = port,
            .kind = kind,
            .last_ok = now,
            .ok_count = 1,
        });
    }
    // Pruning moves and erases elements, so `entry` must not be used from here on. A failed save
    // is not reported; the change stays in memory for the next one.
    prune();
    save();
}

std::vector<CachedAddr> PeerCache::addresses_for(std::string_view peer_id) const {
    struct Ranked {
        CachedAddr addr;
        std::uint64_t last_ok;
    };
    std::vector<Ranked> ranked;
    for (const PeerAddrRecord& e : entries_) {
        if (e.peer_id != peer_id) {
            continue;
        }
        // The first entry of this endpoint ranks it, as duplicates read from
        // a file may disagree.
        const auto first =
            std::find_if(entries_.begin(), entries_.end(), [&](const PeerAddrRecord& m) {
                return m.peer_id == peer_id && m.host == e.host && m.port == e.port;
            });
        // If a file held one endpoint twice, with last_ok 90 and 50, the pruned list has 90 first,
        // and both copies rank by 90.
        ranked.push_back({CachedAddr{e.host, e.port, e.kind}, first->last_ok});
    }
    store::stable_sort_by(ranked, [](const Ranked& a, const Ranked& b) {
        if (a.last_ok != b.last_ok) {
            return a.last_ok > b.last_ok;
        }
        if (a.addr.host != b.addr.host) {
            return a.addr.host < b.addr.host;
        }
        return a.addr.port < b.addr.port;
    });
    std::vector<CachedAddr> out;
    out.reserve(ranked.size());
    for (Ranked& r : ranked) {
        out.push_back(std::move(r.addr));
    }
    return out;
}

// Changes memory only; the file keeps the peer until the next save.
void PeerCache::remove_peer(std::string_view peer_id) {
    std::erase_if(entries_, [&](const PeerAddrRecord& e) { return e.peer_id == peer_id; });
}

}  // namespace crvn::peer_cache
