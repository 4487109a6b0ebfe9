/*
 * Tracks the running transfer sessions, the offers awaiting a decision, and a mirror of one
 * primary session's paths, names and current path. The mirror normally just refers to a registered
 * session and reads its lists on demand; it holds lists of its own for an unregistered session or
 * once someone edits them. Removing the primary hands that role to another active session if there
 * is one. Offers live in a list plus a single legacy slot, which is consulted when the list is
 * empty. All of this sits behind one state lock, and the lists of a referenced session are copied
 * after it is released.
 */
#include <crvn/transfer_hub/session_table.h>

#include <algorithm>

namespace crvn::transfer_hub {
namespace {

// A missing id and an empty one both match every session, so find() without an id returns the
// whole table.
bool matches_id(const std::optional<std::string_view>& id, const SessionPtr& session) {
    return !id || id->empty() || session->id() == *id;
}

PendingOfferInfo info_of(const PendingOffer& offer) {
    return PendingOfferInfo{offer.name, offer.size, offer.peer_host, offer.peer_id};
}

}  // namespace

// ---- sessions -------------------------------------------------------------------

void SessionTable::add(const SessionPtr& session) {
    if (!session) {
        return;
    }
    state_.with([&](State& s) {
        const auto it = std::find_if(s.sessions.begin(), s.sessions.end(), [&](const auto& entry) {
            return entry.first == session->id();
        });
        if (it != s.sessions.end()) {
            // A session with a known id replaces the old one in its place, which keeps the table's
            // order; remove() relies on that order when it picks a successor.
            it->second = session;
        } else {
            s.sessions.emplace_back(session->id(), session);
        }
        // Only the id is set here. The mirrored lists do not change until copy_from() runs for
        // some session.
        if (!s.primary) {
            s.primary = session->id();
        }
    });
}

// Returns the session that took over as primary, or null if the removed one was not primary or no
// active session is left. In the latter case the mirror is not cleared, so paths() and names() can
// still answer from the removed session.
SessionPtr SessionTable::remove(std::string_view session_id) {
    return state_.with([&](State& s) -> SessionPtr {
        std::erase_if(s.sessions, [&](const auto& entry) { return entry.first == session_id; });
        // The waiting mark goes too, or a later session with the same id would start out as
        // waiting.
        std::erase(s.waiting, session_id);
        if (!s.primary || *s.primary != session_id) {
            return nullptr;
        }
        s.primary.reset();
        for (const auto& [id, session] : s.sessions) {
            if (is_active(session->phase())) {
                copy_from(s, *session);
                return session;
            }
        }
        return nullptr;
    });
}

std::vector<SessionPtr> SessionTable::find(std::optional<std::string_view> session_id) const {
    return state_.read([&](const State& s) {
        std::vector<SessionPtr> found;
        for (const auto& [id, session] : s.sessions) {
            if (matches_id(session_id, session)) {
                found.push_back(session);
            }
        }
        return found;
    });
}

std::vector<session::TransferSessionSnapshot> SessionTable::snapshots() const {
    return state_.read([](const State& s) {
        std::vector<session::TransferSessionSnapshot> out;
        out.reserve(s.sessions.size());
        for (const auto& [id, session] : s.sessions) {
            out.push_back(session->snapshot());
        }
        return out;
    });
}

// A session occupies a place while it is active and not marked by set_waiting(). busy_count() and
// peer_busy() both build on this rule.
bool SessionTable::holds_place(const State& s, const std::pair<std::string, SessionPtr>& entry) {
    return is_active(entry.second->phase()) &&
           std::find(s.waiting.begin(), s.waiting.end(), entry.first) == s.waiting.end();
}

std::uint32_t SessionTable::busy_count() const {
    return state_.read([](const State& s) {
        const auto active = static_cast<std::uint32_t>(
            std::count_if(s.sessions.begin(), s.sessions.end(),
                          [&](const auto& e) { return holds_place(s, e); }));
        // Offers count only when no session holds a place: two running sessions and three offers
        // give 2, not 5. With none running, three offers give 3.
        if (active != 0) {
            return active;
        }
        const auto offers = static_cast<std::uint32_t>(s.offers.size());
        // The legacy offer never adds to listed ones; it only lifts a count of zero to one.
        return s.legacy_offer ? std::max<std::uint32_t>(offers, 1) : offers;
    });
}

bool SessionTable::peer_busy(std::string_view peer_id) const {
    return state_.read([&](const State& s) {
        return std::any_of(s.sessions.begin(), s.sessions.end(),
                           [&](const auto& e) {
                               return e.second->peer_id() == peer_id && holds_place(s, e);
                           }) ||
               std::any_of(s.offers.begin(), s.offers.end(),
                           [&](const PendingOffer& offer) { return offer.peer_id == peer_id; });
    });
}

void SessionTable::set_waiting(std::string_view session_id, bool waiting) {
    state_.with([&](State& s) {
        // Erasing first keeps at most one mark per id, however often the caller repeats the
        // request.
        std::erase(s.waiting, session_id);
        if (waiting) {
            s.waiting.emplace_back(session_id);
        }
    });
}

// Waiting sessions count here as well, unlike in peer_busy(), because only the phase is checked.
bool SessionTable::has_active_outbound_to(std::string_view peer_id) const {
    return state_.read([&](const State& s) {
        return std::any_of(s.sessions.begin(), s.sessions.end(), [&](const auto& e) {
            return !e.second->inbound() && e.second->peer_id() == peer_id &&
                   is_active(e.second->phase());
        });
    });
}

// ---- the primary's mirror ----------------------------------------------------------

void SessionTable::copy_from(State& s, const TransferSession& session) {
    const auto registered =
        std::find_if(s.sessions.begin(), s.sessions.end(),
                     [&](const auto& entry) { return entry.second.get() == &session; });
    if (registered != s.sessions.end()) {
        // After own_lists() the source is null, so the next mirror of a registered session lands
        // here and replaces any edited lists with the session's own.
        if (s.source != registered->second) {
            s.source = registered->second;
            // Swapping with an empty vector releases the memory, whereas clear() would keep the
            // capacity of a large batch.
            std::vector<std::string>().swap(s.paths);
            std::vector<std::string>().swap(s.names);
            s.copied = false;
        }
    } else {
        s.source.reset();
        // Read before the lists are copied. If they change in between, the older version is what
        // gets recorded, so the next call sees a difference and copies again.
        const std::uint64_t version = session.lists_version();
        // Progress reports can mirror the same session many times; the lists are copied again only
        // if the session or its list version differs from the last copy.
        if (!s.copied || s.copied_version != version || s.copied_session != session.id()) {
            s.paths = session.paths();
            s.names = session.names();
            s.copied_session = session.id();
            s.copied_version = version;
            s.copied = true;
        }
    }
    s.current_path = session.current_path();
    s.primary = session.id();
}

// Must come before any edit of s.paths or s.names. While a source is set, those vectors are not
// what readers see, so its lists are brought over first and the link is cut.
void SessionTable::own_lists(State& s) {
    if (s.source) {
        s.paths = s.source->paths();
        s.names = s.source->names();
        s.source.reset();
    }
    // The lists are about to differ from what was copied, so a later mirror of an unregistered
    // session must not skip its copy on a matching version.
    s.copied = false;
}

SessionTable::Mirror SessionTable::mirror(const TransferSession& session, bool only_if_primary) {
    return state_.with([&](State& s) {
        // If there is no primary yet, the session passes this check and becomes the primary
        // through copy_from().
        if (only_if_primary && s.primary && *s.primary != session.id()) {
            return Mirror::OtherPrimary;
        }
        copy_from(s, session);
        return Mirror::Copied;
    });
}

std::optional<std::string> SessionTable::primary_id() const {
    return state_.read([](const State& s) { return s.primary; });
}

std::vector<std::string> SessionTable::paths() const {
    // A session's lists are copied outside the table's lock: a long batch
    // never holds up the network tasks that report progress.
    SessionPtr source;
    auto own = state_.read([&](const State& s) {
        source = s.source;
        return source ? std::vector<std::string>() : s.paths;
    });
    return source ? source->paths() : own;
}

std::vector<std::string> SessionTable::names() const {
    // This reference keeps the session alive after the lock is released, even if remove() drops it
    // from the table meanwhile.
    SessionPtr source;
    auto own = state_.read([&](const State& s) {
        source = s.source;
        return source ? std::vector<std::string>() : s.names;
    });
    return source ? source->names() : own;
}

std::optional<std::filesystem::path> SessionTable::current_path() const {
    return state_.read([](const State& s) { return s.current_path; });
}

void SessionTable::push_path(std::string path) {
    state_.with([&](State& s) {
        own_lists(s);
        s.paths.push_back(std::move(path));
    });
}

void SessionTable::replace_path(std::string_view from, std::string to) {
    state_.with([&](State& s) {
        own_lists(s);
        // Searches from the back so that the latest entry changes: replacing a by c in [a, b, a]
        // gives [a, b, c]. If nothing matches, the paths stay the same.
        const auto it = std::find(s.paths.rbegin(), s.paths.rend(), from);
        if (it != s.paths.rend()) {
            *it = std::move(to);
        }
    });
}

void SessionTable::push_name(std::string name) {
    state_.with([&](State& s) {
        own_lists(s);
        s.names.push_back(std::move(name));
    });
}

void SessionTable::set_names(std::vector<std::string> names) {
    state_.with([&](State& s) {
        // Needed even though the names are overwritten next: it also brings over the paths, which
        // would be lost once the source is dropped.
        own_lists(s);
        s.names = std::move(names);
    });
}

void SessionTable::clear_lists() {
    state_.with([](State& s) {
        // No copy through own_lists() here, since the lists are being discarded. The primary id
        // and the current path stay.
        s.source.reset();
        s.paths.clear();
        s.names.clear();
        s.copied = false;
    });
}

// ---- pending offers ------------------------------------------------------------------

std::optional<PendingOfferInfo> SessionTable::first_offer() const {
    return state_.read([](const State& s) -> std::optional<PendingOfferInfo> {
        if (!s.offers.empty()) {
            return info_of(s.offers.front());
        }
        if (s.legacy_offer) {
            return info_of(*s.legacy_offer);
        }
        return std::nullopt;
    });
}

std::vector<PendingOfferEntry> SessionTable::offers() const {
    return state_.read([](const State& s) {
        std::vector<PendingOfferEntry> out;
        for (const auto& o : s.offers) {
            out.push_back({o.offer_id, o.peer_id, o.peer_host, o.name, o.size});
        }
        if (out.empty() && s.legacy_offer) {
            const auto& o = *s.legacy_offer;
            // The fixed id "legacy" is one that take_offer_to_settle() accepts, so an entry listed
            // here can be settled by the id shown.
            out.push_back({"legacy", o.peer_id, o.peer_host, o.name, o.size});
        }
        return out;
    });
}

void SessionTable::add_offer(PendingOffer offer) {
    state_.with([&](State& s) {
        // An offer sent again under the same id replaces the earlier one and keeps its position,
        // so it does not lose its turn in first_offer().
        const auto it = std::find_if(s.offers.begin(), s.offers.end(), [&](const PendingOffer& o) {
            return o.offer_id == offer.offer_id;
        });
        if (it != s.offers.end()) {
            *it = std::move(offer);
        } else {
            s.offers.push_back(std::move(offer));
        }
        s.legacy_offer.reset();
    });
}

std::optional<PendingOffer> SessionTable::remove_offer(std::string_view offer_id) {
    return state_.with([&](State& s) -> std::optional<PendingOffer> {
        const auto it = std::find_if(s.offers.begin(), s.offers.end(),
                                     [&](const PendingOffer& o) { return o.offer_id == offer_id; });
        if (it == s.offers.end()) {
            return std::nullopt;
        }
        PendingOffer offer = std::move(*it);
        s.offers.erase(it);
        return offer;
    });
}

std::optional<PendingOffer> SessionTable::take_offer_to_settle(
    std::optional<std::string_view> offer_id) {
    return state_.with([&](State& s) -> std::optional<PendingOffer> {
        std::optional<PendingOffer> chosen;
        // Without a specific id the oldest listed offer is chosen, and the legacy slot only if the
        // list is empty, the same preference as first_offer(). A specific id that is not listed
        // yields nullopt.
        if (!offer_id || offer_id->empty() || *offer_id == "legacy") {
            if (!s.offers.empty()) {
                chosen = std::move(s.offers.front());
                s.offers.erase(s.offers.begin());
            } else {
                chosen = std::exchange(s.legacy_offer, std::nullopt);
            }
        } else {
            const auto it =
                std::find_if(s.offers.begin(), s.offers.end(),
                             [&](const PendingOffer& o) { return o.offer_id == *offer_id; });
            if (it != s.offers.end()) {
                chosen = std::move(*it);
                s.offers.erase(it);
            }
        }
        s.legacy_offer.reset();
        return chosen;
    });
}

void SessionTable::set_legacy_offer(PendingOffer offer) {
    state_.with([&](State& s) { s.legacy_offer = std::move(offer); });
}

void SessionTable::close_offer_waits() {
    state_.with([](State& s) {
        // Only the decisions are closed; the offers stay in the table until they are removed or
        // settled.
        for (auto& offer : s.offers) {
            offer.decision.close();
        }
        if (s.legacy_offer) {
            s.legacy_offer->decision.close();
        }
    });
}

}  // namespace crvn::transfer_hub
