#pragma once
// The hub's sessions and inbound offers: the registered transfer sessions,
// which of them is the primary (the one the hub-level fields show), the
// primary's mirrored file lists, and the offers waiting for the user.
//
// One lock guards all of it. Under that lock the table reads a session's own
// fields (phase, lists, current path) and closes offers' decision channels,
// whose locks take nothing further; it calls nothing else. A throw under the lock breaks the table
// for good (Guarded): reads give the empty value and writes are dropped.

#include <crvn/common/guarded.h>
#include <crvn/session/transfer_session.h>
#include <crvn/transfer_hub/hub_types.h>
#include <crvn/transfer_hub/oneshot_sender.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crvn::transfer_hub {

// An inbound batch offer waiting for the user's decision. The inbound
// session keeps the receiving end of `decision`; dropping the record closes it.
struct PendingOffer {
    std::string offer_id;
    std::string name;
    std::string peer_host;
    std::string peer_id;
    std::uint64_t size = 0;
    SessionPtr session;
    OneShotSender<bool> decision;
};

class SessionTable {
  public:
    // ---- sessions ---------------------------------------------------------
    // Stores the session under its id (replacing one with that id) and makes
    // it the primary when there is none.
    void add(const SessionPtr& session);
    // Removes it. When it was the primary, the first remaining active session
    // becomes the primary (its lists copied) and is returned, for the caller
    // to mirror the rest of its state; none otherwise.
    SessionPtr remove(std::string_view session_id);
    // A non-empty id: that session (zero or one); none or empty: all of them.
    std::vector<SessionPtr> find(std::optional<std::string_view> session_id) const;
    std::vector<session::TransferSessionSnapshot> snapshots() const;
    // Active sessions; with none, the pending offers (at least 1 with a legacy offer).
    std::uint32_t busy_count() const;
    // An active session with the peer, or an offer from it.
    bool peer_busy(std::string_view peer_id) const;
    bool has_active_outbound_to(std::string_view peer_id) const;
    // A registered send that waits for its peer's trust answer holds no
    // transfer place meanwhile: busy_count and peer_busy pass it over.
    void set_waiting(std::string_view session_id, bool waiting);

    // ---- the primary's mirror -------------------------------------------------
    enum class Mirror : std::uint8_t {
        Copied,
        // Another session is the primary: nothing was copied.
        OtherPrimary,
    };
    // Makes the session the primary (unless `only_if_primary` and another one
    // is) and copies its current path. A registered session's lists are not
    // copied: the mirror shows them as the session holds them, read when they
    // are asked for, since a batch's lists change per file and can hold a
    // hundred thousand entries. A session that is not registered has its
    // lists copied when their version moved since the last copy.
    Mirror mirror(const TransferSession& session, bool only_if_primary);
    std::optional<std::string> primary_id() const;
    std::vector<std::string> paths() const;
    std::vector<std::string> names() const;
    std::optional<std::filesystem::path> current_path() const;
    // The hub's own changes to the mirrored lists: from then on the mirror
    // shows lists of its own, until the next mirror of a session.
    void push_path(std::string path);
    void replace_path(std::string_view from, std::string to);
    void push_name(std::string name);
    void set_names(std::vector<std::string> names);
    void clear_lists();

    // ---- pending offers --------------------------------------------------------
    std::optional<PendingOfferInfo> first_offer() const;
    std::vector<PendingOfferEntry> offers() const;
    // Inserts the offer under its id (an earlier one under that id is dropped,
    // closing its decision) and empties the legacy slot.
    void add_offer(PendingOffer offer);
    std::optional<PendingOffer> remove_offer(std::string_view offer_id);
    // The offer a decision settles (none, "" or "legacy": the first one, else
    // the legacy slot; otherwise the one with that id), taken out; the legacy
    // slot is emptied in every case.
    std::optional<PendingOffer> take_offer_to_settle(std::optional<std::string_view> offer_id);
    void set_legacy_offer(PendingOffer offer);
    // Closes every offer's decision channel; the records stay.
    void close_offer_waits();

  private:
    friend struct HubSharedTestAccess;

    using SessionList = std::vector<std::pair<std::string, SessionPtr>>;

    struct State {
        SessionList sessions;
        std::optional<std::string> primary;
        // The registered session whose lists the mirror shows; none when it
        // shows `paths` and `names`.
        SessionPtr source;
        std::vector<std::string> paths;
        std::vector<std::string> names;
        std::optional<std::filesystem::path> current_path;
        // Which unregistered session's lists, at which of its list versions,
        // `paths` and `names` last copied; cleared when the hub changes them
        // itself.
        std::string copied_session;
        std::uint64_t copied_version = 0;
        bool copied = false;
        std::vector<PendingOffer> offers;
        std::optional<PendingOffer> legacy_offer;
        std::vector<std::string> waiting;
    };

    static void copy_from(State& state, const TransferSession& session);
    // The hub is about to change the lists itself: they become its own.
    static void own_lists(State& state);
    // Active and not waiting for its peer's trust answer.
    static bool holds_place(const State& state, const std::pair<std::string, SessionPtr>& entry);

    Guarded<State> state_;
};

}  // namespace crvn::transfer_hub
