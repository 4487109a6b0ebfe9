// HubShared: phase, mirror, session registry and pending offers. The send
// queue and the outbound hold are in hub_shared_queue.cpp; trust, peers and
// pairing in hub_shared_trust.cpp.

#include <crvn/common/log.h>
#include <crvn/crypto/random.h>
#include <crvn/session/task.h>
#include <crvn/transfer_hub/hub_shared.h>
#include <pthread.h>

#include <algorithm>
#include <exception>

namespace crvn::transfer_hub {
namespace {

bool matches_id(const std::optional<std::string_view>& id, const SessionPtr& session) {
    return !id || id->empty() || session->id() == *id;
}

}  // namespace

std::string_view to_string(TrustVerdict verdict) {
    switch (verdict) {
        case TrustVerdict::Untrusted:
            return "untrusted";
        case TrustVerdict::Trusted:
            return "trusted";
        case TrustVerdict::Unknown:
            break;
    }
    return "unknown";
}

bool is_active(TransferPhase phase) {
    return phase == TransferPhase::Preparing || phase == TransferPhase::Transferring ||
           phase == TransferPhase::Paused;
}

std::shared_ptr<HubShared> HubShared::create(std::filesystem::path inbox_dir,
                                             const platform::Clock& clock) {
    return std::shared_ptr<HubShared>(new HubShared(std::move(inbox_dir), clock));
}

HubShared::HubShared(std::filesystem::path inbox_dir, const platform::Clock& clock)
    : clock_(&clock),
      inbox_dir_(std::move(inbox_dir)),
      task_store_(std::make_shared<Guarded<task_store::TaskStore>>(task_store::TaskStore(clock))),
      peer_cache_(std::make_shared<Guarded<peer_cache::PeerCache>>(peer_cache::PeerCache(clock))) {}

HubShared::~HubShared() = default;

std::uint32_t HubShared::effective_transfer_limit() const {
    return std::max<std::uint32_t>(transfer_limit.load(std::memory_order_relaxed), 1);
}

// ---- phase, inbox, diagnostic text, task store ----------------------------

TransferPhase HubShared::phase() const {
    return phase_.get();
}
void HubShared::set_phase(TransferPhase phase) {
    phase_.set(phase);
}
std::filesystem::path HubShared::inbox_dir() const {
    return inbox_dir_.get();
}
void HubShared::set_inbox_dir(std::filesystem::path dir) {
    inbox_dir_.set(std::move(dir));
}
void HubShared::set_last_error(std::string text) {
    last_error_.set(std::move(text));
}
std::string HubShared::last_error() const {
    return last_error_.get();
}
std::string HubShared::peer_label() const {
    return peer_label_.get();
}
std::optional<std::filesystem::path> HubShared::current_path() const {
    return current_path_.get();
}

void HubShared::upsert_task(task::TaskSnapshot snapshot) {
    const auto writer = task_writer_.get();
    const auto state = task::TaskState::parse(snapshot.state);
    const bool terminal = state && state->is_terminal();
    bool stored = false;
    try {
        stored = task_store_->with([&](task_store::TaskStore& store) {
            if (writer) {
                store.upsert_in_memory(std::move(snapshot));
            } else {
                store.upsert(std::move(snapshot));
            }
            return true;
        });
    } catch (const std::exception&) {
        stored = false;
    }
    if (!stored) {
        log::warn(kLogTarget, "task store lock poisoned; snapshot dropped");
        return;
    }
    if (writer) {
        writer->changed(terminal);
    }
}

void HubShared::attach_task_writer(std::shared_ptr<TaskRecordWriter> writer) {
    task_writer_.set(std::move(writer));
}

HubWorkers::HubWorkers() : keep_hashing_(asio::make_work_guard(hashing)) {
    for (int i = 0; i < 2; ++i) {
        hashing_threads_.emplace_back([this] { hashing.run(); });
        pthread_setname_np(hashing_threads_.back().native_handle(), "crvn-hash");
    }
}

HubWorkers::~HubWorkers() {
    // A hash still running ahead is of no use any more; queued ones are
    // dropped with the context, which closes their result channels.
    keep_hashing_.reset();
    hashing.stop();
    for (auto& thread : hashing_threads_) {
        thread.join();
    }
}

void HubShared::attach_workers(std::shared_ptr<HubWorkers> workers) {
    workers_.set(std::move(workers));
}

std::shared_ptr<HubWorkers> HubShared::workers() const {
    return workers_.get();
}

void HubShared::flush_task_records() {
    if (const auto writer = task_writer_.get()) {
        writer->flush();
    }
}

std::uint64_t HubShared::next_task_id() {
    const std::uint64_t highest_stored = task_store_->read([](const task_store::TaskStore& store) {
        std::uint64_t highest = 0;
        for (const auto& task : store.tasks()) {
            highest = std::max(highest, task.id);
        }
        return highest;
    });
    std::uint64_t current = next_task_id_.load(std::memory_order_relaxed);
    std::uint64_t next = 0;
    do {
        next = std::max(current, highest_stored) + 1;
    } while (!next_task_id_.compare_exchange_weak(current, next, std::memory_order_relaxed));
    return next;
}

// ---- primary-session mirror -------------------------------------------------

void HubShared::apply_session_state(const TransferSession& session) {
    // Each step under its own lock; a broken registry only skips its step.
    phase_.set(session.phase());
    bytes_done.store(session.bytes_done.load(std::memory_order_relaxed), std::memory_order_relaxed);
    total_bytes.store(session.bytes_total.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
    bytes_per_second.store(session.bytes_per_second.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    file_count.store(session.file_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    failed_file_count.store(session.failed_files.load(std::memory_order_relaxed),
                            std::memory_order_relaxed);
    chunks_done.store(session.chunks_done.load(std::memory_order_relaxed),
                      std::memory_order_relaxed);
    chunks_total.store(session.chunks_total.load(std::memory_order_relaxed),
                       std::memory_order_relaxed);
    peer_label_.with([&](std::string& label) { label = session.peer_label(); });
    // The lists only when they changed: progress reports come per chunk.
    const std::uint64_t version = session.lists_version();
    const bool current = list_mirror_.read([&](const ListMirror& m) {
        return m.valid && m.version == version && m.session_id == session.id();
    });
    if (!current) {
        session_paths_.with([&](std::vector<std::string>& paths) { paths = session.paths(); });
        session_names_.with([&](std::vector<std::string>& names) { names = session.names(); });
        list_mirror_.set(ListMirror{session.id(), version, true});
    }
    current_path_.with(
        [&](std::optional<std::filesystem::path>& path) { path = session.current_path(); });
    primary_session_id_.set(session.id());
}

void HubShared::sync_primary_session(const TransferSession& session) {
    const auto primary = primary_session_id_.get();
    if (!primary || *primary == session.id()) {
        apply_session_state(session);
    }
}

void HubShared::sync_primary_session(const SessionPtr& session) {
    if (session) {
        sync_primary_session(*session);
    }
}

std::optional<std::string> HubShared::primary_session_id() const {
    return primary_session_id_.get();
}

std::vector<std::string> HubShared::session_paths() const {
    return session_paths_.get();
}
std::vector<std::string> HubShared::session_names() const {
    return session_names_.get();
}

void HubShared::push_session_path(const std::filesystem::path& path) {
    push_session_path(session::path_text_lossy(path));
}

void HubShared::push_session_path(std::string path) {
    session_paths_.with([&](std::vector<std::string>& paths) { paths.push_back(std::move(path)); });
    list_mirror_.set(ListMirror{});
}

void HubShared::replace_session_path(const std::filesystem::path& from,
                                     const std::filesystem::path& to) {
    const auto old_text = session::path_text_lossy(from);
    auto new_text = session::path_text_lossy(to);
    session_paths_.with([&](std::vector<std::string>& paths) {
        for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
            if (*it == old_text) {
                *it = std::move(new_text);
                return;
            }
        }
    });
    list_mirror_.set(ListMirror{});
}

void HubShared::push_session_name(std::string name) {
    session_names_.with([&](std::vector<std::string>& names) { names.push_back(std::move(name)); });
    list_mirror_.set(ListMirror{});
}

void HubShared::set_session_names(std::vector<std::string> names) {
    session_names_.set(std::move(names));
    list_mirror_.set(ListMirror{});
}

void HubShared::clear_session_lists() {
    session_paths_.with([](std::vector<std::string>& paths) { paths.clear(); });
    session_names_.with([](std::vector<std::string>& names) { names.clear(); });
    failed_file_count.store(0, std::memory_order_relaxed);
    list_mirror_.set(ListMirror{});
}

// ---- session registry -----------------------------------------------------------

void HubShared::register_session(const SessionPtr& session) {
    if (!session) {
        return;
    }
    sessions_.with([&](SessionList& list) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const auto& entry) {
            return entry.first == session->id();
        });
        if (it != list.end()) {
            it->second = session;
        } else {
            list.emplace_back(session->id(), session);
        }
    });
    primary_session_id_.with([&](std::optional<std::string>& primary) {
        if (!primary) {
            primary = session->id();
        }
    });
    sync_primary_session(session);
}

void HubShared::finish_session(std::string_view session_id) {
    sessions_.with([&](SessionList& list) {
        std::erase_if(list, [&](const auto& entry) { return entry.first == session_id; });
        bool was_primary = false;
        primary_session_id_.with([&](std::optional<std::string>& primary) {
            if (primary && *primary == session_id) {
                primary.reset();
                was_primary = true;
            }
        });
        if (!was_primary) {
            return;
        }
        for (const auto& [id, session] : list) {
            if (is_active(session->phase())) {
                apply_session_state(*session);
                return;
            }
        }
    });
}

std::vector<SessionPtr> HubShared::find_sessions(std::optional<std::string_view> session_id) const {
    return sessions_.read([&](const SessionList& list) {
        std::vector<SessionPtr> found;
        for (const auto& [id, session] : list) {
            if (matches_id(session_id, session)) {
                found.push_back(session);
            }
        }
        return found;
    });
}

std::vector<session::TransferSessionSnapshot> HubShared::sessions_snapshot() const {
    return sessions_.read([](const SessionList& list) {
        std::vector<session::TransferSessionSnapshot> out;
        out.reserve(list.size());
        for (const auto& [id, session] : list) {
            out.push_back(session->snapshot());
        }
        return out;
    });
}

bool HubShared::pause_sessions(std::optional<std::string_view> session_id) {
    bool any = false;
    for (const auto& session : find_sessions(session_id)) {
        if (session->phase() != TransferPhase::Transferring) {
            continue;
        }
        session->pause_flag()->store(true);
        session->set_phase(TransferPhase::Paused);
        sync_primary_session(session);
        any = true;
    }
    return any;
}

bool HubShared::resume_sessions(std::optional<std::string_view> session_id) {
    bool any = false;
    for (const auto& session : find_sessions(session_id)) {
        if (session->phase() != TransferPhase::Paused) {
            continue;
        }
        session->pause_flag()->store(false);
        session->set_phase(TransferPhase::Transferring);
        sync_primary_session(session);
        any = true;
    }
    return any;
}

void HubShared::cancel_sessions(std::optional<std::string_view> session_id) {
    for (const auto& session : find_sessions(session_id)) {
        session->cancel_flag()->store(true);
        session->pause_flag()->store(false);
        session->set_phase(TransferPhase::Canceled);
        sync_primary_session(session);
    }
    if (!session_id) {
        clear_send_queue();
        set_phase(TransferPhase::Canceled);
    }
}

std::uint32_t HubShared::busy_count() const {
    const auto active = sessions_.read([](const SessionList& list) {
        return static_cast<std::uint32_t>(std::count_if(
            list.begin(), list.end(), [](const auto& e) { return is_active(e.second->phase()); }));
    });
    if (active != 0) {
        return active;
    }
    const auto offers = pending_offers_.read(
        [](const OfferList& list) { return static_cast<std::uint32_t>(list.size()); });
    const bool legacy = legacy_offer_.read(
        [](const std::optional<PendingOffer>& offer) { return offer.has_value(); });
    return legacy ? std::max<std::uint32_t>(offers, 1) : offers;
}

bool HubShared::may_accept_inbound(std::string_view peer_id) const {
    if (busy_count() >= effective_transfer_limit()) {
        return false;
    }
    return peer_id.empty() || !peer_busy(peer_id);
}

bool HubShared::peer_busy(std::string_view peer_id) const {
    const bool session_busy = sessions_.read([&](const SessionList& list) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) {
            return e.second->peer_id() == peer_id && is_active(e.second->phase());
        });
    });
    if (session_busy) {
        return true;
    }
    return pending_offers_.read([&](const OfferList& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const PendingOffer& offer) { return offer.peer_id == peer_id; });
    });
}

bool HubShared::has_active_outbound_to(std::string_view peer_id) const {
    return sessions_.read([&](const SessionList& list) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) {
            return !e.second->inbound() && e.second->peer_id() == peer_id &&
                   is_active(e.second->phase());
        });
    });
}

// ---- pending inbound offers -----------------------------------------------------

std::optional<PendingOfferInfo> HubShared::pending_offer() const {
    auto first = pending_offers_.read([](const OfferList& list) -> std::optional<PendingOfferInfo> {
        if (list.empty()) {
            return std::nullopt;
        }
        const auto& o = list.front();
        return PendingOfferInfo{o.name, o.size, o.peer_host, o.peer_id};
    });
    if (first) {
        return first;
    }
    return legacy_offer_.read(
        [](const std::optional<PendingOffer>& o) -> std::optional<PendingOfferInfo> {
            if (!o) {
                return std::nullopt;
            }
            return PendingOfferInfo{o->name, o->size, o->peer_host, o->peer_id};
        });
}

std::vector<PendingOfferEntry> HubShared::pending_offers() const {
    auto entries = pending_offers_.read([](const OfferList& list) {
        std::vector<PendingOfferEntry> out;
        for (const auto& o : list) {
            out.push_back({o.offer_id, o.peer_id, o.peer_host, o.name, o.size});
        }
        return out;
    });
    if (entries.empty()) {
        legacy_offer_.read([&](const std::optional<PendingOffer>& o) {
            if (o) {
                entries.push_back({"legacy", o->peer_id, o->peer_host, o->name, o->size});
            }
        });
    }
    return entries;
}

void HubShared::resolve_offer(std::optional<std::string_view> offer_id, bool accept) {
    std::optional<PendingOffer> chosen;
    if (!offer_id || offer_id->empty() || *offer_id == "legacy") {
        chosen = pending_offers_.with([](OfferList& list) -> std::optional<PendingOffer> {
            if (list.empty()) {
                return std::nullopt;
            }
            PendingOffer first = std::move(list.front());
            list.erase(list.begin());
            return first;
        });
        if (!chosen) {
            chosen = legacy_offer_.with([](std::optional<PendingOffer>& slot) {
                return std::exchange(slot, std::nullopt);
            });
        }
    } else {
        chosen = remove_pending_offer(*offer_id);
    }
    if (chosen) {
        // A receiver that is gone is ignored.
        chosen->decision.send(accept);
        if (!accept && chosen->session) {
            chosen->session->set_phase(TransferPhase::Canceled);
            finish_session(chosen->session->id());
            set_phase(TransferPhase::Canceled);
        }
    }
    legacy_offer_.with([](std::optional<PendingOffer>& slot) { slot.reset(); });
}

void HubShared::register_pending_offer(PendingOffer offer) {
    pending_offers_.with([&](OfferList& list) {
        const auto it = std::find_if(list.begin(), list.end(), [&](const PendingOffer& o) {
            return o.offer_id == offer.offer_id;
        });
        if (it != list.end()) {
            *it = std::move(offer);
        } else {
            list.push_back(std::move(offer));
        }
    });
    legacy_offer_.with([](std::optional<PendingOffer>& slot) { slot.reset(); });
}

std::optional<PendingOffer> HubShared::remove_pending_offer(std::string_view offer_id) {
    return pending_offers_.with([&](OfferList& list) -> std::optional<PendingOffer> {
        const auto it = std::find_if(list.begin(), list.end(),
                                     [&](const PendingOffer& o) { return o.offer_id == offer_id; });
        if (it == list.end()) {
            return std::nullopt;
        }
        PendingOffer offer = std::move(*it);
        list.erase(it);
        return offer;
    });
}

void HubShared::set_legacy_offer(PendingOffer offer) {
    legacy_offer_.with([&](std::optional<PendingOffer>& slot) { slot = std::move(offer); });
}

}  // namespace crvn::transfer_hub
