/*
 * Exercises the hub's shared state directly, without a handle, channel or thread. Sessions go into
 * a registry whose first entry becomes the primary, and the primary's progress is mirrored into
 * hub-wide fields until finishing or declining it hands the role on. Offers carry one-shot
 * decisions, which the tests poll without waiting to see whether they were answered or just
 * closed. Send batches, worker marks and the outbound hold are kept per peer, and enqueueing a
 * batch can touch all three. The later tests break one registry at a time to check that calls then
 * return empty results instead of failing.
 */
#include <crvn/common/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "hub_test_support.h"

namespace crvn::transfer_hub {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Registry = HubSharedTestAccess::Registry;

// Polls without waiting. True or false is an answer that was really given, while nullopt means
// there is none, which is how the tests recognize a decision closed by dropping its offer.
std::optional<bool> decision_of(const OneShot<bool>& receiver) {
    return receiver.recv_blocking(0ms);
}

class HubSharedTest : public ::testing::Test {
  protected:
    platform::FakeClock clock;
    HubSharedPtr hub = HubShared::create("/tmp/crvn-inbox", clock);
};

// Getters that return an optional start empty, but the last error starts as an empty string. The
// default limit of 3 is also the one most admission cases below pass in.
TEST_F(HubSharedTest, FreshState) {
    EXPECT_EQ(hub->phase(), TransferPhase::Idle);
    EXPECT_EQ(hub->inbox_dir(), "/tmp/crvn-inbox");
    EXPECT_EQ(hub->transfer_limit.load(), 3u);
    EXPECT_EQ(hub->busy_count(), 0u);
    EXPECT_EQ(hub->last_error(), "");
    EXPECT_FALSE(hub->primary_session_id());
    EXPECT_FALSE(hub->pending_offer());
    EXPECT_FALSE(hub->has_outbound_hold());
    EXPECT_TRUE(hub->task_store()->read([](const auto& s) { return s.tasks().empty(); }));
}

TEST_F(HubSharedTest, MirrorCopiesThePrimarySessionOnly) {
    auto first = make_session("peer-a", false, TransferPhase::Transferring);
    // The numbers all differ, so a field copied into the wrong counterpart would be noticed.
    first->bytes_done = 10;
    first->bytes_total = 100;
    first->bytes_per_second = 7;
    first->file_count = 3;
    first->failed_files = 1;
    first->chunks_done = 2;
    first->chunks_total = 9;
    first->set_peer_label("10.0.0.5");
    first->push_path("/tmp/a.bin");
    first->push_name("a.bin");
    first->set_current_path(std::filesystem::path("/tmp/a.bin"));
    // Registering the first session makes it the primary and fills the mirror at once, with no
    // sync call needed.
    hub->register_session(first);

    EXPECT_EQ(hub->primary_session_id(), first->id());
    EXPECT_EQ(hub->phase(), TransferPhase::Transferring);
    EXPECT_EQ(hub->bytes_done.load(), 10u);
    EXPECT_EQ(hub->total_bytes.load(), 100u);
    EXPECT_EQ(hub->bytes_per_second.load(), 7u);
    EXPECT_EQ(hub->file_count.load(), 3u);
    EXPECT_EQ(hub->failed_file_count.load(), 1u);
    EXPECT_EQ(hub->chunks_done.load(), 2u);
    EXPECT_EQ(hub->chunks_total.load(), 9u);
    EXPECT_EQ(hub->peer_label(), "10.0.0.5");
    EXPECT_THAT(hub->session_paths(), ElementsAre("/tmp/a.bin"));
    EXPECT_THAT(hub->session_names(), ElementsAre("a.bin"));
    EXPECT_EQ(hub->current_path(), std::filesystem::path("/tmp/a.bin"));

    // A second session does not touch the mirror until it becomes primary.
    auto second = make_session("peer-b", true, TransferPhase::Preparing);
    second->bytes_done = 999;
    hub->register_session(second);
    second->bytes_done = 1000;
    // Syncing a session that is not the primary must change nothing. Otherwise two running
    // transfers would overwrite each other's progress, and the hub would show 1000 bytes here
    // instead of 10.
    hub->sync_primary_session(second);
    EXPECT_EQ(hub->primary_session_id(), first->id());
    EXPECT_EQ(hub->bytes_done.load(), 10u);
    EXPECT_EQ(hub->phase(), TransferPhase::Transferring);

    first->bytes_done = 50;
    hub->sync_primary_session(first);
    EXPECT_EQ(hub->bytes_done.load(), 50u);
}

// The mirror shows a registered primary's lists as the session holds them
// (a batch's lists change per file and can be long: nothing copies them per
// change), another session's once it becomes the primary, and the hub's own
// after the hub changed them itself, until the next mirror of a session.
TEST_F(HubSharedTest, MirroredListsFollowThePrimarysListVersion) {
    auto first = make_session("a", false, TransferPhase::Transferring);
    first->push_path("/a");
    hub->register_session(first);
    EXPECT_THAT(hub->session_paths(), ElementsAre("/a"));

    // The hub's own change starts from the list shown so far, so the result is the session's entry
    // plus the new one. The session's list itself stays as it was.
    hub->push_session_path(std::string("/hub"));
    EXPECT_THAT(hub->session_paths(), ElementsAre("/a", "/hub"));
    // Only a counter changes, so the session's list version is the same as before. The sync must
    // still bring back the session's list and drop the hub's extra entry.
    first->bytes_done = 1;
    hub->sync_primary_session(first);
    EXPECT_THAT(hub->session_paths(), ElementsAre("/a"));

    // The new path is visible before any sync, because reading the list goes to the session it
    // belongs to.
    first->push_path("/b");
    EXPECT_THAT(hub->session_paths(), ElementsAre("/a", "/b"));
    hub->sync_primary_session(first);
    EXPECT_THAT(hub->session_paths(), ElementsAre("/a", "/b"));

    // The same number of list changes: the same version number as the first.
    auto second = make_session("b", true, TransferPhase::Transferring);
    second->push_path("/c");
    second->push_path("/d");
    // Both sessions have had two list changes. If the lists were told apart by version alone, the
    // handover below would take the second session's for the ones already shown and keep /a and
    // /b.
    ASSERT_EQ(second->lists_version(), first->lists_version());
    hub->register_session(second);
    hub->sync_primary_session(second);
    EXPECT_THAT(hub->session_paths(), ElementsAre("/a", "/b"));

    hub->finish_session(first->id());
    EXPECT_EQ(hub->primary_session_id(), second->id());
    EXPECT_THAT(hub->session_paths(), ElementsAre("/c", "/d"));
}

// The next primary is the earliest registered session that is still active, and a paused session
// counts as active. Its values are mirrored during the handover, which is why 77 bytes appear
// without a sync.
TEST_F(HubSharedTest, FinishingHandsThePrimaryToTheNextActiveSession) {
    auto primary = make_session("a", false, TransferPhase::Transferring);
    auto done = make_session("b", false, TransferPhase::Completed);
    auto waiting = make_session("c", true, TransferPhase::Paused);
    waiting->bytes_done = 77;
    hub->register_session(primary);
    hub->register_session(done);
    hub->register_session(waiting);

    // A session that is not the primary leaves the primary alone.
    hub->finish_session(done->id());
    EXPECT_EQ(hub->primary_session_id(), primary->id());
    EXPECT_EQ(hub->find_sessions(std::nullopt).size(), 2u);

    // The completed one is gone; the paused one is the first active left.
    hub->finish_session(primary->id());
    EXPECT_EQ(hub->primary_session_id(), waiting->id());
    EXPECT_EQ(hub->phase(), TransferPhase::Paused);
    EXPECT_EQ(hub->bytes_done.load(), 77u);

    hub->finish_session(waiting->id());
    EXPECT_FALSE(hub->primary_session_id());
    EXPECT_TRUE(hub->find_sessions(std::nullopt).empty());
}

// A repeated id replaces its entry, so one finish_session is enough to remove the session however
// often it was registered.
TEST_F(HubSharedTest, RegisteringAnIdAgainReplacesTheRecord) {
    auto session = make_session("a", false, TransferPhase::Transferring);
    hub->register_session(session);
    hub->register_session(session);
    EXPECT_EQ(hub->find_sessions(std::nullopt).size(), 1u);
    EXPECT_EQ(hub->find_sessions(std::string_view(session->id())).size(), 1u);
    EXPECT_TRUE(hub->find_sessions(std::string_view("other")).empty());
    // For lookups an empty id matches every session, just as nullopt does. An id that is not
    // registered matches none.
    EXPECT_EQ(hub->find_sessions(std::string_view("")).size(), 1u);
    EXPECT_EQ(hub->sessions_snapshot().at(0).id, session->id());
}

// The pause and resume calls return true when at least one session changed. Pausing applies only
// to Transferring sessions and resuming only to Paused ones, so the Preparing session is left
// alone by both.
TEST_F(HubSharedTest, PauseResumeAndCancelFollowThePhaseRules) {
    auto moving = make_session("a", false, TransferPhase::Transferring);
    auto preparing = make_session("b", false, TransferPhase::Preparing);
    hub->register_session(moving);
    hub->register_session(preparing);

    EXPECT_TRUE(hub->pause_sessions(std::nullopt));
    EXPECT_EQ(moving->phase(), TransferPhase::Paused);
    EXPECT_TRUE(moving->pause_flag()->load());
    EXPECT_EQ(preparing->phase(), TransferPhase::Preparing);
    // The hub's phase follows because the paused session is the primary.
    EXPECT_EQ(hub->phase(), TransferPhase::Paused);
    // Nothing is Transferring any more, so a second pause has nothing to do and reports false.
    EXPECT_FALSE(hub->pause_sessions(std::nullopt));

    EXPECT_FALSE(hub->resume_sessions(std::string_view(preparing->id())));
    EXPECT_TRUE(hub->resume_sessions(std::string_view(moving->id())));
    EXPECT_EQ(moving->phase(), TransferPhase::Transferring);
    EXPECT_FALSE(moving->pause_flag()->load());

    // An empty id cancels every session but is not "no id": the queue stays.
    hub->enqueue_send(QueuedBatch{"s1", "h", {{"/p", "n"}}, "peer", 5, 1});
    hub->set_phase(TransferPhase::Transferring);
    hub->cancel_sessions(std::string_view(""));
    for (const auto& s : {moving, preparing}) {
        EXPECT_EQ(s->phase(), TransferPhase::Canceled);
        EXPECT_TRUE(s->cancel_flag()->load());
        EXPECT_FALSE(s->pause_flag()->load());
    }
    EXPECT_EQ(hub->queued_batches().size(), 1u);
}

TEST_F(HubSharedTest, CancelWithoutIdClearsTheQueueEvenWithNoSession) {
    hub->enqueue_send(QueuedBatch{"s1", "h", {{"/p", "n"}}, "peer", 5, 1});
    // With no id at all the call also empties the queue, and the hub turns Canceled although no
    // session was there to cancel. The names, the file count and the byte count have to be reset
    // together with the batches.
    hub->cancel_sessions(std::nullopt);
    EXPECT_EQ(hub->phase(), TransferPhase::Canceled);
    EXPECT_TRUE(hub->queued_batches().empty());
    EXPECT_TRUE(hub->queued_names().empty());
    EXPECT_EQ(hub->queued_file_count.load(), 0u);
    EXPECT_EQ(hub->queued_bytes.load(), 0u);
    // Workers are not the queue's to stop.
    EXPECT_TRUE(hub->has_queue_worker("peer"));
}

TEST_F(HubSharedTest, BusyCountAndInboundAdmission) {
    // The last four fields are the expected may_accept_inbound answers for a peer not seen before,
    // for an empty peer id, for the first session's peer and for the first offer's peer.
    struct Case {
        const char* name;
        std::vector<TransferPhase> sessions;  // peer "p0", "p1", ...
        int offers;                           // peer "o0", "o1", ...
        bool legacy;
        std::uint32_t limit;
        std::uint32_t busy;
        bool accept_new_peer;
        bool accept_empty_peer;
        bool accept_p0;
        bool accept_o0;
    };
    using P = TransferPhase;
    // The busy count is the number of active sessions. Only when that is zero is it the number of
    // offers, and only when that is zero too does a legacy offer count as one. A peer is accepted
    // when the count is below the limit, taken as at least 1, and the peer is not busy itself.
    // With one active session, two offers and limit 5 the count is 1, so new peers get in, while
    // p0 and o0 are refused for being busy.
    const Case cases[] = {
        {"idle hub", {}, 0, false, 3, 0, true, true, true, true},
        {"finished sessions do not count",
         {P::Completed, P::Failed, P::Canceled, P::Idle},
         0,
         false,
         3,
         0,
         true,
         true,
         true,
         true},
        {"active sessions count",
         {P::Preparing, P::Transferring, P::Paused},
         0,
         false,
         3,
         3,
         false,
         false,
         false,
         false},
        {"one active, one peer busy", {P::Transferring}, 0, false, 3, 1, true, true, false, true},
        {"offers count when no session is active",
         {P::Completed},
         2,
         false,
         3,
         2,
         true,
         true,
         true,
         false},
        {"active sessions hide the offers",
         {P::Transferring},
         2,
         false,
         5,
         1,
         true,
         true,
         false,
         false},
        {"a legacy offer alone counts one", {}, 0, true, 3, 1, true, true, true, true},
        {"a legacy offer does not add to offers", {}, 2, true, 3, 2, true, true, true, false},
        {"limit 0 behaves as 1 (free)", {}, 0, false, 0, 0, true, true, true, true},
        {"limit 0 behaves as 1 (full)",
         {P::Transferring},
         0,
         false,
         0,
         1,
         false,
         false,
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = HubShared::create("/tmp/x", clock);
        h->transfer_limit = c.limit;
        for (std::size_t i = 0; i < c.sessions.size(); ++i) {
            h->register_session(make_session("p" + std::to_string(i), true, c.sessions[i]));
        }
        // Holds the receivers until the case ends, so the offers keep a live other side while the
        // hub is being asked.
        std::vector<OneShot<bool>> keep;
        for (int i = 0; i < c.offers; ++i) {
            auto [offer, rx] = make_offer("id" + std::to_string(i), "o" + std::to_string(i));
            keep.push_back(rx);
            h->register_pending_offer(std::move(offer));
        }
        // Must come after the offers, because registering an offer empties the legacy slot and the
        // combined case would then lose it.
        if (c.legacy) {
            auto [offer, rx] = make_offer("legacy-slot", "legacy-peer");
            keep.push_back(rx);
            h->set_legacy_offer(std::move(offer));
        }
        EXPECT_EQ(h->busy_count(), c.busy);
        EXPECT_EQ(h->may_accept_inbound("new-peer"), c.accept_new_peer);
        // An empty peer id is never found busy, so only the limit can refuse it.
        EXPECT_EQ(h->may_accept_inbound(""), c.accept_empty_peer);
        EXPECT_EQ(h->may_accept_inbound("p0"), c.accept_p0);
        EXPECT_EQ(h->may_accept_inbound("o0"), c.accept_o0);
        // The legacy slot never makes its peer busy.
        EXPECT_FALSE(h->peer_busy("legacy-peer"));
    }
}

// A session counts only if it is both outbound and active. The first fails on direction, the
// second on phase.
TEST_F(HubSharedTest, ActiveOutboundIsPerPeerAndDirection) {
    hub->register_session(make_session("in-peer", true, TransferPhase::Transferring));
    hub->register_session(make_session("done-peer", false, TransferPhase::Completed));
    hub->register_session(make_session("out-peer", false, TransferPhase::Preparing));
    EXPECT_FALSE(hub->has_active_outbound_to("in-peer"));
    EXPECT_FALSE(hub->has_active_outbound_to("done-peer"));
    EXPECT_TRUE(hub->has_active_outbound_to("out-peer"));
}

TEST_F(HubSharedTest, PendingOfferListingAndTheLegacySlot) {
    auto [legacy, legacy_rx] = make_offer("ignored", "peer-l");
    hub->set_legacy_offer(std::move(legacy));
    EXPECT_EQ(hub->pending_offer(),
              (PendingOfferInfo{"file-of-ignored", 1000, "192.168.1.9", "peer-l"}));
    const auto listed = hub->pending_offers();
    ASSERT_EQ(listed.size(), 1u);
    // The slot is listed under this constant id, whatever id the offer was made with.
    EXPECT_EQ(listed[0].offer_id, "legacy");

    // Registering an offer empties the legacy slot (closing its decision).
    auto [offer, rx] = make_offer("o1", "peer-1");
    hub->register_pending_offer(std::move(offer));
    EXPECT_EQ(decision_of(legacy_rx), std::nullopt);
    ASSERT_EQ(hub->pending_offers().size(), 1u);
    EXPECT_EQ(hub->pending_offers()[0].offer_id, "o1");
    EXPECT_EQ(hub->pending_offer()->peer_id, "peer-1");

    // Replacing an id drops the older record and closes its decision.
    auto [again, again_rx] = make_offer("o1", "peer-2");
    hub->register_pending_offer(std::move(again));
    EXPECT_EQ(decision_of(rx), std::nullopt);
    EXPECT_EQ(hub->pending_offer()->peer_id, "peer-2");

    // The result tells whether there was a record to remove, so a second removal of the same id
    // gives false.
    EXPECT_TRUE(hub->remove_pending_offer("o1"));
    EXPECT_FALSE(hub->remove_pending_offer("o1"));
    EXPECT_TRUE(hub->pending_offers().empty());
}

// Two registered offers compete for each decision. No id, an empty id and the word legacy all
// choose the first one, while an unknown id chooses nothing and does not fall back to the first.
TEST_F(HubSharedTest, ResolvingOffers) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        bool accept;
        int resolved;  // index of the offer that gets the decision, -1 none, 2 the legacy slot
    };
    const Case cases[] = {
        {"no id takes the first", std::nullopt, true, 0},
        {"empty id takes the first", std::string(""), true, 0},
        {"legacy takes the first", std::string("legacy"), true, 0},
        {"by id", std::string("b"), true, 1},
        {"unknown id", std::string("zzz"), true, -1},
        {"decline by id", std::string("b"), false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = HubShared::create("/tmp/x", clock);
        auto sa = make_session("peer-a", true, TransferPhase::Preparing);
        auto sb = make_session("peer-b", true, TransferPhase::Preparing);
        h->register_session(sa);
        h->register_session(sb);
        auto [oa, ra] = make_offer("a", "peer-a", sa);
        auto [ob, rb] = make_offer("b", "peer-b", sb);
        auto [ol, rl] = make_offer("l", "peer-l");
        // This first legacy offer is emptied again by the registration just below, so the slot has
        // to be filled once more afterwards.
        h->set_legacy_offer(std::move(ol));
        h->register_pending_offer(std::move(oa));
        h->register_pending_offer(std::move(ob));
        // The legacy slot is refilled behind the registry, as an old path would.
        auto [ol2, rl2] = make_offer("l2", "peer-l");
        h->set_legacy_offer(std::move(ol2));

        h->resolve_offer(c.id, c.accept);

        const OneShot<bool>* receivers[] = {&ra, &rb};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(decision_of(*receivers[i]),
                      i == c.resolved ? std::optional<bool>(c.accept) : std::nullopt);
        }
        // The resolved offer leaves the list and the other stays. With an unknown id both stay.
        EXPECT_EQ(h->pending_offers().size(), c.resolved < 0 ? 2u : 1u);
        // The legacy slot is emptied in every case, and never resolved here.
        EXPECT_EQ(decision_of(rl2), std::nullopt);
        // Accepting leaves both Preparing sessions active, so the count is 2. Declining cancels
        // and removes the session of the declined offer, which leaves 1.
        EXPECT_EQ(h->busy_count(), c.accept ? 2u : 1u);
        // The only declining case names offer b, so these checks look at its session. A case
        // declining another offer would need the session chosen by index.
        if (!c.accept) {
            EXPECT_EQ(sb->phase(), TransferPhase::Canceled);
            EXPECT_TRUE(h->find_sessions(std::string_view(sb->id())).empty());
            EXPECT_EQ(h->phase(), TransferPhase::Canceled);
        }
    }
}

// The declined offer's session is the primary, so it is canceled and removed and the second
// session takes over. The 42 bytes show that the new primary was mirrored, yet the hub ends in
// Canceled and not in the new primary's Transferring.
TEST_F(HubSharedTest, DecliningThePrimaryOfferPicksANewPrimary) {
    auto first = make_session("peer-a", true, TransferPhase::Preparing);
    auto second = make_session("peer-b", true, TransferPhase::Transferring);
    second->bytes_done = 42;
    hub->register_session(first);
    hub->register_session(second);
    auto [offer, rx] = make_offer("o", "peer-a", first);
    hub->register_pending_offer(std::move(offer));

    hub->resolve_offer(std::string("o"), false);
    EXPECT_EQ(decision_of(rx), false);
    EXPECT_EQ(first->phase(), TransferPhase::Canceled);
    EXPECT_EQ(hub->primary_session_id(), second->id());
    EXPECT_EQ(hub->bytes_done.load(), 42u);
    // The decline's own phase write comes last.
    EXPECT_EQ(hub->phase(), TransferPhase::Canceled);
}

// The legacy slot gets the decision only when no offer is registered. It has no session here, so
// accepting it leaves the hub with nothing busy.
TEST_F(HubSharedTest, ResolvingFallsBackToTheLegacySlot) {
    auto [legacy, rx] = make_offer("l", "peer");
    hub->set_legacy_offer(std::move(legacy));
    hub->resolve_offer(std::string("legacy"), true);
    EXPECT_EQ(decision_of(rx), true);
    EXPECT_TRUE(hub->pending_offers().empty());
    EXPECT_EQ(hub->busy_count(), 0u);
}

// Builds a batch for the queue tests with one file per name, its source path being /src/ plus the
// name. The byte total is whatever the caller gives and is not derived from the files.
QueuedBatch batch(std::string id, std::string peer, std::vector<std::string> names,
                  std::uint64_t bytes) {
    QueuedBatch b;
    b.session_id = std::move(id);
    b.peer_id = std::move(peer);
    b.host = "10.0.0.2";
    b.port = 39551;
    b.total_bytes = bytes;
    for (auto& n : names) {
        b.files.push_back({"/src/" + n, n});
    }
    return b;
}

// enqueue_send returns the peer id when the caller has to start a worker for that peer, and
// nullopt when one is already marked. Starting a worker on every call would put two of them on the
// same peer's queue.
TEST_F(HubSharedTest, EnqueueReportsTheWorkerOnceUntilItFinishes) {
    EXPECT_EQ(hub->enqueue_send(batch("1", "peer-a", {"x"}, 1)), "peer-a");
    EXPECT_EQ(hub->enqueue_send(batch("2", "peer-a", {"y"}, 2)), std::nullopt);
    EXPECT_EQ(hub->enqueue_send(batch("3", "peer-b", {"z"}, 3)), "peer-b");
    // Clears only the mark. The first two batches are still queued, and the next enqueue asks for
    // a worker again.
    hub->worker_finished("peer-a");
    EXPECT_EQ(hub->enqueue_send(batch("4", "peer-a", {"w"}, 4)), "peer-a");
    // The enqueue just before has already claimed the mark, so a separate claim must fail until
    // the worker is finished.
    EXPECT_FALSE(hub->claim_queue_worker("peer-a"));
    hub->worker_finished("peer-a");
    EXPECT_TRUE(hub->claim_queue_worker("peer-a"));
}

// The id is filled in before the batch is stored, so it already shows in the queue listing. Only
// its length is checked, because the id is generated.
TEST_F(HubSharedTest, EnqueueFillsAnEmptySessionId) {
    hub->enqueue_send(batch("", "peer", {"x"}, 1));
    const auto queued = hub->queued_batches();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].session_id.size(), 36u);
}

TEST_F(HubSharedTest, DequeueTakesFromTheMiddleAndFirstMatchingNamesOnly) {
    hub->enqueue_send(batch("a1", "peer-a", {"dup", "one"}, 10));
    hub->enqueue_send(batch("b1", "peer-b", {"dup"}, 20));
    hub->enqueue_send(batch("a2", "peer-a", {"dup", "two"}, 30));
    // The name list is hub-wide and in the order of enqueueing: two names from a1, one from b1 and
    // two from a2. That makes 5 files and 10 + 20 + 30 = 60 bytes.
    EXPECT_THAT(hub->queued_names(), ElementsAre("dup", "one", "dup", "dup", "two"));
    EXPECT_EQ(hub->queued_file_count.load(), 5u);
    EXPECT_EQ(hub->queued_bytes.load(), 60u);

    // b1 is in the middle of the hub-wide queue.
    const auto b = hub->dequeue_send("peer-b");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->session_id, "b1");
    // The names carry no peer, so removing b1's dup strikes out the first dup in the list, the one
    // a1 added. The remaining names are still right as a multiset, with 5 - 1 = 4 files and 60 -
    // 20 = 40 bytes.
    EXPECT_THAT(hub->queued_names(), ElementsAre("one", "dup", "dup", "two"));
    EXPECT_EQ(hub->queued_file_count.load(), 4u);
    EXPECT_EQ(hub->queued_bytes.load(), 40u);
    EXPECT_FALSE(hub->has_queued("peer-b"));
    EXPECT_FALSE(hub->dequeue_send("peer-b"));

    EXPECT_EQ(hub->dequeue_send("peer-a")->session_id, "a1");
    EXPECT_TRUE(hub->has_queued("peer-a"));
    // Taking a1 strikes out one dup and the name one, each once. Removing every match would also
    // have taken the dup that a2 still needs.
    EXPECT_THAT(hub->queued_names(), ElementsAre("dup", "two"));
    EXPECT_EQ(hub->dequeue_send("peer-a")->session_id, "a2");
    EXPECT_THAT(hub->queued_names(), IsEmpty());
    EXPECT_EQ(hub->queued_file_count.load(), 0u);
    EXPECT_EQ(hub->queued_bytes.load(), 0u);
    EXPECT_FALSE(hub->has_queued("peer-a"));
    EXPECT_FALSE(hub->dequeue_send("unknown"));
}

// Batches are grouped by peer, with peer-a ahead of peer-b although b1 was queued first. Within a
// peer they keep the order in which they were queued.
TEST_F(HubSharedTest, QueuedBatchesGoPeerByPeerInQueueOrder) {
    hub->enqueue_send(batch("b1", "peer-b", {"x"}, 1));
    hub->enqueue_send(batch("a1", "peer-a", {"x"}, 1));
    hub->enqueue_send(batch("b2", "peer-b", {"x"}, 1));
    std::vector<std::string> ids;
    for (const auto& b : hub->queued_batches()) {
        ids.push_back(b.session_id);
    }
    EXPECT_THAT(ids, ElementsAre("a1", "b1", "b2"));
}

TEST_F(HubSharedTest, OutboundHoldChannelClosesWhenReplacedOrCancelled) {
    auto first = hub->install_outbound_hold("peer-a");
    ASSERT_TRUE(first);
    EXPECT_TRUE(hub->has_outbound_hold());
    EXPECT_EQ(hub->outbound_hold_peer(), "peer-a");
    // The pack is stored apart from the hold: it survives both the replacement below and a cancel
    // with an outdated id.
    hub->set_outbound_xfer_pack({"peer-a", 10, 1, "a.bin"});

    auto second = hub->install_outbound_hold("peer-b");
    ASSERT_TRUE(second);
    EXPECT_NE(first->hold_id, second->hold_id);
    // Replacing a hold closes its stream, so whoever waits on the first ticket gets an empty
    // result instead of waiting for a stream that will not come.
    EXPECT_EQ(first->stream.recv_blocking(0ms), std::nullopt);
    EXPECT_EQ(hub->outbound_hold_peer(), "peer-b");

    // Only the hold with its own id is cancelled by its guard.
    hub->cancel_outbound_hold_if(first->hold_id);
    EXPECT_TRUE(hub->has_outbound_hold());
    EXPECT_EQ(hub->outbound_xfer_pack(), (OutboundXferPack{"peer-a", 10, 1, "a.bin"}));

    // Cancelling without an id ends the current hold whatever its number, clears the pack with it
    // and closes the ticket's stream.
    hub->cancel_outbound_hold();
    EXPECT_FALSE(hub->has_outbound_hold());
    EXPECT_FALSE(hub->outbound_xfer_pack());
    EXPECT_EQ(second->stream.recv_blocking(0ms), std::nullopt);

    auto third = hub->install_outbound_hold("peer-c");
    // Taking moves the hold out of the hub under the same id the ticket has. Afterwards the slot
    // is empty.
    auto taken = hub->take_outbound_hold();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->peer_id, "peer-c");
    EXPECT_EQ(taken->hold_id, third->hold_id);
    EXPECT_FALSE(hub->has_outbound_hold());
}

// Enqueueing cancels a hold only when three things are true together: it is for the batch's peer,
// the hub shows no bytes moved, and an outbound session to that peer is active. Each of the last
// three cases breaks exactly one of them.
TEST_F(HubSharedTest, EnqueueGivesUpOnlyTheIdleHoldOfTheSamePeer) {
    struct Case {
        const char* name;
        std::string hold_peer;
        std::uint64_t bytes_done;
        bool active_outbound;
        bool cancelled;
    };
    const Case cases[] = {
        {"idle hold of this peer", "peer", 0, true, true},
        {"bytes already moved", "peer", 5, true, false},
        {"no active outbound", "peer", 0, false, false},
        {"hold for another peer", "other", 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = HubShared::create("/tmp/x", clock);
        if (c.active_outbound) {
            h->register_session(make_session("peer", false, TransferPhase::Preparing));
        }
        // Has to follow the registration, because registering the primary copies the session's own
        // byte count over the hub's.
        h->bytes_done = c.bytes_done;
        auto ticket = h->install_outbound_hold(c.hold_peer);
        h->set_outbound_xfer_pack({c.hold_peer, 1, 1, "n"});
        h->enqueue_send(batch("1", "peer", {"x"}, 1));
        EXPECT_EQ(h->has_outbound_hold(), !c.cancelled);
        // The pack shares the fate of the hold, since it describes the transfer the hold was
        // waiting with.
        EXPECT_EQ(h->outbound_xfer_pack().has_value(), !c.cancelled);
    }
}

// New ids must lie above those already in the store, or a new task would overwrite a stored one.
// With 41 stored, the first id handed out is greater than 41 and the second greater still.
TEST_F(HubSharedTest, TaskIdsAreFreshAndAboveTheStoredOnes) {
    task::TaskSnapshot stored;
    stored.id = 41;
    stored.peer_id = "p";
    stored.state = "pending";
    hub->upsert_task(stored);
    const auto a = hub->next_task_id();
    const auto b = hub->next_task_id();
    EXPECT_GT(a, 41u);
    EXPECT_GT(b, a);

    // Two records under their own ids stay two records.
    task::TaskSnapshot one = stored;
    one.id = a;
    task::TaskSnapshot two = stored;
    two.id = b;
    hub->upsert_task(one);
    hub->upsert_task(two);
    // The three records have the same peer and state, so only their ids keep them apart: 41, a and
    // b.
    EXPECT_EQ(hub->task_store()->read([](const auto& s) { return s.tasks().size(); }), 3u);
}

TEST_F(HubSharedTest, BrokenTaskStoreDropsTheSnapshotWithAWarning) {
    // The sink has to be in place before the call that logs. The snapshot is lost, but upsert_task
    // returns normally and the caller carries on.
    log::ScopedTestSink sink;
    HubSharedTestAccess::poison(*hub->task_store());
    hub->upsert_task(task::TaskSnapshot{});
    EXPECT_TRUE(sink.contains("task store lock poisoned; snapshot dropped"));
}

// Each case breaks one registry of a new hub and then both writes to it and reads from it. Writes
// must be dropped and reads must give the empty or default value, with no exception reaching the
// caller.
TEST_F(HubSharedTest, BrokenRegistriesGiveEmptyResultsAndDropWrites) {
    struct Case {
        const char* name;
        Registry registry;
        std::function<void(HubShared&)> check;
    };
    const Case cases[] = {
        {"sessions", Registry::sessions,
         [](HubShared& h) {
             h.register_session(make_session("p", false, TransferPhase::Transferring));
             EXPECT_TRUE(h.find_sessions(std::nullopt).empty());
             EXPECT_TRUE(h.sessions_snapshot().empty());
             EXPECT_EQ(h.busy_count(), 0u);
             EXPECT_FALSE(h.peer_busy("p"));
             EXPECT_FALSE(h.pause_sessions(std::nullopt));
             h.finish_session("x");
         }},
        {"phase", Registry::phase,
         [](HubShared& h) {
             h.set_phase(TransferPhase::Transferring);
             // Idle is the fallback for a phase that cannot be read, so here it does not show that
             // the hub is really idle.
             EXPECT_EQ(h.phase(), TransferPhase::Idle);
         }},
        {"pending offers", Registry::pending_offers,
         [](HubShared& h) {
             auto [offer, rx] = make_offer("o", "p");
             h.register_pending_offer(std::move(offer));
             EXPECT_TRUE(h.pending_offers().empty());
             EXPECT_FALSE(h.pending_offer());
             EXPECT_FALSE(h.remove_pending_offer("o"));
             h.resolve_offer(std::nullopt, true);
             // The dropped record closed its decision.
             EXPECT_EQ(rx.recv_blocking(0ms), std::nullopt);
         }},
        {"send queue", Registry::peer_queues,
         [](HubShared& h) {
             h.enqueue_send(batch("1", "p", {"x"}, 1));
             EXPECT_FALSE(h.dequeue_send("p"));
             EXPECT_FALSE(h.has_queued("p"));
             EXPECT_TRUE(h.queued_batches().empty());
         }},
        {"queue workers", Registry::queue_workers,
         [](HubShared& h) {
             // No worker can be marked, so the caller is not told to start one. Reporting the peer
             // here could start a second worker beside a running one.
             EXPECT_EQ(h.enqueue_send(batch("1", "p", {"x"}, 1)), std::nullopt);
             EXPECT_FALSE(h.claim_queue_worker("p"));
         }},
        {"outbound hold", Registry::outbound_hold,
         [](HubShared& h) {
             // Without a stored hold there is no ticket either, so callers must check the result
             // before using its id or stream.
             EXPECT_FALSE(h.install_outbound_hold("p"));
             EXPECT_FALSE(h.has_outbound_hold());
             EXPECT_FALSE(h.take_outbound_hold());
         }},
        {"last error", Registry::last_error,
         [](HubShared& h) {
             h.set_last_error("dial_start x");
             EXPECT_EQ(h.last_error(), "");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = HubShared::create("/tmp/x", clock);
        // Done after creation and before the check, so the hub starts out whole and each case
        // meets only its own broken registry.
        HubSharedTestAccess::poison(*h, c.registry);
        c.check(*h);
    }
}

// The mirror copies its fields in separate steps, and one that fails is skipped. The label stays
// empty while the paths, the byte count and the primary id still come through.
TEST_F(HubSharedTest, MirrorGoesOnPastABrokenRegistry) {
    HubSharedTestAccess::poison(*hub, Registry::peer_label);
    auto session = make_session("p", false, TransferPhase::Transferring);
    session->set_peer_label("10.0.0.1");
    session->push_path("/a");
    session->bytes_done = 5;
    hub->register_session(session);
    EXPECT_EQ(hub->peer_label(), "");
    EXPECT_THAT(hub->session_paths(), ElementsAre("/a"));
    EXPECT_EQ(hub->bytes_done.load(), 5u);
    EXPECT_EQ(hub->primary_session_id(), session->id());
}

TEST_F(HubSharedTest, ClearSessionListsResetsTheFailedCount) {
    // Paths can be pushed as a filesystem path or as a string, and both end up in one list in the
    // order of the calls.
    hub->push_session_path(std::filesystem::path("/x/a"));
    hub->push_session_path(std::string("/x/b"));
    hub->push_session_name("a");
    hub->failed_file_count = 4;
    EXPECT_THAT(hub->session_paths(), ElementsAre("/x/a", "/x/b"));
    // Setting the names replaces the list, so the name pushed earlier is gone.
    hub->set_session_names({"n1", "n2"});
    EXPECT_THAT(hub->session_names(), ElementsAre("n1", "n2"));
    // The failed count belongs to the same batch as the two lists, so it goes back to zero with
    // them. Otherwise the next batch would start with 4 failures already counted.
    hub->clear_session_lists();
    EXPECT_THAT(hub->session_paths(), IsEmpty());
    EXPECT_THAT(hub->session_names(), IsEmpty());
    EXPECT_EQ(hub->failed_file_count.load(), 0u);
}

}  // namespace
}  // namespace crvn::transfer_hub
