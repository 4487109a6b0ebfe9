// The handle's bookkeeping before it posts, checked against a bare channel
// (no hub thread), and the RAII guards the tasks use.

#include <crvn/transfer_hub/hub_handle.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "hub_test_support.h"

namespace crvn::transfer_hub {
namespace {

using namespace std::chrono_literals;

// The fourth and fifth fields, peer and 482913, are the peer and code the Lan gate below is built
// with, so this offer and that gate belong together.
constexpr std::string_view kOffer = "CRVNP1|me|My PC|peer|482913|0123456789abcdef|39551";

// Takes out everything queued without waiting and keeps only the variant index of each command.
// The payloads are gone afterwards, so a test that needs them must call try_recv itself.
std::vector<std::size_t> drain(const UnboundedChannel<HubCommand>& channel) {
    std::vector<std::size_t> kinds;
    while (auto command = channel.try_recv()) {
        kinds.push_back(command->value.index());
    }
    return kinds;
}

// Zero-based positions of the alternatives in HubCommand's variant, as drain() reports them.
// Reordering the alternatives there means changing these two numbers.
constexpr std::size_t kTrustProbe = 2;
constexpr std::size_t kCancelPairing = 3;

// The handle gets a thread object that runs nothing, so what it posts stays queued until a test
// reads it through channel, which shares its queue with the handle's own. The hub is built from
// clock and the handle from hub and channel, so the members must stay in this order.
class HubHandleTest : public ::testing::Test {
  protected:
    platform::FakeClock clock;
    HubSharedPtr hub = HubShared::create("/tmp/crvn-inbox", clock);
    UnboundedChannel<HubCommand> channel;
    HubHandle handle{hub, channel, std::thread{}};
};

// A request returns success whether it posted or found the work already covered, so only the
// drained channel tells the two apart. Three calls for two peers leave two commands.
TEST_F(HubHandleTest, TrustProbeIsPostedOncePerPeerAndNotWhileCached) {
    EXPECT_TRUE(handle.request_trust_probe("10.0.0.2", 39551, "peer"));
    EXPECT_TRUE(handle.request_trust_probe("10.0.0.2", 39551, "peer"));
    EXPECT_TRUE(handle.request_trust_probe("10.0.0.3", 39551, "other"));
    EXPECT_EQ(drain(channel), (std::vector<std::size_t>{kTrustProbe, kTrustProbe}));
    // Nothing has run the probe yet, so the mark was set by the request itself. That is what made
    // the second call for this peer post nothing.
    EXPECT_TRUE(hub->probe_in_flight("peer"));

    // The probe ends with a verdict: the mark goes and the verdict answers for 15 s.
    hub->set_probe_verdict("peer", TrustVerdict::Trusted);
    EXPECT_TRUE(handle.request_trust_probe("10.0.0.2", 39551, "peer"));
    EXPECT_TRUE(drain(channel).empty());
    // One nanosecond beyond the verdict's lifetime is enough for the next request to post again.
    clock.advance(15s + 1ns);
    EXPECT_TRUE(handle.request_trust_probe("10.0.0.2", 39551, "peer"));
    EXPECT_EQ(drain(channel), (std::vector<std::size_t>{kTrustProbe}));
}

// Posting to a closed channel must take the probe mark back. A mark left behind would make later
// requests for this peer succeed without any probe being posted.
TEST_F(HubHandleTest, StoppedHubFailsAndLeavesNoProbeMark) {
    channel.close();
    // The probe request passes on the channel's own error text, while the calls below all report
    // that the hub has stopped.
    EXPECT_EQ(handle.request_trust_probe("10.0.0.2", 39551, "peer"),
              std::unexpected(std::string("channel closed")));
    EXPECT_FALSE(hub->probe_in_flight("peer"));

    const auto stopped = std::unexpected(std::string("transfer hub stopped"));
    EXPECT_EQ(handle.enqueue_send("h", 1, {}, "p"), stopped);
    EXPECT_EQ(handle.begin_pairing("h", 1, "p", std::string(kOffer), nullptr), stopped);
    EXPECT_EQ(handle.request_pull_receive("h", 1, "p"), stopped);
    EXPECT_EQ(handle.relay_send("r", "s", "c", {}, {}, "p"), stopped);
    EXPECT_EQ(handle.join_relay_inbound("r", "s", "c", {}, 0), stopped);
    EXPECT_EQ(handle.begin_crossnet_pairing("r", "s", "c", {}, std::string(kOffer), nullptr),
              stopped);
    EXPECT_EQ(handle.accept_offer(std::nullopt), stopped);
    EXPECT_EQ(handle.reject_offer(std::string("x")), stopped);

    // A running hub afterwards gets the probe again.
    UnboundedChannel<HubCommand> fresh;
    // Shares the hub state of the stopped handle but has an open channel of its own, so a leftover
    // mark for this peer would show up here as a missing command.
    HubHandle running(hub, fresh, std::thread{});
    EXPECT_TRUE(running.request_trust_probe("10.0.0.2", 39551, "peer"));
    EXPECT_EQ(drain(fresh), (std::vector<std::size_t>{kTrustProbe}));
}

// Each pairing task gets a generation of its own and the gate of the offer
// it carries: the one the engine's machine opened, not a copy, so that
// what the machine ends the task's checks refuse at once.
TEST_F(HubHandleTest, EachPairingCommandCarriesItsOffersGateAndANewGeneration) {
    const auto lan =
        std::make_shared<pairing::OfferGate>(clock, "482913", "peer", pairing::OfferRoute::Lan);
    const auto relay =
        std::make_shared<pairing::OfferGate>(clock, "777777", "", pairing::OfferRoute::Relay);
    // A cancel with no pairing open must not carry over: the begin below still gets a generation
    // that has not ended.
    hub->cancel_current_pairing();
    EXPECT_TRUE(handle.begin_pairing("10.0.0.2", 39551, "peer", std::string(kOffer), lan));
    // Read before the second begin, which opens another generation and makes that one current.
    const std::uint64_t first = hub->current_pairing();
    EXPECT_FALSE(hub->pairing_ended(first));
    EXPECT_TRUE(handle.begin_crossnet_pairing("relay:1", "s", "c", {},
                                              "CRVNP1|me|n||777777|fp|39551", relay));
    // The first pairing ends when the second is requested, although neither command has been taken
    // from the channel yet.
    EXPECT_TRUE(hub->pairing_ended(first));

    auto command = channel.try_recv();
    ASSERT_TRUE(command);
    const auto* begin = std::get_if<HubCommand::BeginPairing>(&command->value);
    ASSERT_TRUE(begin);
    // Comparing shared pointers compares addresses, so an equal but separate gate would fail here.
    EXPECT_EQ(begin->gate, lan);
    EXPECT_EQ(begin->generation, first);
    command = channel.try_recv();
    ASSERT_TRUE(command);
    const auto* crossnet = std::get_if<HubCommand::CrossnetPairing>(&command->value);
    ASSERT_TRUE(crossnet);
    EXPECT_EQ(crossnet->gate, relay);
    EXPECT_EQ(crossnet->generation, hub->current_pairing());
    EXPECT_FALSE(channel.try_recv());
}

// Cancel does its work on the shared state in the caller's thread and then posts a command. With a
// closed channel the post is lost, but the generation must still end and the parked decision must
// still be answered.
TEST_F(HubHandleTest, CancelPairingWorksOnAStoppedHubToo) {
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped" : "running");
        UnboundedChannel<HubCommand> ch;
        HubHandle h(hub, ch, std::thread{});
        if (stopped) {
            ch.close();
        }
        const std::uint64_t generation = hub->open_pairing();
        auto [sender, parked] = OneShotSender<bool>::make();
        ASSERT_TRUE(hub->park_pairing_decision(std::move(sender)));

        h.cancel_pairing();
        EXPECT_TRUE(hub->pairing_ended(generation));
        // The wait is zero, so the answer has to be there when cancel_pairing returns. It is an
        // explicit false, not the empty result of a decision dropped without an answer.
        EXPECT_EQ(parked.recv_blocking(0ms), false);
        EXPECT_EQ(drain(ch),
                  stopped ? std::vector<std::size_t>{} : std::vector<std::size_t>{kCancelPairing});
    }
}

TEST_F(HubHandleTest, CommandsCarryTheirPayloadInOrder) {
    ASSERT_TRUE(handle.enqueue_send("10.0.0.2", 40000, {{"/a", "a"}}, "peer"));
    ASSERT_TRUE(handle.accept_offer(std::string("o1")));
    ASSERT_TRUE(handle.reject_offer(std::nullopt));
    auto send = channel.try_recv();
    ASSERT_TRUE(send);
    const auto& s = std::get<HubCommand::Send>(send->value);
    EXPECT_EQ(s.host, "10.0.0.2");
    EXPECT_EQ(s.port, 40000);
    EXPECT_EQ(s.files, (std::vector<SendFileItem>{{"/a", "a"}}));
    EXPECT_EQ(s.peer_id, "peer");
    // std::get throws when the variant holds another alternative, so these two lines check the
    // order of the commands as well as the ids. A missing id must arrive as nullopt and not as an
    // empty string.
    EXPECT_EQ(std::get<HubCommand::AcceptOffer>(channel.try_recv()->value).offer_id, "o1");
    EXPECT_EQ(std::get<HubCommand::RejectOffer>(channel.try_recv()->value).offer_id, std::nullopt);
}

// ---- guards -------------------------------------------------------------------------------------

TEST(HubGuards, SessionRegistrationFinishesAndFailsAnAbandonedSession) {
    // The guard registers the session when built and removes it when destroyed. A session still in
    // an active phase at that point is marked Failed, while one that has already reached Completed
    // or Canceled keeps its phase.
    platform::FakeClock clock;
    auto hub = HubShared::create("/tmp/x", clock);
    struct Case {
        TransferPhase at_drop;
        TransferPhase after;
    };
    const Case cases[] = {
        {TransferPhase::Transferring, TransferPhase::Failed},
        {TransferPhase::Preparing, TransferPhase::Failed},
        {TransferPhase::Completed, TransferPhase::Completed},
        {TransferPhase::Canceled, TransferPhase::Canceled},
    };
    for (const auto& c : cases) {
        auto session = make_session("p", false, TransferPhase::Preparing);
        {
            SessionRegistration registration(hub, session);
            EXPECT_EQ(hub->busy_count(), 1u);
            // Set just before the scope closes, so the guard's destructor finds exactly the phase
            // under test.
            session->set_phase(c.at_drop);
        }
        EXPECT_EQ(session->phase(), c.after);
        EXPECT_EQ(hub->busy_count(), 0u);
        EXPECT_TRUE(hub->find_sessions(std::nullopt).empty());
    }
}

// Each block sets a mark, lets the guard go out of scope and looks at the hub again. The guards
// with settle() or keep() are run both with and without that call.
TEST(HubGuards, EachGuardUndoesItsMark) {
    platform::FakeClock clock;
    auto hub = HubShared::create("/tmp/x", clock);

    ASSERT_TRUE(hub->claim_queue_worker("p"));
    { QueueWorkerGuard worker(hub, "p"); }
    EXPECT_FALSE(hub->has_queue_worker("p"));

    hub->mark_probe_in_flight("p");
    { ProbeInFlightGuard probe(hub, "p"); }
    EXPECT_FALSE(hub->probe_in_flight("p"));
    // A probe that ends without settle() stores no verdict, so the next request has to probe
    // again.
    EXPECT_EQ(hub->cached_probe_verdict("p"), TrustVerdict::Unknown);
    hub->mark_probe_in_flight("p");
    {
        ProbeInFlightGuard probe(hub, "p");
        probe.settle(TrustVerdict::Trusted);
    }
    EXPECT_FALSE(hub->probe_in_flight("p"));
    EXPECT_EQ(hub->cached_probe_verdict("p"), TrustVerdict::Trusted);

    hub->receive_pending = true;
    { ReceivePendingGuard pending(hub); }
    EXPECT_FALSE(hub->receive_pending.load());
    hub->receive_pending = true;
    {
        ReceivePendingGuard pending(hub);
        // After keep() the destructor leaves the flag set, and clearing it becomes the job of
        // other code.
        pending.keep();
    }
    EXPECT_TRUE(hub->receive_pending.load());

    auto [offer, decision] = make_offer("o", "p");
    {
        PendingOfferRegistration registration(hub, std::move(offer));
        EXPECT_EQ(hub->pending_offers().size(), 1u);
    }
    EXPECT_TRUE(hub->pending_offers().empty());
    // Removing the offer destroys its sender, so the receiver sees a closed decision and not a
    // refusal.
    EXPECT_EQ(decision.recv_blocking(0ms), std::nullopt);

    {
        // Built before there is anything to clear: the guard looks at the hub when it is
        // destroyed, so it also covers a decision and an inbound offer put there during its
        // lifetime.
        ParkedPairingGuard parked(hub);
        auto [sender, receiver] = OneShotSender<bool>::make();
        hub->park_pairing_decision(std::move(sender));
        hub->set_inbound_pairing_offer(InboundPairingOffer{});
    }
    EXPECT_FALSE(hub->pairing_decision_parked());
    EXPECT_FALSE(hub->take_inbound_pairing_offer());

    const auto mine = hub->install_outbound_hold("p");
    { OutboundHoldGuard hold(hub, mine->hold_id); }
    EXPECT_FALSE(hub->has_outbound_hold());
    // The second install replaces the first hold. The guard for the old id must then do nothing,
    // or a task that ends late would cancel the hold of peer q.
    const auto old = hub->install_outbound_hold("p");
    const auto newer = hub->install_outbound_hold("q");
    { OutboundHoldGuard hold(hub, old->hold_id); }
    EXPECT_EQ(hub->outbound_hold_peer(), "q");
}

// A task dropped at a suspension point, as the hub's runtime does when it
// stops, runs its guards.
TEST(HubGuards, ADroppedTaskReleasesItsMarks) {
    platform::FakeClock clock;
    auto hub = HubShared::create("/tmp/x", clock);
    auto session = make_session("p", true, TransferPhase::Transferring);
    ASSERT_TRUE(hub->claim_queue_worker("p"));
    {
        // Declared inside the block so that it is destroyed before the checks. Destroying the
        // context destroys the suspended coroutine's frame, and with it the guards in that frame.
        asio::io_context runtime;
        asio::co_spawn(
            runtime,
            [](HubSharedPtr hub, SessionPtr session) -> asio::awaitable<void> {
                QueueWorkerGuard worker(hub, "p");
                SessionRegistration registration(hub, session);
                asio::steady_timer never(co_await asio::this_coro::executor);
                never.expires_after(24h);
                auto wait = never.async_wait(asio::use_awaitable);
                co_await std::move(wait);
            }(hub, session),
            asio::detached);
        // poll() runs what is ready and returns without waiting, which takes the coroutine past
        // both guards and up to the timer.
        runtime.poll();
        EXPECT_EQ(hub->busy_count(), 1u);
    }
    EXPECT_FALSE(hub->has_queue_worker("p"));
    EXPECT_EQ(hub->busy_count(), 0u);
    EXPECT_EQ(session->phase(), TransferPhase::Failed);
}

// A cancel reaches the hub thread after the caller has begun the next
// pairing: it must end the pairing it was posted for and not the new one.
TEST_F(HubHandleTest, ALateCancelEndsOnlyThePairingItWasFor) {
    ASSERT_TRUE(handle.begin_pairing("10.0.0.2", 39551, "peer", std::string(kOffer), nullptr));
    // Ends the first pairing at once and also queues a command that carries the first generation.
    // The queue then holds begin, cancel, begin.
    handle.cancel_pairing();
    ASSERT_TRUE(handle.begin_pairing("10.0.0.2", 39551, "peer", std::string(kOffer), nullptr));

    std::vector<std::uint64_t> dials;
    while (auto command = channel.try_recv()) {
        // What the hub thread does with each command, in the order posted.
        if (auto* begin = std::get_if<HubCommand::BeginPairing>(&command->value)) {
            dials.push_back(begin->generation);
        } else if (auto* cancel = std::get_if<HubCommand::CancelPairing>(&command->value)) {
            // By now the second generation is current, so a cancel that ignored the number it
            // carries would end the wrong pairing.
            hub->cancel_pairing(cancel->generation);
        }
    }
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_TRUE(hub->pairing_ended(dials[0]));
    EXPECT_FALSE(hub->pairing_ended(dials[1]));
}

// Works on the hub alone, without handle or channel. A generation has ended once it was canceled
// or is no longer the current one.
TEST(PairingSlot, EachGenerationEndsOnlyByItsOwnCancelOrANewPairing) {
    platform::FakeClock clock;
    auto hub = HubShared::create("/tmp/crvn-inbox", clock);
    const std::uint64_t first = hub->open_pairing();
    EXPECT_FALSE(hub->pairing_ended(first));
    const std::uint64_t second = hub->open_pairing();
    EXPECT_TRUE(hub->pairing_ended(first)) << "a new pairing supersedes the earlier dial";
    hub->cancel_pairing(first);
    EXPECT_FALSE(hub->pairing_ended(second)) << "a stale cancel is ignored";
    hub->cancel_pairing(second);
    EXPECT_TRUE(hub->pairing_ended(second));
    const std::uint64_t third = hub->open_pairing();
    EXPECT_FALSE(hub->pairing_ended(third)) << "a canceled slot opens again";
    // Takes no generation and ends whichever pairing is open, unlike cancel_pairing, which needs
    // the matching number.
    hub->cancel_current_pairing();
    EXPECT_TRUE(hub->pairing_ended(third));
}

}  // namespace
}  // namespace crvn::transfer_hub
