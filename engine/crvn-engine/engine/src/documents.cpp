// The read-only documents: status, transfer snapshot, diagnostics text.
#include <crvn/common/line_text.h>
#include <crvn/crypto/hash.h>
#include <crvn/discovery/firewall.h>
#include <crvn/engine/engine.h>
#include <crvn/session/transfer_session.h>

#include <algorithm>
#include <limits>

namespace crvn::engine {
namespace {

using session::TransferPhase;

// Turns the engine's live state into plain records and text for callers. The status record gathers
// discovery, pairing and the pending inbound offer; the transfer snapshot builds a headline from
// one session, or from the hub-wide counters, and then lists the sessions and queued batches. The
// diagnostics text takes its port from the status record and writes key=value lines. Peers are
// labelled by resolving an address, with the trust rows or the device table as a second source.
// The small helpers here keep sums from wrapping and progress between 0 and 1.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    // Comparing against max - b keeps the test itself from overflowing. With a = max - 1 and b =
    // 3, a is greater than max - 3, so the result is max instead of a wrapped 1.
    return a > std::numeric_limits<std::uint64_t>::max() - b
               ? std::numeric_limits<std::uint64_t>::max()
               : a + b;
}
// The same clamp for file counts, which are 32 bits wide: a sum past the limit stays at the
// largest value rather than starting again near zero.
std::uint32_t sat_add32(std::uint32_t a, std::uint32_t b) {
    return a > std::numeric_limits<std::uint32_t>::max() - b
               ? std::numeric_limits<std::uint32_t>::max()
               : a + b;
}

// Progress as a fraction from 0.0 to 1.0. A done count above the total is cut to the total, so 150
// of 100 gives 1.0, and a zero total gives 0.0 instead of a division by zero.
double ratio(std::uint64_t done, std::uint64_t total) {
    if (total == 0)
        return 0.0;
    return std::min(1.0, static_cast<double>(std::min(done, total)) / static_cast<double>(total));
}

// Capitalised phase names for the diagnostics text. The snapshot takes its phase text from
// session::phase_name instead, so a new phase has to be added in both places.
std::string_view capital_phase(TransferPhase phase) {
    switch (phase) {
        case TransferPhase::Idle:
            return "Idle";
        case TransferPhase::Preparing:
            return "Preparing";
        case TransferPhase::Transferring:
            return "Transferring";
        case TransferPhase::Paused:
            return "Paused";
        case TransferPhase::Completed:
            return "Completed";
        case TransferPhase::Failed:
            return "Failed";
        case TransferPhase::Canceled:
            return "Canceled";
    }
    // Reached when the value matches none of the cases above; the function still has to return a
    // string.
    return "Idle";
}

}  // namespace

// Copies the state into a record the caller owns. Optional values that are absent become empty
// strings, so a reader tests for emptiness to learn that there is no code, acknowledgement or
// rejection.
StatusRecord Engine::status() const {
    StatusRecord s;
    s.version = std::string(kEngineVersion);
    s.local_name = discovery_.display_name;
    s.local_id = discovery_.local_id;
    s.fingerprint_suffix = crypto::short_fingerprint(crypto::as_bytes(discovery_.local_id));
    s.pairing_sas = pairing_.code().value_or("");
    if (const auto& shown = pairing_.shown_request()) {
        s.inbound_pairing_id = shown->from_id;
        s.inbound_pairing_name = shown->name;
        s.inbound_pairing_sas = shown->sas;
        s.inbound_pairing_fp = shown->fingerprint;
    }
    s.inbound_pairing_cancelled_by = pairing_.withdrawn_by().value_or("");
    s.outbound_pairing_ack_pack = pairing_.published_ack().value_or("");
    s.outbound_pairing_rejected_by = pairing_.rejected_by().value_or("");
    s.outbound_xfer_pack = discovery_.xfer_pack.value_or("");
    // The peer behind an offer is looked up by its id in the trust rows first, then by the address
    // it came from. If neither finds it, the offer is still reported as pending, with its name and
    // size but without peer details.
    if (const auto offer = hub_state_->pending_offer()) {
        s.inbound_offer_pending = true;
        s.inbound_offer_name = offer->name;
        s.inbound_offer_bytes = offer->size;
        bool named = false;
        if (!offer->peer_id.empty()) {
            for (const auto& row : trust_.records()) {
                if (row.id == offer->peer_id) {
                    s.inbound_offer_peer_id = row.id;
                    s.inbound_offer_peer_name = row.name;
                    s.inbound_offer_peer_fp = row.fingerprint_suffix;
                    named = true;
                    break;
                }
            }
        }
        if (!named) {
            if (const auto label = resolve_peer(offer->peer_host)) {
                s.inbound_offer_peer_id = label->id;
                s.inbound_offer_peer_name = label->name;
                s.inbound_offer_peer_fp = label->fingerprint_suffix;
            }
        }
    }
    // Goes through listen_port() because the configured port is not always the answer: a bound hub
    // port wins, and discovery running without a hub gives 0.
    s.listen_port = listen_port();
    s.discovery_running = discovery_.running;
    s.limited_discovery = discovery_.limited;
    return s;
}

SnapshotRecord Engine::transfer_snapshot() const {
    const auto& hub = *hub_state_;
    SnapshotRecord out;
    // Not const: each session's lists move into its entry once the headline
    // has its copy (a batch's lists can hold a hundred thousand paths).
    auto sessions = hub.sessions_snapshot();
    const auto queued = hub.queued_batches();
    out.pending_offers = hub.pending_offers();
    const auto primary = hub.primary_session_id();

    // These counters are separate relaxed loads, so they are not tied to one instant with the
    // session list read above. Each is read once here, so the headline sums and queued_file_count
    // agree with each other.
    const std::uint64_t queued_bytes = hub.queued_bytes.load(std::memory_order_relaxed);
    const std::uint32_t queued_files = hub.queued_file_count.load(std::memory_order_relaxed);

    // The headline session is the hub's primary one if it is in the list, otherwise the first
    // active one. The pointer refers into sessions, so that vector must not be resized while head
    // is in use.
    const session::TransferSessionSnapshot* head = nullptr;
    if (primary) {
        for (const auto& s : sessions) {
            if (s.id == *primary) {
                head = &s;
                break;
            }
        }
    }
    if (!head) {
        for (const auto& s : sessions) {
            if (transfer_hub::is_active(s.phase)) {
                head = &s;
                break;
            }
        }
    }
    std::string head_address;
    if (head) {
        out.phase = std::string(session::phase_name(head->phase));
        out.bytes_per_second = head->bytes_per_second;
        // Queued bytes count towards the headline total, so progress covers waiting work too. A
        // session with 350 of 700 bytes done and 300 bytes queued shows 350 / 1000 = 0.35, while
        // its own entry below keeps the session's figures.
        out.total_bytes = sat_add(head->bytes_total, queued_bytes);
        out.file_count = sat_add32(head->file_count, queued_files);
        out.progress = ratio(head->bytes_done, out.total_bytes);
        out.failed_file_count = head->failed_files;
        out.chunks_done = head->chunks_done;
        out.chunks_total = head->chunks_total;
        // Copied, not moved: the same session's entry still needs these lists further down.
        out.session_paths = head->paths;
        out.session_names = head->names;
        out.last_receive_path = head->current_path;
        head_address = head->peer_label;
    } else {
        const auto phase = hub.phase();
        out.phase = std::string(session::phase_name(phase));
        out.total_bytes = sat_add(hub.total_bytes.load(std::memory_order_relaxed), queued_bytes);
        if (out.total_bytes != 0) {
            out.progress = ratio(hub.bytes_done.load(std::memory_order_relaxed), out.total_bytes);
        } else {
            // With no bytes to measure, ratio() would report 0.0 even for a finished transfer, so
            // the phase decides: Completed shows 1.0 and everything else 0.0.
            out.progress = phase == TransferPhase::Completed ? 1.0 : 0.0;
        }
        // The stored rate counts only while bytes are moving; in any other phase the headline
        // shows 0 whatever the counter holds.
        out.bytes_per_second = phase == TransferPhase::Transferring
                                   ? hub.bytes_per_second.load(std::memory_order_relaxed)
                                   : 0;
        out.file_count = sat_add32(hub.file_count.load(std::memory_order_relaxed), queued_files);
        out.failed_file_count = hub.failed_file_count.load(std::memory_order_relaxed);
        out.chunks_done = hub.chunks_done.load(std::memory_order_relaxed);
        out.chunks_total = hub.chunks_total.load(std::memory_order_relaxed);
        out.session_paths = hub.session_paths();
        out.session_names = hub.session_names();
        if (const auto path = hub.current_path())
            out.last_receive_path = session::path_text_lossy(*path);
        head_address = hub.peer_label();
    }
    if (const auto label = resolve_peer(head_address)) {
        out.peer_name = label->name;
        out.peer_fingerprint = label->fingerprint_suffix;
    }
    out.receive_inbox_dir = session::path_text_lossy(hub.inbox_dir());
    out.queued_names = hub.queued_names();
    out.queued_file_count = queued_files;
    // This is the id the hub names as primary, not the id of the session picked for the headline.
    // It is empty when the hub has no primary, even if an active session supplied the figures
    // above.
    out.primary_session_id = primary.value_or("");

    out.sessions.reserve(sessions.size());
    for (auto& s : sessions) {
        SessionEntry e;
        e.id = s.id;
        e.direction = s.direction;
        e.peer_id = s.peer;
        if (const auto label = resolve_peer(s.peer_label)) {
            e.peer_name = label->name;
            e.peer_fingerprint = label->fingerprint_suffix;
        }
        // The address gave no name, so the device table is tried by peer id. This fills in the
        // name alone; the fingerprint stays as the address lookup left it.
        if (e.peer_name.empty()) {
            for (const auto& d : devices_) {
                if (d.id == s.peer) {
                    e.peer_name = d.name;
                    break;
                }
            }
        }
        e.phase = std::string(session::phase_name(s.phase));
        e.progress = s.progress;
        e.bytes_per_second = s.bytes_per_second;
        e.file_count = s.file_count;
        e.total_bytes = s.bytes_total;
        e.bytes_done = s.bytes_done;
        // From here on this session's lists are moved from, so nothing later may read them through
        // sessions or head.
        e.session_paths = std::move(s.paths);
        e.session_names = std::move(s.names);
        e.failed_file_count = s.failed_files;
        e.chunks_done = s.chunks_done;
        e.chunks_total = s.chunks_total;
        e.queued = s.queued;
        e.last_receive_path = s.current_path;
        out.sessions.push_back(std::move(e));
    }
    out.queued.reserve(queued.size());
    for (const auto& q : queued) {
        QueuedEntry e;
        e.id = q.session_id;
        e.peer_id = q.peer_id;
        for (const auto& f : q.files)
            e.names.push_back(f.name);
        e.total_bytes = q.total_bytes;
        out.queued.push_back(std::move(e));
    }
    return out;
}

// Not a plain read: it calls the firewall's ensure step, as the discovery start does, and reports
// the outcome in the last two lines.
std::string Engine::export_diagnostics() {
    const auto& d = discovery_;
    const auto firewall_report = firewall::ensure_inbound_rules(d.tcp_port);
    const auto st = status();
    std::string out = "crvn-diagnostics\n";
    // Every line of the body goes through this helper, so each value is escaped before it is
    // written. Keys are written as they are and must be literals without '=' or a line break.
    const auto line = [&](std::string_view key, std::string_view value) {
        out.append(key);
        out.push_back('=');
        // Values may carry text from the network (device names, error notes).
        out.append(escape_line_text(value));
        out.push_back('\n');
    };
    const auto num = [&](std::string_view key, std::uint64_t value) {
        line(key, std::to_string(value));
    };
    line("native_rev", "udp39552-v9");
    line("version", kEngineVersion);
    // The port from status(), which may differ from the d.tcp_port given to the firewall: it is 0
    // when discovery runs without a hub.
    num("port", st.listen_port);
    line("discovery", d.running ? "true" : "false");
    line("limited", d.limited ? "true" : "false");
    line("mdns_service", "_corvane._tcp.local.");
    line("local_name", d.display_name);
    line("local_id", d.local_id);
    line("local_os", d.os);
    num("devices", devices_.size());
    num("mdns_found", d.mdns_found);
    num("mdns_resolved", d.mdns_resolved);
    num("mdns_removed", d.mdns_removed);
    num("beacon_rx", d.beacon_rx);
    num("beacon_tx", d.beacon_tx);
    num("pairing_offer_tx", d.pairing_offer_tx);
    num("pairing_offer_rx", d.pairing_offer_rx);
    num("pairing_ack_rx", d.pairing_ack_rx);
    // Despite its key, this also carries pairing notes, since starting an offer or letting one
    // expire writes to the same field.
    line("last_mdns_event", d.last_mdns_event);
    line("phase", capital_phase(hub_state_->phase()));
    line("firewallInbound", firewall::to_string(firewall_report.state));
    line("firewallDetail", firewall_report.detail);
    return out;
}

}  // namespace crvn::engine
