// The requests other devices make of this one, in the pairing machine alone:
// each request and each rejection from each carrier, from where the asking
// device is known, from another host and under a forged source, in the
// orders that matter; and the code typed here with its lock-out.
#include <crvn/pairing/pairing_machine.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crvn::pairing {
namespace {

using discovery::InboundPairingOffer;
using discovery::PairingEvent;
using discovery::TextCarrier;
using discovery::TextKind;
using namespace std::chrono_literals;

constexpr const char* kHereId = "aaaa-local";
constexpr const char* kB = "bbbb-asker";
constexpr const char* kBHost = "10.0.0.2";
constexpr const char* kX = "xxxx-flood";
constexpr const char* kXHost = "10.0.0.66";
constexpr const char* kC = "cccc-third";
constexpr const char* kCHost = "10.0.0.3";

// One thing that happens to the machine.
struct Step {
    enum Kind : std::uint8_t {
        Ask,       // a request from `from` at `host`
        Reject,    // a rejection text from `from` carried by `carrier` from `host`
        Settle,    // the end of an engine pump
        Wait,      // the clock moves `wait`
        Decline,   // the user turns the first request away
        OfferOut,  // this device offers pairing to C
    } kind;
    const char* from = kB;
    const char* host = kBHost;
    // Ask: Listener for a request over TCP, Datagram for one by datagram.
    TextCarrier carrier = TextCarrier::Datagram;
    // Ask by datagram: its host was heard first-hand before. Reject: the
    // carrier proved the sender.
    bool flag = false;
    const char* sas = "111111";
    std::chrono::seconds wait{};
};

Step ask(const char* from, const char* host, TextCarrier carrier, const char* sas = "111111",
         bool heard_before = false) {
    return Step{Step::Ask, from, host, carrier, heard_before, sas};
}
Step ask_b(TextCarrier carrier = TextCarrier::Datagram) {
    return ask(kB, kBHost, carrier);
}
Step refusal(TextCarrier carrier, const char* host, const char* from = kB, bool proven = false) {
    return Step{Step::Reject, from, host, carrier, proven};
}
Step settle() {
    return Step{Step::Settle};
}
Step wait(std::chrono::seconds by) {
    return Step{Step::Wait, kB, kBHost, TextCarrier::Datagram, false, "", by};
}
Step decline() {
    return Step{Step::Decline};
}
Step offer_out() {
    return Step{Step::OfferOut};
}

struct RequestRow {
    const char* name;
    std::vector<Step> steps;
    // What the machine holds after the steps ("" for none).
    const char* first;
    const char* shown;
    const char* code;  // the code on show
    const char* withdrawn_by;
    std::vector<std::string> queued;  // ids, in line order
    // The verdict of the last request taken.
    RequestVerdict last = RequestVerdict::First;
};

class Requests : public ::testing::Test {
  protected:
    Requests() : machine(clock) { machine.set_local_id(kHereId); }

    void run(const Step& step) {
        switch (step.kind) {
            case Step::Ask: {
                const bool tcp = step.carrier == TextCarrier::Listener;
                last = machine.take_request(InboundPairingOffer{step.from, "Peer", step.sas, "ffff",
                                                                step.host, clock.now_steady(),
                                                                39551, tcp || step.flag});
                if (last == RequestVerdict::Echo) {
                    // As the engine does: the answer is remembered again.
                    machine.note_rejected(step.from, step.sas);
                }
                break;
            }
            case Step::Reject: {
                const std::string text = "CRVNPR|" + std::string(step.from) + "|" + kHereId;
                PairingEvent event{step.carrier, TextKind::ByTag,   step.host, step.flag,
                                   text,         clock.now_steady()};
                (void)machine.take(event);
                if (const auto from = machine.withdrawal_in(event)) {
                    (void)machine.withdraw_request(*from);
                }
                break;
            }
            case Step::Settle:
                (void)machine.settle_requests(nullptr);
                break;
            case Step::Wait:
                clock.advance(step.wait);
                break;
            case Step::Decline:
                if (auto first = machine.take_first_request()) {
                    machine.note_rejected(first->from_id, first->sas);
                }
                machine.cancel();
                break;
            case Step::OfferOut:
                machine.install_code("999999");
                machine.begin_offer(OfferTarget{kC, kCHost, 39551, "999999", OfferRoute::Lan});
                break;
        }
    }

    platform::FakeClock clock;
    PairingMachine machine;
    RequestVerdict last = RequestVerdict::First;
};

std::string id_of(const std::optional<InboundPairingOffer>& offer) {
    return offer ? offer->from_id : std::string();
}

TEST_F(Requests, EachRequestAndWithdrawalFromEachCarrierSourceAndOrder) {
    using enum TextCarrier;
    using V = RequestVerdict;
    const std::vector<RequestRow> rows = {
        // The request itself, by each carrier.
        {"a datagram request is shown at the next settle",
         {ask_b(), settle()},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"a TCP request is shown at the next settle",
         {ask_b(Listener), settle()},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"before a settle nothing is shown", {ask_b()}, kB, "", "", "", {}},
        {"a copy by the other carrier is the same request",
         {ask_b(), settle(), ask_b(Listener)},
         kB,
         kB,
         "111111",
         "",
         {},
         V::First},
        {"the shown device's new code waits for the shown one to be answered",
         {ask_b(), settle(), ask(kB, kBHost, Listener, "222222"), settle()},
         kB,
         kB,
         "111111",
         "",
         {},
         V::Waiting},

        // Withdrawal: only a rejection over TCP from where the device asked.
        {"TCP rejection from the asking host withdraws",
         {ask_b(), settle(), refusal(Listener, kBHost)},
         "",
         "",
         "",
         kB,
         {}},
        {"a proven rejection over TCP from the asking host withdraws",
         {ask_b(), settle(), refusal(Listener, kBHost, kB, true)},
         "",
         "",
         "",
         kB,
         {}},
        {"TCP rejection in the device's name from another host is ignored",
         {ask_b(), settle(), refusal(Listener, kXHost)},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"a datagram with the asking host forged as its source is a hint only",
         {ask_b(), settle(), refusal(Datagram, kBHost)},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"a datagram from another host is ignored",
         {ask_b(), settle(), refusal(Datagram, kXHost)},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"a DNS-SD record never withdraws",
         {ask_b(), settle(), refusal(DnsSd, kBHost)},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"a relay pipe never withdraws a LAN request",
         {ask_b(), settle(), refusal(RelayPipe, kBHost)},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"another device's rejection from the asking host withdraws nothing",
         {ask_b(), settle(), refusal(Listener, kBHost, kC)},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"a withdrawal reaches a request not yet shown",
         {ask_b(), refusal(Listener, kBHost)},
         "",
         "",
         "",
         kB,
         {}},
        {"a rejection withdraws only a request on show, not one waiting in line",
         {ask(kX, kXHost, Datagram), ask_b(Listener), settle(), refusal(Listener, kBHost)},
         kX,
         kX,
         "111111",
         "",
         {kB},
         V::Waiting},

        // The echo window of a request turned away (here or by withdrawal).
        {"a copy of a declined request within the window is turned away again",
         {ask_b(), settle(), decline(), wait(29s), ask_b()},
         "",
         "",
         "",
         "",
         {},
         V::Echo},
        {"the same over TCP",
         {ask_b(), settle(), decline(), wait(29s), ask_b(Listener)},
         "",
         "",
         "",
         "",
         {},
         V::Echo},
        {"copies of a declined request are turned away once a second, whatever their source",
         {ask_b(), settle(), decline(), ask_b(), ask(kB, kXHost, Datagram), ask_b(Listener)},
         "",
         "",
         "",
         "",
         {},
         V::Repeat},
        {"the copy a second later is turned away again",
         {ask_b(), settle(), decline(), ask_b(), wait(1s), ask(kB, kXHost, Datagram)},
         "",
         "",
         "",
         "",
         {},
         V::Echo},
        {"past the window it is a new request",
         {ask_b(), settle(), decline(), wait(31s), ask_b(), settle()},
         kB,
         kB,
         "111111",
         "",
         {}},
        {"a new code from the declined device is a new request",
         {ask_b(), settle(), decline(), ask(kB, kBHost, Datagram, "222222"), settle()},
         kB,
         kB,
         "222222",
         "",
         {}},
        {"a copy of a withdrawn request is turned away",
         {ask_b(), settle(), refusal(Listener, kBHost), ask_b()},
         "",
         "",
         "",
         kB,
         {},
         V::Echo},

        // The line: one place per device and per host, located ones first.
        {"the next device in line is shown once the first is declined",
         {ask(kX, kXHost, Datagram), ask_b(), settle(), decline(), settle()},
         kB,
         kB,
         "111111",
         "",
         {},
         V::Waiting},
        {"a located request goes ahead of datagram-only ones",
         {ask(kX, kXHost, Datagram), ask(kC, kCHost, Datagram), ask_b(Listener)},
         kX,
         "",
         "",
         "",
         {kB, kC},
         V::Waiting},
        {"a datagram from a host heard before counts as located",
         {ask(kX, kXHost, Datagram), ask(kC, kCHost, Datagram),
          ask(kB, kBHost, Datagram, "111111", true)},
         kX,
         "",
         "",
         "",
         {kB, kC},
         V::Waiting},
        {"a device's new code keeps its place in line",
         {ask(kX, kXHost, Datagram), ask_b(), ask(kC, kCHost, Datagram),
          ask(kB, kBHost, Datagram, "222222")},
         kX,
         "",
         "",
         "",
         {kB, kC},
         V::Waiting},
        {"another id from a host in line shares its place",
         {ask(kX, kXHost, Datagram), ask_b(), ask("yyyy-forged", kBHost, Datagram)},
         kX,
         "",
         "",
         "",
         {"yyyy-forged"},
         V::Waiting},
        {"a TCP request takes the place its datagram copy held behind weak ones",
         {ask(kX, kXHost, Datagram), ask(kC, kCHost, Datagram), ask_b(), ask_b(Listener)},
         kX,
         "",
         "",
         "",
         {kB, kC},
         V::Waiting},

        // Our own offer and the lifetime.
        {"while our own offer is out a request waits, and our code stays",
         {offer_out(), ask_b(), settle()},
         kB,
         "",
         "999999",
         "",
         {}},
        {"a request not shown for 120 s is gone",
         {ask_b(), wait(121s), settle()},
         "",
         "",
         "",
         "",
         {}},
        {"a shown request that outlived its sender's wait goes with its code",
         {ask_b(), settle(), wait(121s), settle()},
         "",
         "",
         "",
         "",
         {}},
        {"a waiting request that outlived its lifetime is skipped",
         {ask(kX, kXHost, Datagram), ask_b(), settle(), wait(100s), decline(), wait(21s), settle()},
         "",
         "",
         "",
         "",
         {},
         V::Waiting},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clock.advance(1h);  // past every window of the row before
        machine.cancel();
        machine.clear_requests();
        last = RequestVerdict::First;
        for (const auto& step : row.steps) {
            run(step);
        }
        EXPECT_EQ(id_of(machine.first_request()), row.first);
        EXPECT_EQ(id_of(machine.shown_request()), row.shown);
        EXPECT_EQ(machine.code().value_or(""), row.code);
        EXPECT_EQ(machine.withdrawn_by().value_or(""), row.withdrawn_by);
        std::vector<std::string> queued;
        for (const auto& q : machine.queued_requests()) {
            queued.push_back(q.from_id);
        }
        EXPECT_EQ(queued, row.queued);
        EXPECT_EQ(last, row.last);
    }
}

// A rejection carries no code: one read before a request arrived answers
// something older (our offer, an earlier request) and withdraws nothing
// that came since, unless that request was already on show at a settle.
TEST_F(Requests, ARejectionWithdrawsOnlyARequestThatCameBeforeIt) {
    const auto rejection = [&](std::chrono::steady_clock::time_point at) {
        const std::string text = "CRVNPR|" + std::string(kB) + "|" + kHereId;
        return PairingEvent{TextCarrier::Listener, TextKind::ByTag, kBHost, false, text, at};
    };
    const auto before = clock.now_steady();
    clock.advance(1s);
    run(ask_b());
    EXPECT_FALSE(machine.withdrawal_in(rejection(before)));
    run(settle());
    EXPECT_EQ(machine.withdrawal_in(rejection(before)), std::optional<std::string>(kB));
}

// A flood of datagram-only requests from many sources fills the line; the
// genuine request over TCP still takes a place, and is shown once the user
// turns away the one on show.
TEST_F(Requests, ALocatedRequestTakesTheOldestWeakPlaceInAFullLine) {
    for (std::size_t i = 0; i <= kMaxQueuedRequests + 2; ++i) {
        const std::string id = "f" + std::to_string(i) + "-flood";
        const std::string host = "10.0.1." + std::to_string(10 + i);
        (void)machine.take_request(
            InboundPairingOffer{id, "Flood", "111111", "ffff", host, clock.now_steady(), 1});
    }
    ASSERT_EQ(machine.queued_requests().size(), kMaxQueuedRequests);
    EXPECT_EQ(machine.take_request(InboundPairingOffer{kB, "B", "222222", "ffff", kBHost,
                                                       clock.now_steady(), 39551, true}),
              RequestVerdict::Waiting);
    ASSERT_EQ(machine.queued_requests().size(), kMaxQueuedRequests);
    EXPECT_EQ(machine.queued_requests().front().from_id, kB);
    EXPECT_EQ(machine.queued_requests()[1].from_id, "f2-flood") << "the oldest weak one made room";
    run(settle());
    run(decline());
    run(settle());
    EXPECT_EQ(id_of(machine.shown_request()), kB);
    EXPECT_EQ(machine.code(), "222222");
    // A line held only by located requests has no room for another.
    machine.clear_requests();
    for (std::size_t i = 0; i <= kMaxQueuedRequests + 1; ++i) {
        const std::string id = "l" + std::to_string(i) + "-located";
        const std::string host = "10.0.2." + std::to_string(10 + i);
        (void)machine.take_request(
            InboundPairingOffer{id, "L", "111111", "ffff", host, clock.now_steady(), 1, true});
    }
    EXPECT_EQ(machine.queued_requests().size(), kMaxQueuedRequests);
    EXPECT_EQ(machine.queued_requests().back().from_id, "l16-located");
}

// A first request from a trusted device is handed back to be acknowledged
// where it is known; it is never shown nor its code taken.
TEST_F(Requests, ATrustedDevicesRequestIsHandedBackNotShown) {
    run(ask_b());
    const auto handed = machine.settle_requests([](std::string_view id) { return id == kB; });
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->from_id, kB);
    EXPECT_FALSE(machine.first_request());
    EXPECT_FALSE(machine.shown_request());
    EXPECT_FALSE(machine.code());
}

// Each acknowledgement of a trusted device's request costs datagrams and a
// dial to where the device is known: copies of the request (the device's own
// repeats, or a host replaying them) are answered once an interval; another
// code is a request of its own.
TEST_F(Requests, ATrustedDevicesRequestCopiesAreAcknowledgedOncePerInterval) {
    const auto trusted = [](std::string_view id) { return id == kB; };
    run(ask_b());
    ASSERT_TRUE(machine.settle_requests(trusted));
    EXPECT_TRUE(machine.acknowledged_copy(kB, "111111"));
    int handed = 0;
    for (int i = 0; i < 10; ++i) {
        clock.advance(50ms);
        run(i % 2 == 0 ? ask_b() : ask(kB, kXHost, TextCarrier::Datagram));
        EXPECT_EQ(last, RequestVerdict::Repeat) << i;
        handed += machine.settle_requests(trusted) ? 1 : 0;
    }
    EXPECT_EQ(handed, 0);
    // Another code, then the first again: still a copy of one answered.
    run(ask(kB, kBHost, TextCarrier::Datagram, "222222"));
    EXPECT_EQ(id_of(machine.settle_requests(trusted)), kB);
    run(ask_b());
    EXPECT_EQ(last, RequestVerdict::Repeat);
    EXPECT_FALSE(machine.settle_requests(trusted));
    // The device's next repeat, an interval on, is answered again.
    clock.advance(kRequestEchoInterval);
    EXPECT_FALSE(machine.acknowledged_copy(kB, "111111"));
    run(ask_b());
    EXPECT_EQ(id_of(machine.settle_requests(trusted)), kB);
    // Only a trusted device's requests are acknowledged, so only theirs count.
    run(ask(kC, kCHost, TextCarrier::Datagram));
    (void)machine.settle_requests(trusted);
    EXPECT_FALSE(machine.acknowledged_copy(kC, "111111"));
}

// Codes typed here: three wrong ones lock the entry for 30 s, the right
// code then is refused too, and a match starts the count again.
TEST_F(Requests, TypedCodesLockOutAfterThreeMismatches) {
    using T = TypedCode;
    EXPECT_EQ(machine.check_typed("000000", ""), T::NoCode);
    EXPECT_EQ(machine.check_typed("000000", "111111"), T::Mismatch);
    EXPECT_EQ(machine.check_typed("000000", "111111"), T::Mismatch);
    EXPECT_FALSE(machine.typed_locked());
    EXPECT_EQ(machine.check_typed("000000", "111111"), T::Locked);
    EXPECT_TRUE(machine.typed_locked());
    clock.advance(kSasLockout - 1s);
    EXPECT_TRUE(machine.typed_locked());
    clock.advance(1s);
    EXPECT_FALSE(machine.typed_locked());
    EXPECT_EQ(machine.check_typed("000000", "111111"), T::Mismatch);
    EXPECT_EQ(machine.check_typed("111111", "111111"), T::Matched);
    EXPECT_EQ(machine.typed_mismatches(), 0u);
    // A fresh code starts the count again.
    (void)machine.check_typed("000000", "111111");
    (void)machine.check_typed("000000", "111111");
    machine.install_code("222222");
    EXPECT_EQ(machine.check_typed("000000", "222222"), T::Mismatch);
    EXPECT_FALSE(machine.typed_locked());
}

}  // namespace
}  // namespace crvn::pairing
