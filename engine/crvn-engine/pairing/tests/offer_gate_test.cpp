// The offer's gate: the rules the hub's tasks check an answer by, and the
// one count of wrong codes on the relay pipe that the gate and the pairing
// machine share.
#include <crvn/pairing/offer_gate.h>
#include <crvn/pairing/pairing_machine.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace crvn::pairing {
namespace {

using discovery::PairingEvent;
using discovery::TextCarrier;
using discovery::TextKind;
using namespace std::chrono_literals;
using R = GateCheck;

// The LAN row of the shared-gate test spells this code out in its text, so the two have to change
// together.
constexpr const char* kCode = "123456";

// Each row gets its own clock and gate, so no wrong code or elapsed time carries over. The row
// with a closed gate, a wrong device and a wrong code shows which rule speaks first.
TEST(OfferGate, EachAnswerIsCheckedByTheRulesInOrder) {
    struct Case {
        const char* name;
        // The id the gate expects; an empty one lets any sender through to the code check.
        std::string recipient;
        bool closed;
        std::chrono::nanoseconds elapsed;
        std::string from;
        std::string code;
        R expected;
    };
    // The window is written out as 120 s, not taken from kOfferAnswerWindow, so changing the
    // constant shows up here. 120 s is still in time and one nanosecond more is not.
    const Case cases[] = {
        {"accepted", "peer", false, 0s, "peer", kCode, R::Accepted},
        {"accepted at the end of the window", "peer", false, 120s, "peer", kCode, R::Accepted},
        {"window closed", "peer", false, 120s + 1ns, "peer", kCode, R::NoSession},
        {"closed", "peer", true, 0s, "peer", kCode, R::NoSession},
        {"another device", "peer", false, 0s, "intruder", kCode, R::WrongPeer},
        {"another code", "peer", false, 0s, "peer", "654321", R::SasMismatch},
        {"empty code", "peer", false, 0s, "peer", "", R::SasMismatch},
        {"recipient unknown: any device", "", false, 0s, "anyone", kCode, R::Accepted},
        {"gone before the wrong device", "peer", true, 0s, "intruder", "654321", R::NoSession},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeClock clock;
        OfferGate gate(clock, kCode, c.recipient, OfferRoute::Lan);
        if (c.closed) {
            gate.close();
        }
        clock.advance(c.elapsed);
        // check comes before and after accept to show that neither of them moves a LAN gate on. A
        // wrong code in a row is counted once, by accept, which is too few to lock.
        EXPECT_EQ(gate.check(c.from, c.code, OfferRoute::Lan), c.expected);
        EXPECT_EQ(gate.accept(c.from, c.code, OfferRoute::Lan), c.expected);
        // A LAN answer is a hint until the engine proved its sender: the
        // gate stays as it was (the engine closes it), for the genuine one.
        EXPECT_EQ(gate.check(c.from, c.code, OfferRoute::Lan), c.expected);
        // matches looks at the gate's own code alone, so it holds in the rows with an intruder or
        // a wrong code too, and fails only when the gate is no longer open.
        EXPECT_EQ(gate.matches(kCode), c.expected != R::NoSession);
    }
}

// Both routes run through the same steps, so the count and the lock-out must work alike; they part
// only after an accepted answer.
TEST(OfferGate, WrongCodesLockTheOfferAndOnlyItsOwnCarrierAnswersIt) {
    for (const OfferRoute route : {OfferRoute::Lan, OfferRoute::Relay}) {
        SCOPED_TRACE(route == OfferRoute::Lan ? "lan" : "relay");
        const OfferRoute other = route == OfferRoute::Lan ? OfferRoute::Relay : OfferRoute::Lan;
        platform::FakeClock clock;
        OfferGate gate(clock, kCode, route == OfferRoute::Lan ? "peer" : "", route);
        // The other carrier is never compared, the right code included, and
        // costs the offer no attempt.
        for (int i = 0; i < 10; ++i) {
            // Twenty tries by the other carrier leave the count at 0. If they cost attempts, the
            // first wrong code below would already find the offer locked.
            EXPECT_EQ(gate.accept("peer", kCode, other), R::WrongCarrier);
            EXPECT_EQ(gate.accept("peer", "000000", other), R::WrongCarrier);
        }
        EXPECT_EQ(gate.accept("peer", "000001", route), R::SasMismatch);
        EXPECT_EQ(gate.accept("peer", "000002", route), R::SasMismatch);
        EXPECT_FALSE(gate.locked());
        // The third wrong code sets the lock but is itself still answered as a mismatch; the
        // answer after it is the first to hear Locked, even with the right code.
        EXPECT_EQ(gate.accept("peer", "000003", route), R::SasMismatch);
        EXPECT_TRUE(gate.locked());
        EXPECT_EQ(gate.accept("peer", kCode, route), R::Locked);
        // One nanosecond short of kAnswerLockout the gate is still locked, and at exactly that
        // time it is free. The tries made while locked do not prolong it.
        clock.advance(kAnswerLockout - 1ns);
        EXPECT_EQ(gate.accept("peer", kCode, route), R::Locked);
        // The carrier is judged before the lock, so the other one does not learn that the offer is
        // locked.
        EXPECT_EQ(gate.check("peer", kCode, other), R::WrongCarrier);
        clock.advance(1ns);
        EXPECT_EQ(gate.accept("peer", kCode, route), R::Accepted);
        // The relay pipe's answer ends the offer; a LAN one waits for its proof.
        EXPECT_EQ(gate.check("peer", kCode, route),
                  route == OfferRoute::Relay ? R::NoSession : R::Accepted);
        EXPECT_EQ(gate.matches(kCode), route == OfferRoute::Lan);
    }
}

TEST(OfferGate, AnAcceptedLanAnswerStartsTheCountAgain) {
    platform::FakeClock clock;
    OfferGate gate(clock, kCode, "peer", OfferRoute::Lan);
    EXPECT_EQ(gate.accept("peer", "000001", OfferRoute::Lan), R::SasMismatch);
    EXPECT_EQ(gate.accept("peer", "000002", OfferRoute::Lan), R::SasMismatch);
    // The count goes 1, 2, then back to 0 here, and the next wrong code makes it 1. Without the
    // reset that code would be the third and lock the gate.
    EXPECT_EQ(gate.accept("peer", kCode, OfferRoute::Lan), R::Accepted);
    EXPECT_EQ(gate.accept("peer", "000003", OfferRoute::Lan), R::SasMismatch);
    EXPECT_FALSE(gate.locked());
}

TEST(OfferGate, MatchesOnlyItsOwnNonEmptyCodeWhileOpen) {
    platform::FakeClock clock;
    OfferGate gate(clock, kCode, "peer", OfferRoute::Lan);
    EXPECT_FALSE(gate.matches(""));
    // The first five digits of the code are not enough: the whole of it has to match.
    EXPECT_FALSE(gate.matches("12345"));
    EXPECT_TRUE(gate.matches(kCode));
    EXPECT_TRUE(gate.open());
    clock.advance(kOfferAnswerWindow + 1ns);
    EXPECT_FALSE(gate.matches(kCode));
    EXPECT_FALSE(gate.open());

    // The clock has already moved on, but this gate opens at the present time, so it is close and
    // not the window that makes it refuse.
    OfferGate closed(clock, kCode, "peer", OfferRoute::Lan);
    closed.close();
    EXPECT_FALSE(closed.matches(kCode));
    EXPECT_FALSE(closed.open());
}

// The machine and the hub's relay task judge the same offer through one
// gate: one count of wrong codes on the pipe, one end. `held` is the gate
// the hub's task took when the offer began.
struct Shared {
    platform::FakeClock& clock;
    PairingMachine& machine;
    // Shared ownership keeps this gate alive after the machine lets go of its own pointer, so a
    // test can still ask it once the offer has ended.
    std::shared_ptr<OfferGate> held;

    // A relay answer read by the machine (as the engine would post it).
    AnswerVerdict machine_reads(const std::string& code) {
        // The source is empty, as a pipe gives no address, and the relay offers here have an empty
        // host to go with it.
        return machine.take(PairingEvent{TextCarrier::RelayPipe, TextKind::ByTag, "", false,
                                         "CRVNPA|ssss|me|" + code});
    }
    // A relay answer judged by the hub's task, at the gate it holds.
    R hub_reads(const std::string& code) { return held->accept("ssss", code, OfferRoute::Relay); }
};

// Each row acts on an offer through the machine, the held gate or both, and then puts the right
// code to each side. If the machine kept a count or an end of its own, the two answers would
// differ.
TEST(OfferGate, TheMachineAndTheHubShareOneGate) {
    struct Case {
        const char* name;
        OfferRoute route;
        std::function<void(Shared&)> act;
        // The right code afterwards: at the gate the hub holds, and as the
        // machine reads it.
        R at_held_gate;
        AnswerVerdict machine;
        // At the gate of the offer out afterwards, when another one opened.
        std::optional<R> at_new_gate = std::nullopt;
    };
    // Makes six digits from one: wrong(2) is "000002". A number of two digits would give a code of
    // seven.
    const auto wrong = [](int n) { return "00000" + std::to_string(n); };
    const Case cases[] = {
        {"wrong codes on the pipe lock the machine's view too", OfferRoute::Relay,
         [&](Shared& s) {
             for (int i = 1; i <= 3; ++i) {
                 EXPECT_EQ(s.hub_reads(wrong(i)), R::SasMismatch);
             }
         },
         R::Locked, AnswerVerdict::Locked},
        {"wrong codes the machine read lock the hub's check", OfferRoute::Relay,
         [&](Shared& s) {
             for (int i = 1; i <= 3; ++i) {
                 EXPECT_EQ(s.machine_reads(wrong(i)), AnswerVerdict::SasMismatch);
             }
         },
         R::Locked, AnswerVerdict::Locked},
        {"wrong codes split between the two are one count", OfferRoute::Relay,
         [&](Shared& s) {
             // The hub counts 1, the machine 2 and the hub 3, which locks. With separate counts
             // they would stand at 2 and 1 and neither side would be locked.
             EXPECT_EQ(s.hub_reads(wrong(1)), R::SasMismatch);
             EXPECT_EQ(s.machine_reads(wrong(2)), AnswerVerdict::SasMismatch);
             EXPECT_EQ(s.hub_reads(wrong(3)), R::SasMismatch);
         },
         R::Locked, AnswerVerdict::Locked},
        {"two wrong codes lock nothing", OfferRoute::Relay,
         [&](Shared& s) {
             EXPECT_EQ(s.hub_reads(wrong(1)), R::SasMismatch);
             EXPECT_EQ(s.machine_reads(wrong(2)), AnswerVerdict::SasMismatch);
         },
         R::Accepted, AnswerVerdict::Queued},
        {"the lock-out runs out for both", OfferRoute::Relay,
         [&](Shared& s) {
             for (int i = 1; i <= 3; ++i) {
                 (void)s.hub_reads(wrong(i));
             }
             // The offer must still be open after this step for the right code to pass, so
             // kAnswerLockout may not be longer than kOfferAnswerWindow.
             s.clock.advance(kAnswerLockout);
         },
         R::Accepted, AnswerVerdict::Queued},
        {"ended in the machine", OfferRoute::Relay, [](Shared& s) { s.machine.end_offer(); },
         R::NoSession, AnswerVerdict::NoOffer},
        {"cancelled by the user", OfferRoute::Relay, [](Shared& s) { s.machine.cancel(); },
         R::NoSession, AnswerVerdict::NoOffer},
        {"rejected on the pipe", OfferRoute::Relay,
         [](Shared& s) {
             EXPECT_EQ(s.machine.take(PairingEvent{TextCarrier::RelayPipe, TextKind::ByTag, "",
                                                   false, "CRVNPR|ssss|me"}),
                       AnswerVerdict::Ended);
         },
         R::NoSession, AnswerVerdict::NoOffer},
        {"expired in the machine", OfferRoute::Relay,
         [](Shared& s) {
             s.clock.advance(kOfferAnswerWindow + 1ns);
             // expire has to be called for the machine to drop its gate; time alone only makes
             // offer give null.
             EXPECT_TRUE(s.machine.expire());
         },
         R::NoSession, AnswerVerdict::NoOffer},
        {"a new offer does not inherit the old lock-out", OfferRoute::Relay,
         [&](Shared& s) {
             for (int i = 1; i <= 3; ++i) {
                 (void)s.hub_reads(wrong(i));
             }
             // The held gate is both locked and closed by now. It answers NoSession, while the new
             // gate starts with no wrong codes and accepts.
             s.machine.begin_offer(OfferTarget{"", "", 0, kCode, OfferRoute::Relay});
         },
         R::NoSession, AnswerVerdict::Queued, R::Accepted},
        {"a LAN offer proved by its answer", OfferRoute::Lan,
         [](Shared& s) {
             // The source is the offer's own host and the recipient is the local id set below; a
             // change to either one would turn the answer away before it is queued.
             ASSERT_EQ(s.machine.take(PairingEvent{TextCarrier::Listener, TextKind::ByTag,
                                                   "10.0.0.2", false, "CRVNPA|peer|me|123456"}),
                       AnswerVerdict::Queued);
             // proof_result needs an answer that was handed out first; without this call it would
             // be Stale. A failed ASSERT leaves only this lambda, and the checks after act still
             // run.
             ASSERT_TRUE(s.machine.next_to_prove());
             EXPECT_EQ(s.machine.proof_result("peer", true), ProofOutcome::Completed);
         },
         R::NoSession, AnswerVerdict::NoOffer},
        {"a LAN offer replaced by a cross-network one", OfferRoute::Lan,
         [](Shared& s) {
             s.machine.begin_offer(OfferTarget{"", "", 0, kCode, OfferRoute::Relay});
         },
         R::NoSession, AnswerVerdict::Queued, R::Accepted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeClock clock;
        PairingMachine machine(clock);
        machine.set_local_id("me");
        machine.begin_offer(c.route == OfferRoute::Lan
                                ? OfferTarget{"peer", "10.0.0.2", 39551, kCode, OfferRoute::Lan}
                                : OfferTarget{"", "", 0, kCode, OfferRoute::Relay});
        // The gate is taken before act runs, as a hub task would take it at the start; afterwards
        // the machine may have another one or none.
        Shared s{clock, machine, machine.gate()};
        ASSERT_TRUE(s.held);
        c.act(s);
        const std::string from = c.route == OfferRoute::Lan ? "peer" : "ssss";
        // check is used here because it leaves the gate as it is. On a relay offer accept would
        // end it, and the machine's reading on the next line would find no offer.
        EXPECT_EQ(s.held->check(from, kCode, c.route), c.at_held_gate);
        EXPECT_EQ(s.machine_reads(kCode), c.machine);
        if (c.at_new_gate) {
            ASSERT_TRUE(machine.gate());
            // The new offer must have a gate of its own: reopening the held one would let a task
            // from the old offer answer the new one.
            ASSERT_NE(machine.gate(), s.held);
            EXPECT_EQ(machine.gate()->check("ssss", kCode, OfferRoute::Relay), *c.at_new_gate);
        } else if (c.at_held_gate == R::NoSession) {
            EXPECT_FALSE(machine.gate());
        } else {
            // Wrong codes and lock-outs do not replace the gate, so the machine still has the very
            // one the hub holds.
            EXPECT_EQ(machine.gate(), s.held);
        }
    }
}

}  // namespace
}  // namespace crvn::pairing
