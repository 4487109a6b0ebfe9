// Sending files: target resolution, address choice, hub start and the Send command.
#include <crvn/common/log.h>
#include <crvn/engine/engine.h>
#include <crvn/tcp_transfer/source_file.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "missing_file.h"
#include "unicode_text.h"

namespace crvn::engine {

// An existing path that is not a regular file gets its kind added, such as for a folder. One that
// stat cannot reach gets only the path. The callers use it after regular_file_size gave none.
std::string missing_file_text(const std::string& path) {
    std::string text = "missing file: " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        text += " (" + std::string(tcp_transfer::file_kind_text(st.st_mode)) + ")";
    }
    return text;
}

namespace {

namespace fs = std::filesystem;

// The size of a regular file, none for a folder, a missing path or one we
// cannot stat; a link counts as what it points to. One stat per file: a
// batch of a hundred thousand is checked under the engine lock.
std::optional<std::uint64_t> regular_file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// The sizes of the regular files among `paths`, in order (none where
// regular_file_size gives none). A large batch is checked on a few threads
// at once: the checks run under the engine lock, and every poll waits for
// them.
template <class PathOf>
std::vector<std::optional<std::uint64_t>> regular_file_sizes(std::size_t count, PathOf path_of) {
    constexpr std::size_t kPerThread = 4096;
    constexpr std::size_t kMaxThreads = 4;
    // Sized in advance so that each thread writes only its own elements and needs no lock. path_of
    // is called from several threads at once, so it may only read.
    std::vector<std::optional<std::uint64_t>> sizes(count);
    // Rounded up: 4096 files take one thread, 4097 take two, and 100000 would take 25 but are held
    // to four. No files give 0 and go the single-thread way.
    const std::size_t threads = std::min(kMaxThreads, (count + kPerThread - 1) / kPerThread);
    const auto check = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            sizes[i] = regular_file_size(path_of(i));
        }
    };
    if (threads <= 1) {
        check(0, count);
        return sizes;
    }
    // Rounded up so that no file is left over. 10000 files on three threads give a step of 3334,
    // with ranges 0 to 3334, 3334 to 6668 and 6668 to 10000, the last cut off at the count.
    const std::size_t step = (count + threads - 1) / threads;
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        const std::size_t from = std::min(count, t * step);
        const std::size_t to = std::min(count, (t + 1) * step);
        try {
            helpers.emplace_back(check, from, to);
        } catch (const std::system_error&) {
            check(from, to);  // no thread to be had: this one does it
        }
    }
    // The calling thread takes the first range instead of sitting idle.
    check(0, std::min(count, step));
    // The helpers write into sizes by reference, so all must have ended before it is returned.
    for (auto& helper : helpers) {
        helper.join();
    }
    return sizes;
}

// The last component of the path, or file.bin when there is none that can serve as a name: a path
// ending in a slash, a dot entry or a name that is not valid UTF-8.
std::string display_name_of(const std::string& path) {
    const fs::path p(path);
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name))
        return "file.bin";
    return name;
}

}  // namespace

// Picks the device to send to without changing anything. For a named peer the sources go from live
// to stored: trusted device list, live peers, a live peer with the stored fingerprint, and last
// the bare trust row. The record may therefore carry another id than the one asked for.
Result<DeviceRecord> Engine::resolve_send_target(const std::optional<std::string>& peer_id) const {
    const auto& rows = trust_.records();
    const auto unrevoked_row = [&](std::string_view id) {
        return std::find_if(rows.begin(), rows.end(),
                            [&](const auto& r) { return r.id == id && !r.revoked_at; });
    };
    // Trust was already decided by the caller's own lookup, so the flag is set outright.
    const auto trusted_record_from_peer = [&](const DiscoveredPeer& p) {
        auto r = record_from_peer(p);
        r.trusted = true;
        return r;
    };
    if (peer_id && !peer_id->empty()) {
        const auto& want = *peer_id;
        for (const auto& d : devices_) {
            if (d.id == want && d.trusted)
                return d;
        }
        const auto peer = std::find_if(discovery_.peers.begin(), discovery_.peers.end(),
                                       [&](const auto& p) { return p.id == want; });
        // Catches a peer that is live but has no trusted entry in the device list, accepted by id
        // or by fingerprint.
        if (peer != discovery_.peers.end() && is_trusted_peer(want, peer->fingerprint_suffix)) {
            return trusted_record_from_peer(*peer);
        }
        // From here on an unrevoked row under this very id is required, which also means the
        // search below finds a row and its result can be used without a test.
        if (unrevoked_row(want) == rows.end())
            return fail("E_UNTRUSTED");
        const auto row =
            std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.id == want; });
        // The device may be live under a new id; the stored fingerprint finds it, and the record
        // then holds the live id.
        for (const auto& p : discovery_.peers) {
            if (p.fingerprint_suffix == row->fingerprint_suffix)
                return trusted_record_from_peer(p);
        }
        for (const auto& d : devices_) {
            if (d.id == want)
                return d;
        }
        // The row holds no address. queue_send looks one up and fails if the device is not among
        // the peers.
        return record_from_trust(*row);
    }
    // No peer named: only when exactly one device is trusted, so a batch is
    // never sent to a device the user did not pick.
    std::set<std::string> trusted_ids;
    // A set, so a device that is both listed and stored under one id counts once.
    for (const auto& d : devices_) {
        if (d.trusted)
            trusted_ids.insert(d.id);
    }
    for (const auto& r : rows) {
        if (!r.revoked_at)
            trusted_ids.insert(r.id);
    }
    if (trusted_ids.size() > 1)
        return fail("E_PEER_REQUIRED");
    // The list entry is preferred over the stored row because it also holds what discovery knows,
    // such as the os.
    for (const auto& d : devices_) {
        if (d.trusted)
            return d;
    }
    for (const auto& r : rows) {
        if (!r.revoked_at)
            return record_from_trust(r);
    }
    return fail("E_UNTRUSTED");
}

// Hands a batch to the hub: check the remote side's verdict, find an address, start the hub if
// needed, preset the counters when idle, then enqueue. The items are moved away. log_events is
// false for callers that do not want the queue events logged.
Result<> Engine::queue_send(const DeviceRecord& target,
                            std::vector<transfer_hub::SendFileItem> items, std::uint64_t total,
                            bool log_events) {
    // Only an explicit Untrusted stops the send; a verdict not yet known lets it through.
    if (verdict(target.id) == transfer_hub::TrustVerdict::Untrusted) {
        log::warn(kLogTarget, "send rejected",
                  {{"event", "send_rejected"},
                   {"peer_id", target.id},
                   {"reason", "remote_trust_revoked"}});
        return fail("E_REMOTE_UNTRUSTED");
    }
    // The most recently seen entry for the device: by id, then by fingerprint.
    const DiscoveredPeer* best = nullptr;
    std::optional<Instant> best_seen;
    // Keeps the better of two entries. A seen entry beats an unseen one, a later or equal time
    // beats an earlier one, and among unseen ones the last wins. With A seen at 10, B unseen and C
    // seen at 12, A is taken, B is passed over and C replaces A.
    const auto consider = [&](const DiscoveredPeer& p) {
        const auto seen_it = discovery_.last_seen.find(p.id);
        const std::optional<Instant> seen =
            seen_it == discovery_.last_seen.end() ? std::nullopt : std::optional(seen_it->second);
        if (!best || (seen && (!best_seen || *seen >= *best_seen)) || (!seen && !best_seen)) {
            best = &p;
            best_seen = seen;
        }
    };
    for (const auto& p : discovery_.peers) {
        if (p.id == target.id)
            consider(p);
    }
    // Adds entries of the same device under other ids. An empty suffix is left out, since it would
    // match peers that merely lack one.
    if (!target.fingerprint_suffix.empty()) {
        for (const auto& p : discovery_.peers) {
            if (p.id != target.id && p.fingerprint_suffix == target.fingerprint_suffix)
                consider(p);
        }
    }
    if (!best)
        return fail("trusted peer address missing");
    // Copied out so that the address no longer depends on a pointer into the peer list while the
    // hub is started.
    const std::string host = best->host;
    const std::uint16_t port = best->port;

    if (!hub_) {
        if (auto started = ensure_hub(); !started)
            return started;
    }
    auto& hub = *hub_state_;
    // The totals are preset only when nothing runs or waits; otherwise they would overwrite the
    // progress of a transfer under way.
    if (hub.busy_count() == 0 && hub.queued_file_count.load(std::memory_order_relaxed) == 0) {
        hub.total_bytes.store(total, std::memory_order_relaxed);
        hub.bytes_done.store(0, std::memory_order_relaxed);
        hub.file_count.store(static_cast<std::uint32_t>(items.size()), std::memory_order_relaxed);
        hub.set_phase(session::TransferPhase::Preparing);
    }
    if (!hub_)
        return fail("transfer hub missing");
    // Counted before the items are moved into the hub, because both log entries need the number
    // afterwards.
    const auto files = items.size();
    if (auto sent = hub_->enqueue_send(host, port, std::move(items), target.id, total); !sent) {
        if (log_events) {
            log::error(kLogTarget, "failed to enqueue file transfer",
                       {{"event", "send_enqueue_failed"},
                        {"error", sent.error()},
                        {"files", files},
                        {"bytes", total}});
        }
        return fail(sent.error());
    }
    if (log_events) {
        log::info(kLogTarget, "file transfer queued",
                  {{"event", "send_enqueued"},
                   {"files", files},
                   {"bytes", total},
                   {"peer_id", target.id}});
    }
    return {};
}

// Sends files under their own names. Discovery and the device list are refreshed first, so the
// trust check works on current peers. At least one trusted device must be in the list, whichever
// peer was named.
Result<> Engine::send_files(const std::vector<std::string>& paths,
                            std::optional<std::string> peer_id) {
    tick_discovery();
    reconcile_trust_ids();
    const bool trusted_online =
        std::any_of(devices_.begin(), devices_.end(), [](const auto& d) { return d.trusted; });
    const bool trusted_any = !trust_.records().empty();
    log::info(kLogTarget, "send_files",
              {{"paths", paths.size()},
               {"peer_selected", peer_id.has_value()},
               {"trusted_online", trusted_online},
               {"trusted_any", trusted_any},
               {"devices", devices_.size()}});
    if (!trusted_online) {
        // The stored rows, revoked ones included, only choose the logged reason; the caller gets
        // the same error in both cases.
        log::warn(kLogTarget, "send rejected",
                  {{"event", "send_rejected"},
                   {"reason", trusted_any ? "trusted_peer_offline" : "no_trusted_peer"}});
        return fail("E_UNTRUSTED");
    }
    if (paths.empty()) {
        log::warn(kLogTarget, "send rejected",
                  {{"event", "send_rejected"}, {"reason", "empty_file_list"}});
        return fail("no paths");
    }
    std::uint64_t total = 0;
    const auto sizes = regular_file_sizes(
        paths.size(), [&](std::size_t i) -> const std::string& { return paths[i]; });
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& p = paths[i];
        const auto& size = sizes[i];
        // Tests for a missing size, not for zero, so an empty file is sent. One bad path refuses
        // the whole batch before anything is queued.
        if (!size) {
            log::warn(kLogTarget, "send rejected",
                      {{"event", "send_rejected"}, {"reason", "missing_file"}});
            return fail(missing_file_text(p));
        }
        total += *size;
    }
    auto target = resolve_send_target(peer_id);
    if (!target)
        return std::unexpected(target.error());
    std::vector<transfer_hub::SendFileItem> items;
    items.reserve(paths.size());
    for (const auto& p : paths)
        items.push_back({p, display_name_of(p)});
    return queue_send(*target, std::move(items), total, true);
}

// Sends files under names the caller supplies. Unlike send_files it does not ask for a trusted
// device in the list first but leaves that to resolve_send_target, and it has queue_send skip its
// queue events.
Result<> Engine::send_files_named(const std::vector<transfer_hub::SendFileItem>& given,
                                  std::optional<std::string> peer_id) {
    log::info(kLogTarget, "named file transfer requested",
              {{"event", "send_requested"},
               {"files", given.size()},
               {"peer_selected", peer_id.has_value()}});
    if (given.empty())
        return fail("no paths");
    tick_discovery();
    reconcile_trust_ids();
    std::uint64_t total = 0;
    const auto sizes = regular_file_sizes(
        given.size(), [&](std::size_t i) -> const std::string& { return given[i].path; });
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto& item = given[i];
        const auto& size = sizes[i];
        if (!size)
            return fail(missing_file_text(item.path));
        total += *size;
    }
    auto target = resolve_send_target(peer_id);
    if (!target)
        return std::unexpected(target.error());
    std::vector<transfer_hub::SendFileItem> items;
    items.reserve(given.size());
    for (const auto& item : given) {
        // A blank name is replaced by one made from the path. Any other name is passed on as
        // given, with surrounding spaces kept.
        items.push_back(
            {item.path, trim_unicode(item.name).empty() ? display_name_of(item.path) : item.name});
    }
    return queue_send(*target, std::move(items), total, false);
}

}  // namespace crvn::engine
