// The outbound pairing machine alone: every answer from every carrier and
// from the offered device's own address, from another host, and under a
// forged source, and the orders in which they matter.
#include <crvn/pairing/pairing_machine.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crvn::pairing {
namespace {

using discovery::PairingEvent;
using discovery::TextCarrier;
using discovery::TextKind;
using namespace std::chrono_literals;

constexpr const char* kLocal = "aaaa-local";
constexpr const char* kPeer = "bbbb-peer";
constexpr const char* kPeerHost = "10.0.0.2";
constexpr const char* kOther = "10.0.0.9";
constexpr const char* kSas = "123456";

std::string ack(std::string from, std::string sas = kSas, std::string to = kLocal) {
    return "CRVNPA|" + from + "|" + to + "|" + sas;
}
std::string reject(std::string from, std::string to = kLocal) {
    return "CRVNPR|" + from + "|" + to;
}
PairingEvent ev(TextCarrier carrier, std::string source, std::string text,
                TextKind kind = TextKind::ByTag) {
    return PairingEvent{carrier, kind, std::move(source), false, std::move(text)};
}

OfferTarget lan_offer(std::string id = kPeer) {
    return OfferTarget{std::move(id), kPeerHost, 39551, kSas, OfferRoute::Lan};
}
OfferTarget relay_offer() {
    return OfferTarget{"", "", 0, kSas, OfferRoute::Relay};
}

class Machine : public ::testing::Test {
  protected:
    Machine() : machine(clock) { machine.set_local_id(kLocal); }
    platform::FakeClock clock;
    PairingMachine machine;
};

struct Row {
    const char* name;
    OfferTarget offer;
    PairingEvent event;
    AnswerVerdict verdict;
    bool offer_stays;
};

// One event against a fresh offer: what it is taken as, and whether the
// offer survives it.
TEST_F(Machine, EachAnswerFromEachCarrierAndSource) {
    using enum TextCarrier;
    using V = AnswerVerdict;
    const std::vector<Row> rows = {
        // Acknowledgements of a LAN offer to a known device.
        {"ack datagram from the peer's address", lan_offer(), ev(Datagram, kPeerHost, ack(kPeer)),
         V::Queued, true},
        {"ack datagram under the peer's id from elsewhere (a claim, proved later)", lan_offer(),
         ev(Datagram, kOther, ack(kPeer)), V::Queued, true},
        {"ack datagram forged at the peer's address under another id", lan_offer(),
         ev(Datagram, kPeerHost, ack("xxxx")), V::WrongPeer, true},
        {"ack DNS-SD record", lan_offer(), ev(DnsSd, kPeerHost, ack(kPeer)), V::Queued, true},
        {"ack over TCP from the peer's address", lan_offer(), ev(Listener, kPeerHost, ack(kPeer)),
         V::Queued, true},
        {"ack over TCP from another host under the peer's id", lan_offer(),
         ev(Listener, kOther, ack(kPeer)), V::WrongSource, true},
        {"ack on the offer's own connection, no sender named", lan_offer(),
         ev(OfferConnection, kPeerHost, "CRVNPA||x|123456", TextKind::Ack), V::Queued, true},
        {"ack with the wrong code", lan_offer(), ev(Listener, kPeerHost, ack(kPeer, "654321")),
         V::SasMismatch, true},
        {"ack with no code", lan_offer(), ev(Datagram, kPeerHost, ack(kPeer, "")), V::SasMismatch,
         true},
        {"ack on a relay pipe for a LAN offer", lan_offer(), ev(RelayPipe, "", ack(kPeer)),
         V::WrongCarrier, true},
        {"ack to another device", lan_offer(), ev(Datagram, kPeerHost, ack(kPeer, kSas, "cccc")),
         V::NotForUs, true},
        {"ack from this device itself", lan_offer(), ev(Datagram, kPeerHost, ack(kLocal)),
         V::NotForUs, true},
        {"not a pairing text", lan_offer(), ev(Datagram, kPeerHost, "CRVNB1|x"), V::Malformed,
         true},
        // Acknowledgements of an offer made to an address (manual connect).
        {"address offer: ack over TCP from another host, fresh id", lan_offer(""),
         ev(Listener, kOther, ack("xxxx")), V::WrongSource, true},
        {"address offer: ack datagram claiming the address, fresh id", lan_offer(""),
         ev(Datagram, kPeerHost, ack("xxxx")), V::Queued, true},
        {"address offer: ack datagram from elsewhere", lan_offer(""),
         ev(Datagram, kOther, ack("xxxx")), V::WrongSource, true},
        {"address offer: ack over TCP from the address", lan_offer(""),
         ev(Listener, kPeerHost, ack(kPeer)), V::Queued, true},
        // Rejections of a LAN offer.
        {"reject datagram from the peer's address is a hint", lan_offer(),
         ev(Datagram, kPeerHost, reject(kPeer)), V::Hint, true},
        {"reject datagram under the peer's id from elsewhere", lan_offer(),
         ev(Datagram, kOther, reject(kPeer)), V::WrongSource, true},
        {"reject over TCP from another host under the peer's id", lan_offer(),
         ev(Listener, kOther, reject(kPeer)), V::WrongSource, true},
        {"reject over TCP from the peer's address, other id", lan_offer(),
         ev(Listener, kPeerHost, reject("xxxx")), V::WrongPeer, true},
        {"reject over TCP from the peer's address", lan_offer(),
         ev(Listener, kPeerHost, reject(kPeer)), V::Ended, false},
        {"reject on the offer's own connection", lan_offer(),
         ev(OfferConnection, kPeerHost, "CRVNPR|", TextKind::Reject), V::Ended, false},
        {"reject on a relay pipe for a LAN offer", lan_offer(), ev(RelayPipe, "", reject(kPeer)),
         V::WrongCarrier, true},
        {"reject datagram to another device", lan_offer(),
         ev(Datagram, kPeerHost, reject(kPeer, "cccc")), V::NotForUs, true},
        {"reject over TCP naming another recipient (only its sender is read)", lan_offer(),
         ev(Listener, kPeerHost, reject(kPeer, "10.0.0.1:39551")), V::Ended, false},
        // A cross-network offer: its relay pipe only.
        {"relay: ack on the pipe", relay_offer(), ev(RelayPipe, "", ack("ssss")), V::Queued, true},
        {"relay: ack on the pipe without a sender id", relay_offer(),
         ev(RelayPipe, "", ack("local")), V::Malformed, true},
        {"relay: ack on the pipe with an empty sender", relay_offer(), ev(RelayPipe, "", ack("")),
         V::Malformed, true},
        {"relay: ack over TCP on the LAN", relay_offer(), ev(Listener, kOther, ack("ssss")),
         V::WrongCarrier, true},
        {"relay: ack datagram on the LAN", relay_offer(), ev(Datagram, kOther, ack("ssss")),
         V::WrongCarrier, true},
        {"relay: reject over TCP on the LAN, made-up id", relay_offer(),
         ev(Listener, kOther, reject("made-up")), V::WrongCarrier, true},
        {"relay: reject datagram", relay_offer(), ev(Datagram, kOther, reject("made-up")),
         V::WrongCarrier, true},
        {"relay: reject on the pipe", relay_offer(), ev(RelayPipe, "", reject("ssss")), V::Ended,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A machine of its own: an earlier row's rejection would make this
        // one a copy of it.
        PairingMachine fresh(clock);
        fresh.set_local_id(kLocal);
        fresh.begin_offer(row.offer);
        const auto verdict = fresh.take(row.event);
        EXPECT_EQ(verdict, row.verdict) << to_string(verdict);
        EXPECT_EQ(fresh.offer() != nullptr, row.offer_stays);
    }
}

TEST_F(Machine, NothingAnswersWithoutAnOfferOrAfterItsWindow) {
    EXPECT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
              AnswerVerdict::NoOffer);
    machine.begin_offer(lan_offer());
    clock.advance(kOfferAnswerWindow + 1s);
    EXPECT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
              AnswerVerdict::NoOffer);
    EXPECT_TRUE(machine.expire());
    EXPECT_FALSE(machine.expire());
}

// What happens to the offer just before a tick of its datagram schedule.
enum class Before : std::uint8_t {
    Nothing,
    PeerMoved,        // the peer's entry was heard at another LAN address
    PeerOffLan,       // ... at a link-local address
    PeerGone,         // the entry left the table
    RejectHint,       // a rejection datagram from the peer's address
    RejectTcp,        // the peer's rejection over TCP from its address
    Proved,           // the peer's answer, proved
    ProofFailed,      // an answer in its name that failed its proof
    Cancelled,        // the user cancelled
    ReplacedByRelay,  // a cross-network offer took its place
    Restarted,        // discovery restarted
};

struct ResendStep {
    std::chrono::milliseconds at;  // after the offer began
    Before before = Before::Nothing;
};

struct ResendRow {
    const char* name;
    std::vector<ResendStep> steps;
    // Where each step's datagram went ("host:port"), "" where none was due.
    std::vector<std::string> sent;
    int expiries = 0;  // times the schedule said it ran out with the window
    bool answerable = true;
};

// The offer's datagrams: the first at once, then one a second after the
// last to the peer's newest LAN address, while the offer is answerable; and
// whatever ends the offer ends them.
TEST_F(Machine, TheOfferDatagramIsResentUntilTheOfferEnds) {
    using B = Before;
    using std::chrono::milliseconds;
    const std::string home = std::string(kPeerHost) + ":39551";
    const std::string moved = "10.0.0.3:40000";
    const std::vector<ResendRow> rows = {
        {"not again within the second", {{999ms}}, {""}},
        {"again a second after the last", {{1000ms}}, {home}},
        {"a second after the last one sent, not the first",
         {{1500ms}, {2400ms}, {2500ms}},
         {home, "", home}},
        {"to the peer's newest address", {{1000ms, B::PeerMoved}, {2000ms}}, {moved, moved}},
        {"an entry heard at a link-local address keeps the last one",
         {{1000ms, B::PeerMoved}, {2000ms, B::PeerOffLan}},
         {moved, moved}},
        {"an entry gone keeps the last address", {{1000ms, B::PeerGone}}, {home}},
        {"due at the window's last instant, over past it",
         {{120'000ms}, {120'001ms}, {121'000ms}},
         {home, "", ""},
         1,
         false},
        {"a rejection datagram is only a hint", {{1000ms, B::RejectHint}}, {home}},
        {"ended by the peer's rejection over TCP",
         {{1000ms, B::RejectTcp}, {121'000ms}},
         {"", ""},
         0,
         false},
        {"ended by the proved answer", {{1000ms, B::Proved}}, {""}, 0, false},
        {"an answer that failed its proof leaves it", {{1000ms, B::ProofFailed}}, {home}},
        {"ended by a cancel", {{1000ms, B::Cancelled}}, {""}, 0, false},
        {"ended by a cross-network offer in its place", {{1000ms, B::ReplacedByRelay}}, {""}},
        {"stopped by a discovery restart; the offer stands", {{1000ms, B::Restarted}}, {""}},
    };
    for (const ResendRow& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(row.steps.size(), row.sent.size());
        platform::FakeClock own;
        PairingMachine m(own);
        m.set_local_id(kLocal);
        const auto start = own.now_steady();
        std::optional<EntryAddress> entry = EntryAddress{kPeerHost, 39551};
        const EntryLookup where = [&](std::string_view id) {
            return id == kPeer ? entry : std::nullopt;
        };
        m.begin_offer(lan_offer());
        m.send_offer_by_datagram(OfferDatagram{kPeer, kSas, kPeerHost, 39551});
        EXPECT_EQ(m.offer_datagram_due(where), (OfferDatagram{kPeer, kSas, kPeerHost, 39551}))
            << "the first one at once";
        int expiries = 0;
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const ResendStep& step = row.steps[i];
            own.advance(step.at - (own.now_steady() - start));
            const auto answer = [&](bool proven) {
                ASSERT_EQ(m.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
                          AnswerVerdict::Queued);
                ASSERT_TRUE(m.next_to_prove());
                (void)m.proof_result(kPeer, proven);
            };
            switch (step.before) {
                case B::Nothing:
                    break;
                case B::PeerMoved:
                    entry = EntryAddress{"10.0.0.3", 40000};
                    break;
                case B::PeerOffLan:
                    entry = EntryAddress{"169.254.3.4", 39551};
                    break;
                case B::PeerGone:
                    entry.reset();
                    break;
                case B::RejectHint:
                    ASSERT_EQ(m.take(ev(TextCarrier::Datagram, kPeerHost, reject(kPeer))),
                              AnswerVerdict::Hint);
                    break;
                case B::RejectTcp:
                    ASSERT_EQ(m.take(ev(TextCarrier::Listener, kPeerHost, reject(kPeer))),
                              AnswerVerdict::Ended);
                    break;
                case B::Proved:
                    answer(true);
                    break;
                case B::ProofFailed:
                    answer(false);
                    break;
                case B::Cancelled:
                    m.cancel();
                    break;
                case B::ReplacedByRelay:
                    m.begin_offer(relay_offer());
                    break;
                case B::Restarted:
                    m.stop_offer_datagrams();
                    break;
            }
            if (const auto to = m.expire_offer_datagrams()) {
                EXPECT_EQ(*to, kPeer);
                ++expiries;
            }
            const auto due = m.offer_datagram_due(where);
            EXPECT_EQ(due ? due->host + ":" + std::to_string(due->port) : std::string(),
                      row.sent[i])
                << "step " << i;
            if (due) {
                EXPECT_EQ(due->to_id, kPeer);
                EXPECT_EQ(due->sas, kSas);
            }
        }
        EXPECT_EQ(expiries, row.expiries);
        EXPECT_EQ(m.offer() != nullptr, row.answerable);
    }
}

// Forged acknowledgements never push the offered device's own answer out,
// whichever comes first, and its answer is proved first.
TEST_F(Machine, TheOfferedAddressIsProvedFirstWhateverTheOrder) {
    for (const bool genuine_first : {true, false}) {
        SCOPED_TRACE(genuine_first ? "genuine first" : "forgeries first");
        machine.begin_offer(lan_offer(""));
        const auto genuine = ev(TextCarrier::Listener, kPeerHost, ack(kPeer));
        if (genuine_first) {
            ASSERT_EQ(machine.take(genuine), AnswerVerdict::Queued);
        }
        for (int i = 0; i < 40; ++i) {
            // Fresh ids under the overheard code, source forged as the peer's.
            (void)machine.take(ev(TextCarrier::Datagram, kPeerHost, ack("x" + std::to_string(i))));
            // And over TCP from the attacker's own address.
            EXPECT_EQ(machine.take(ev(TextCarrier::Listener, kOther, ack("y" + std::to_string(i)))),
                      AnswerVerdict::WrongSource);
        }
        if (!genuine_first) {
            ASSERT_EQ(machine.take(genuine), AnswerVerdict::Queued);
        }
        EXPECT_LE(machine.waiting_answers(), kMaxOfferAnswers);
        const auto first = machine.next_to_prove();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->from_id, kPeer);
        EXPECT_EQ(first->carrier, TextCarrier::Listener);
        EXPECT_FALSE(machine.next_to_prove()) << "one proof at a time";
        EXPECT_EQ(machine.proof_result(kPeer, true), ProofOutcome::Completed);
        EXPECT_EQ(machine.offer(), nullptr);
    }
}

// A failed proof drops every copy of that sender's claim and lets the next
// answer be proved; the genuine one, proved later, completes.
TEST_F(Machine, AFailedProofGivesTheNextAnswerItsTurn) {
    machine.begin_offer(lan_offer(""));
    ASSERT_EQ(machine.take(ev(TextCarrier::Datagram, kPeerHost, ack("forger"))),
              AnswerVerdict::Queued);
    ASSERT_EQ(machine.take(ev(TextCarrier::DnsSd, kPeerHost, ack("forger"))), AnswerVerdict::Known);
    const auto first = machine.next_to_prove();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->from_id, "forger");
    // The genuine answer arrives while the forger is proved.
    ASSERT_EQ(machine.take(ev(TextCarrier::Datagram, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    EXPECT_EQ(machine.proof_result("someone else", false), ProofOutcome::Stale);
    EXPECT_EQ(machine.proof_result("forger", false), ProofOutcome::Failed);
    const auto next = machine.next_to_prove();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->from_id, kPeer);
    EXPECT_EQ(machine.proof_result(kPeer, true), ProofOutcome::Completed);
}

// Each proof dials the offered device: a host that repeats a forged answer
// gets it proved again no sooner than the retry gap, while the device's own
// answer from where it is known, or by another carrier, is proved at once.
TEST_F(Machine, ARepeatedForgedAnswerIsProvedAgainOnlyAfterTheRetryGap) {
    machine.begin_offer(lan_offer());
    const auto forged = ev(TextCarrier::Datagram, kOther, ack(kPeer));
    ASSERT_EQ(machine.take(forged), AnswerVerdict::Queued);
    ASSERT_EQ(machine.next_to_prove()->source, kOther);
    EXPECT_EQ(machine.proof_result(kPeer, false), ProofOutcome::Failed);
    int proofs = 0;
    for (int i = 0; i < 40; ++i) {
        clock.advance(100ms);
        (void)machine.take(forged);
        if (machine.next_to_prove()) {
            ++proofs;
            EXPECT_EQ(machine.proof_result(kPeer, false), ProofOutcome::Failed);
        }
    }
    static_assert(kProofRetryGap > 4s);
    EXPECT_EQ(proofs, 0) << "4 s of copies, within the gap";
    clock.advance(kProofRetryGap);
    ASSERT_TRUE(machine.next_to_prove());
    EXPECT_EQ(machine.proof_result(kPeer, false), ProofOutcome::Failed);
    // The forged answer is held; the device's own answers are not.
    for (const auto& genuine : {ev(TextCarrier::Datagram, kPeerHost, ack(kPeer)),
                                ev(TextCarrier::Listener, kPeerHost, ack(kPeer))}) {
        ASSERT_EQ(machine.take(forged), AnswerVerdict::Queued);
        ASSERT_EQ(machine.take(genuine), AnswerVerdict::Queued);
        const auto next = machine.next_to_prove();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->source, kPeerHost);
        EXPECT_EQ(machine.proof_result(kPeer, false), ProofOutcome::Failed);
    }
    // A TCP answer from the offered device's host is never held, even after
    // its own proof failed a moment ago.
    ASSERT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    ASSERT_TRUE(machine.next_to_prove());
    EXPECT_EQ(machine.proof_result(kPeer, true), ProofOutcome::Completed);
}

// A proof's reply counts only under the ticket its answer was handed out
// with: one for an earlier proof of the same id, or one that comes after
// the answers were dropped, answers nothing.
TEST_F(Machine, AProofReplyCountsOnlyUnderItsOwnTicket) {
    machine.begin_offer(lan_offer());
    ASSERT_EQ(machine.take(ev(TextCarrier::Datagram, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    ASSERT_TRUE(machine.next_to_prove());
    const auto first = machine.proof_ticket();
    EXPECT_EQ(machine.proof_result(first, kPeer, false), ProofOutcome::Failed);
    ASSERT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    ASSERT_TRUE(machine.next_to_prove());
    const auto second = machine.proof_ticket();
    EXPECT_NE(second, first);
    EXPECT_EQ(machine.proof_result(first, kPeer, true), ProofOutcome::Stale)
        << "the late reply to the failed proof";
    machine.forget_proof();
    EXPECT_EQ(machine.proof_result(second, kPeer, true), ProofOutcome::Stale)
        << "a reply after its answers were dropped";
    EXPECT_NE(machine.offer(), nullptr);
    // The same answer handed out again is proved under a ticket of its own.
    machine.begin_offer(lan_offer());
    ASSERT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    ASSERT_TRUE(machine.next_to_prove());
    EXPECT_EQ(machine.proof_result(machine.proof_ticket(), kPeer, true), ProofOutcome::Completed);
}

// A forged answer under the offered device's own id fails its proof (that
// device has not confirmed yet); the device's own answer, sent once its
// user confirmed, is proved all the same.
TEST_F(Machine, AFailedProofUnderThePeersIdNeverShutsOutItsOwnAnswer) {
    machine.begin_offer(lan_offer());
    ASSERT_EQ(machine.take(ev(TextCarrier::Datagram, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    ASSERT_EQ(machine.next_to_prove()->from_id, kPeer);
    EXPECT_EQ(machine.proof_result(kPeer, false), ProofOutcome::Failed);
    EXPECT_FALSE(machine.next_to_prove());
    ASSERT_EQ(machine.take(ev(TextCarrier::Datagram, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    // Its copy over TCP from the same address stands in for the datagram.
    ASSERT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))), AnswerVerdict::Known);
    EXPECT_EQ(machine.waiting_answers(), 1u);
    const auto again = machine.next_to_prove();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->carrier, TextCarrier::Listener);
    EXPECT_EQ(machine.proof_result(kPeer, true), ProofOutcome::Completed);
}

// Wrong codes lock out the TCP source that sent them, never the offered
// device; datagram sources are claims and are never counted.
TEST_F(Machine, WrongCodesLockOnlyTheirOwnSource) {
    machine.begin_offer(lan_offer());
    for (int i = 0; i < 10; ++i) {
        (void)machine.take(ev(TextCarrier::Listener, kOther, ack(kPeer, "000000")));
    }
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(machine.take(ev(TextCarrier::Datagram, kPeerHost, ack(kPeer, "000000"))),
                  AnswerVerdict::SasMismatch);
    }
    EXPECT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    EXPECT_EQ(machine.take(ev(TextCarrier::Datagram, kOther, ack(kPeer))), AnswerVerdict::Queued);
}

TEST_F(Machine, ASourceThatGuessesIsLockedForAWhile) {
    for (const auto carrier : {TextCarrier::Listener, TextCarrier::RelayPipe}) {
        SCOPED_TRACE(to_string(carrier));
        const bool relay = carrier == TextCarrier::RelayPipe;
        machine.begin_offer(relay ? relay_offer() : lan_offer());
        const std::string from = relay ? "ssss" : kPeer;
        for (std::uint32_t i = 0; i < kAnswerMaxMismatches; ++i) {
            EXPECT_EQ(machine.take(ev(carrier, kPeerHost, ack(from, "000000"))),
                      AnswerVerdict::SasMismatch);
        }
        EXPECT_EQ(machine.take(ev(carrier, kPeerHost, ack(from))), AnswerVerdict::Locked);
        clock.advance(kAnswerLockout);
        EXPECT_EQ(machine.take(ev(carrier, kPeerHost, ack(from))), AnswerVerdict::Queued);
    }
}

// The offered device sends its rejection on every carrier at once: the
// late copies neither end a newer offer nor count as anything new.
TEST_F(Machine, LateCopiesOfARejectionEndNothingNew) {
    machine.begin_offer(lan_offer());
    ASSERT_EQ(machine.take(ev(TextCarrier::OfferConnection, kPeerHost,
                              "CRVNPR|" + std::string(kPeer), TextKind::Reject)),
              AnswerVerdict::Ended);
    machine.begin_offer(lan_offer());
    const auto by_listener = ev(TextCarrier::Listener, kPeerHost, reject(kPeer));
    const auto by_datagram = ev(TextCarrier::Datagram, kPeerHost, reject(kPeer));
    EXPECT_EQ(machine.take(by_datagram), AnswerVerdict::Copy);
    EXPECT_EQ(machine.take(by_listener), AnswerVerdict::Copy);
    EXPECT_EQ(machine.take(by_datagram), AnswerVerdict::Copy);
    ASSERT_NE(machine.offer(), nullptr);
    EXPECT_EQ(machine.take(by_datagram), AnswerVerdict::Hint);
    EXPECT_EQ(machine.take(by_listener), AnswerVerdict::Ended) << "a second TCP rejection is new";
    machine.begin_offer(lan_offer());
    clock.advance(kRejectionCopyWindow + 1s);
    EXPECT_EQ(machine.take(by_listener), AnswerVerdict::Ended);
}

TEST_F(Machine, OnlyTcpFromTheRequestsHostWithdrawsIt) {
    ASSERT_EQ(machine.take_request(discovery::InboundPairingOffer{
                  kPeer, "Peer", "111111", "ffff", kPeerHost, clock.now_steady(), 39551}),
              RequestVerdict::First);
    const auto withdraws = [&](TextCarrier carrier, const char* source, std::string text) {
        auto event = ev(carrier, source, std::move(text));
        event.received_at = clock.now_steady();
        return machine.withdrawal_in(event) == std::optional<std::string>(kPeer);
    };
    EXPECT_TRUE(withdraws(TextCarrier::Listener, kPeerHost, reject(kPeer)));
    EXPECT_FALSE(withdraws(TextCarrier::Datagram, kPeerHost, reject(kPeer)));
    EXPECT_FALSE(withdraws(TextCarrier::Listener, kOther, reject(kPeer)));
    EXPECT_FALSE(withdraws(TextCarrier::Listener, kPeerHost, reject("xxxx")));
    EXPECT_TRUE(withdraws(TextCarrier::Listener, kPeerHost, reject(kPeer, "10.0.0.1:39551")));
    EXPECT_FALSE(withdraws(TextCarrier::Listener, kPeerHost, reject(kLocal)));
    EXPECT_FALSE(withdraws(TextCarrier::Listener, kPeerHost, ack(kPeer)));
}

// A new offer starts clean: the answers and lock-outs of the last one go.
TEST_F(Machine, ANewOfferForgetsTheLastOnesAnswers) {
    machine.begin_offer(lan_offer());
    ASSERT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer))),
              AnswerVerdict::Queued);
    for (std::uint32_t i = 0; i < kAnswerMaxMismatches; ++i) {
        (void)machine.take(ev(TextCarrier::Listener, kOther, ack(kPeer, "000000")));
    }
    machine.begin_offer(lan_offer());
    EXPECT_EQ(machine.waiting_answers(), 0u);
    EXPECT_FALSE(machine.next_to_prove());
    EXPECT_EQ(machine.take(ev(TextCarrier::Listener, kPeerHost, ack(kPeer, "000000"))),
              AnswerVerdict::SasMismatch);
}

// A pairing taken by its code alone is held until a session proves it, and
// no longer: a proof after the lapse promotes nothing, holding one again
// renews it, and the oldest gives way to a newer one beyond the cap.
TEST_F(Machine, AProvisionalPairingIsPromotedOnceOrLapses) {
    const auto hold = [&](std::string id) {
        ProvisionalPairing p;
        p.id = std::move(id);
        p.binding = "bb";
        machine.hold_provisional(std::move(p));
    };
    hold("dev-1");
    hold("dev-2");
    clock.advance(kProvisionalLifetime - 1s);
    hold("dev-2");  // renewed
    EXPECT_FALSE(machine.promote_provisional("dev-3"));
    const auto promoted = machine.promote_provisional("dev-2");
    ASSERT_TRUE(promoted);
    EXPECT_EQ(promoted->binding, "bb");
    EXPECT_FALSE(machine.promote_provisional("dev-2"));  // once
    hold("dev-2");
    clock.advance(1s);
    EXPECT_FALSE(machine.promote_provisional("dev-1"));  // lapsed
    EXPECT_EQ(machine.lapse_provisional(), std::vector<std::string>{"dev-1"});
    ASSERT_EQ(machine.provisional().size(), 1u);
    EXPECT_EQ(machine.provisional().front().id, "dev-2");
    machine.drop_provisional("dev-2");
    EXPECT_TRUE(machine.provisional().empty());

    for (std::size_t i = 0; i <= kMaxProvisional; ++i) {
        hold("many-" + std::to_string(i));
    }
    EXPECT_EQ(machine.provisional().size(), kMaxProvisional);
    EXPECT_EQ(machine.provisional().front().id, "many-1");
}

}  // namespace
}  // namespace crvn::pairing
