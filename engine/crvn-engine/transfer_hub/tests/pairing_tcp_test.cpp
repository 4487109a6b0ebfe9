// Pairing over TCP: the dial task against a real answering hub and against
// a scripted peer, and the answering side's intake of acks and rejections.

#include <crvn/discovery/pairing_tcp.h>
#include <crvn/discovery/pairing_text.h>
#include <crvn/pairing/pairing_machine.h>
#include <crvn/test_support/refused_port.h>
#include <crvn/transfer_hub/pairing_tcp.h>
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <future>
#include <mutex>

#include "probe_pairing_support.h"

namespace crvn::transfer_hub {
namespace {

using namespace testing;
using test_support::refused_port;

// The one pairing code shared by the offers, the gate, the scripted answers and the checks that
// the code stays out of logs and diagnostics.
constexpr const char* kSas = "482913";

// Shortens the pauses between redials and the interval at which the waits look at the clock, so
// that a redial or a jump of a fake clock is noticed within milliseconds. The other timings keep
// their defaults, which is why tests of expiry still have to move the clock by 121 s.
PairingTiming quick_pairing() {
    PairingTiming timing;
    timing.pause_after_connect_failure = 1ms;
    timing.pause_after_io_failure = 1ms;
    timing.clock_poll = 5ms;
    return timing;
}

// The device name holds the text's own field separator on purpose: the answering side has to read
// back "Lab|PC" as one field. The port in the text is the one the offer claims for its sender,
// unrelated to the port of the connection that carries it.
std::string offer_from(const Device& from, const std::string& to, std::uint16_t port = 40000,
                       std::string sas = kSas) {
    return discovery::PairingOfferText::make(from.id, "Lab|PC", to, std::move(sas), port).to_text();
}

// What the engine's pairing machine makes of the answers a hub handed on,
// for an offer from `local` to `peer` at `host` with the test's code: the
// acknowledgement it would prove first and the rejection that ended it.
struct Judged {
    std::optional<std::string> ack;
    std::optional<std::string> reject;
    // One entry for each text taken, in the order the hub held them; empty when the hub handed
    // nothing on.
    std::vector<pairing::AnswerVerdict> verdicts;
};
// Takes the held texts out of the hub, so a second call sees just what has arrived since. The
// machine is new on each call as well, so no verdict depends on an earlier one; a test that needs
// both the ack and the rejection of one exchange must read them from a single result.
Judged judged(HubShared& hub, const std::string& local, const std::string& peer,
              const std::string& host = "127.0.0.1", bool offer_out = true) {
    pairing::PairingMachine machine(platform::system_clock());
    machine.set_local_id(local);
    // The offer is begun before any text is taken, as an answer is judged against the offer that
    // is out. With offer_out false the same valid ack is expected to give NoOffer.
    if (offer_out) {
        machine.begin_offer({peer, host, 0, kSas, pairing::OfferRoute::Lan});
    }
    Judged out;
    for (const auto& text : hub.take_pairing_texts()) {
        out.verdicts.push_back(machine.take(text));
        // The sender is read right after the verdict that ended the offer. The loop then goes on,
        // so texts behind the rejection still get their verdicts.
        if (out.verdicts.back() == pairing::AnswerVerdict::Ended) {
            out.reject = machine.rejected_by();
        }
    }
    if (const auto answer = machine.next_to_prove()) {
        out.ack = answer->from_id;
    }
    return out;
}

// Bounds the wait in real time, so a dial that hangs shows up as a failed check at this point. It
// leaves the future's state alone and can be called before or after other waits.
bool ends(std::future<void>& task) {
    return task.wait_for(20s) == std::future_status::ready;
}

// Two devices; the dialler has an offer out to the answerer. Its redials go
// to a refused port, not to the default one, where a program of this
// machine may be listening.
struct PairingPair {
    // Each side has its own clock, so a test can freeze and advance one of them while the other
    // runs on real time. The gate takes the dialler's clock, as it belongs to the dialler's offer,
    // and is built from answerer.id: the answerer must stay declared before it.
    explicit PairingPair(const platform::Clock& answer_clock = platform::system_clock(),
                         const platform::Clock& dial_clock = platform::system_clock())
        : dialler(make_device(1, dial_clock)),
          answerer(make_device(2, answer_clock)),
          gate(std::make_shared<pairing::OfferGate>(dial_clock, std::string(kSas), answerer.id,
                                                    pairing::OfferRoute::Lan)) {
        dialler.hub->fallback_port = refused_port();
    }
    Device dialler;
    Device answerer;
    // The offer's gate, as the dialler's engine opened it.
    OfferGatePtr gate;
};

// Runs the dial task on a thread of its own; the future is ready when it ends.
std::future<void> start_dial(const PairingPair& p, std::uint16_t port,
                             std::string host = "127.0.0.1") {
    // The offer text and the generation are read on the calling thread, so they are those in force
    // when start_dial was called, whatever the test does to the hub next.
    const std::string offer = offer_from(p.dialler, p.answerer.id);
    const std::uint64_t generation = p.dialler.hub->current_pairing();
    // The thread works on copies of the ids, the texts and the shared pointers and never touches p
    // itself. A future from std::async waits for its thread when destroyed, so a test that leaves
    // early still blocks until the dial task has ended.
    return std::async(std::launch::async, [=, hub = p.dialler.hub, peer_id = p.answerer.id,
                                           gate = p.gate] {
        run(pairing_dial_task(hub, host, peer_id, offer, port, generation, gate, quick_pairing()));
    });
}

// Follows one offer through both hubs: the dialler sends it and holds the connection, the listener
// parks it, the test decides as the user would, and the ack comes back on that same connection.
TEST(PairingDial, AParkedOfferConfirmedGivesTheDiallerItsAck) {
    log::ScopedTestSink logs;
    PairingPair p;
    InboundOptions options;
    options.pairing = quick_pairing();
    HubListener listener(p.answerer.hub, options);
    auto dial = start_dial(p, listener.port());

    // The handler parks its decision first and shows the offer just after:
    // the offer is what the engine waits for.
    std::optional<InboundPairingOffer> offer;
    // Taking the offer removes it from the hub, so the result is kept outside the lambda and
    // polling stops at the first one that is there.
    ASSERT_TRUE(eventually([&] {
        offer = p.answerer.hub->take_inbound_pairing_offer();
        return offer.has_value();
    }));
    EXPECT_TRUE(p.answerer.hub->pairing_decision_parked());
    EXPECT_EQ(offer->from_id, p.dialler.id);
    EXPECT_EQ(offer->name, "Lab|PC");
    EXPECT_EQ(offer->sas, kSas);
    // The address is that of the connection, as the offer text has no field for one; the port
    // below does come from the text.
    EXPECT_EQ(offer->host, "127.0.0.1");
    EXPECT_EQ(offer->port, 40000);
    p.answerer.hub->resolve_pairing_decision(true);

    ASSERT_TRUE(ends(dial));
    EXPECT_EQ(judged(*p.dialler.hub, p.dialler.id, p.answerer.id).ack, p.answerer.id);
    // last_error also records how a dial went well, so a success is checked through it too.
    EXPECT_TRUE(p.dialler.hub->last_error().starts_with("dial_ack_ok from=" + p.answerer.id + " "))
        << p.dialler.hub->last_error();
    // The engine closes the offer once it proved the sender.
    EXPECT_TRUE(p.gate->matches(kSas));
    // The answerer logs on its own thread and may do so after the dialler has read the ack and
    // ended, hence the polling.
    EXPECT_TRUE(eventually([&] { return logs.contains("pairing ack tcp tx (parked dial)"); }));
    EXPECT_FALSE(p.answerer.hub->pairing_decision_parked());
    // Both hubs saw the code, one in sending and one in receiving, so both are checked for it.
    expect_secret_absent(logs, *p.dialler.hub, kSas);
    expect_secret_absent(logs, *p.answerer.hub, kSas);
}

TEST(PairingDial, AnOfferFromATrustedDeviceIsAcknowledgedWithoutParking) {
    PairingPair p;
    trust(p.answerer, {&p.dialler});
    // Without an id of its own the answerer acknowledges as "local"; the
    // dialler credits that to the device it dialled.
    p.answerer.hub->set_local_device_id("");
    // No pairing timings are needed here: a trusted sender's offer is answered at once and nobody
    // waits for a decision.
    HubListener listener(p.answerer.hub);
    auto dial = start_dial(p, listener.port());
    ASSERT_TRUE(ends(dial));
    EXPECT_EQ(judged(*p.dialler.hub, p.dialler.id, p.answerer.id).ack, p.answerer.id);
    EXPECT_FALSE(p.answerer.hub->take_inbound_pairing_offer());

    // A second, bare connection shows the ack as it is on the wire, which the dial task's result
    // hides. Its offer names no recipient and is acknowledged all the same.
    RawClient client(listener.port());
    client.send(frame_bytes(proto::FrameType::PairingOffer, bytes_of(offer_from(p.dialler, ""))));
    const auto ack = client.read_frame();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->frame_type(), proto::FrameType::PairingAck);
    EXPECT_EQ(ack->version(), 2);
    // The fields are tag, sender, recipient and code. With the answerer's id emptied above,
    // "local" stands in the sender's place.
    EXPECT_EQ(std::string(ack->payload().begin(), ack->payload().end()),
              "CRVNPA|local|" + p.dialler.id + "|" + kSas);
}

// A decline reaches the dialler as a closed connection, which it cannot tell from a broken one, so
// it dials again. Cancelling the pairing is what ends the task here.
TEST(PairingDial, ADeclinedOfferIsRedialledUntilPairingIsCancelled) {
    log::ScopedTestSink logs;
    PairingPair p;
    InboundOptions options;
    options.pairing = quick_pairing();
    HubListener listener(p.answerer.hub, options);
    auto dial = start_dial(p, listener.port());

    ASSERT_TRUE(eventually([&] { return p.answerer.hub->pairing_decision_parked(); }));
    p.answerer.hub->resolve_pairing_decision(false);
    // Closed without a reply: the dialler redials and the offer is parked again.
    ASSERT_TRUE(eventually([&] { return logs.contains("pairing ack recv failed; will redial"); }));
    // The log line above shows that the first connection is over, so a decision parked now belongs
    // to the redial.
    ASSERT_TRUE(eventually([&] { return p.answerer.hub->pairing_decision_parked(); }));
    // Cancel before declining. The other way round, the dialler could see the connection close,
    // redial and park a third offer before the cancel took effect.
    p.dialler.hub->cancel_current_pairing();
    p.answerer.hub->resolve_pairing_decision(false);
    ASSERT_TRUE(ends(dial));
    EXPECT_TRUE(logs.contains("pairing ack wait canceled"));
    EXPECT_FALSE(judged(*p.dialler.hub, p.dialler.id, p.answerer.id).ack);
    expect_secret_absent(logs, *p.dialler.hub, kSas);
}

// A peer that answers each dialled connection with the next scripted frame
// (none: holds the connection open without answering).
class ScriptedPeer {
  public:
    // The acceptor is bound and listening before the constructor returns, on a port the kernel
    // picks. port() is therefore valid at once, and a dial made before the thread reaches accept
    // waits in the backlog.
    explicit ScriptedPeer(std::vector<std::optional<std::vector<std::uint8_t>>> replies)
        : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), replies_(std::move(replies)) {
        served_ = std::async(std::launch::async, [this] {
            for (auto& reply : replies_) {
                // The socket lives for one turn of the loop: once its reply is written it closes,
                // unless it is moved into held_. That close is what makes a dialler with no valid
                // answer yet try again and reach the next reply.
                asio::ip::tcp::socket socket = acceptor_.accept();
                std::array<std::uint8_t, proto::FrameHeader::kSize> head{};
                asio::read(socket, asio::buffer(head));
                const auto header = proto::FrameHeader::decode(head);
                // The header tells how many bytes follow, so exactly one frame is read and nothing
                // is left unread when the connection closes.
                std::vector<std::uint8_t> offer(header->payload_len);
                asio::read(socket, asio::buffer(offer));
                {
                    // offers() is called from the test's thread while this one may still be
                    // serving, so both go through the mutex.
                    std::lock_guard lock(mutex_);
                    offers_.emplace_back(offer.begin(), offer.end());
                }
                if (reply) {
                    asio::write(socket, asio::buffer(*reply));
                } else {
                    held_.push_back(std::move(socket));
                }
            }
        });
    }
    ~ScriptedPeer() {
        std::error_code ignored;
        acceptor_.close(ignored);
        // The thread uses the members, so it has to end before they are destroyed. wait does not
        // rethrow what the thread threw, as get would, so no exception leaves the destructor this
        // way.
        served_.wait();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    std::vector<std::string> offers() {
        std::lock_guard lock(mutex_);
        return offers_;
    }
    void wait_served() { served_.wait(); }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::optional<std::vector<std::uint8_t>>> replies_;
    // Keeps unanswered connections open until the peer itself is destroyed; dropping one earlier
    // would look like a failed connection to the dialler and not like a silent peer.
    std::vector<asio::ip::tcp::socket> held_;
    std::mutex mutex_;
    std::vector<std::string> offers_;
    std::future<void> served_;
};

std::vector<std::uint8_t> ack_frame(const std::string& text) {
    return frame_bytes(proto::FrameType::PairingAck, bytes_of(text), 1);
}

// Each case scripts one reply per connection. Where the first reply does not settle the offer, the
// expected event comes from the first connection and the ack from the second, so the case proves
// both the drop and the redial.
TEST(PairingDial, AnswersOnTheHeldConnection) {
    const Device stranger = make_device(7);
    struct Case {
        const char* name;
        // Replies, given the answerer's and the dialler's ids.
        std::function<std::vector<std::optional<std::vector<std::uint8_t>>>(const std::string& b,
                                                                            const std::string& a)>
            replies;
        // What the engine's machine takes from the answers handed on (b: the answerer).
        std::optional<std::string> ack_from;
        std::optional<std::string> reject_from;
        const char* event;
    };
    const std::string s = kSas;
    const Case cases[] = {
        {"verified ack",
         [&](auto& b, auto& a) {
             return std::vector{std::optional(ack_frame("CRVNPA|" + b + "|" + a + "|" + s))};
         },
         "b", std::nullopt, "pairing ack tcp rx (dial, verified)"},
        {"ack as local",
         [&](auto&, auto& a) {
             return std::vector{std::optional(ack_frame("CRVNPA|local|" + a + "|" + s))};
         },
         "b", std::nullopt, "pairing ack tcp rx (dial, verified)"},
        {"ack without its tag",
         [&](auto& b, auto& a) {
             // On the connection the dialler opened itself, the tag is not checked, just the
             // fields after it. parse_pairing_ack, which takes acks on new connections, refuses a
             // wrong tag.
             return std::vector{std::optional(ack_frame("XXXXXX|" + b + "|" + a + "|" + s))};
         },
         "b", std::nullopt, "pairing ack tcp rx (dial, verified)"},
        {"wrong SAS, then the right one",
         [&](auto& b, auto& a) {
             // The first connection answers with code 000000 and is dropped; the redial then gets
             // 482913 and the dial ends.
             return std::vector{std::optional(ack_frame("CRVNPA|" + b + "|" + a + "|000000")),
                                std::optional(ack_frame("CRVNPA|" + b + "|" + a + "|" + s))};
         },
         "b", std::nullopt, "pairing ack tcp dropped: sas mismatch or no session"},
        {"another device's ack, then the peer's",
         [&](auto& b, auto& a) {
             return std::vector{
                 std::optional(ack_frame("CRVNPA|" + stranger.id + "|" + a + "|" + s)),
                 std::optional(ack_frame("CRVNPA|" + b + "|" + a + "|" + s))};
         },
         "b", std::nullopt, "pairing ack tcp dropped: sas mismatch or no session"},
        {"unexpected frame, then the ack",
         [&](auto& b, auto& a) {
             return std::vector{std::optional(frame_bytes(proto::FrameType::Hello, bytes_of("hi"))),
                                std::optional(ack_frame("CRVNPA|" + b + "|" + a + "|" + s))};
         },
         "b", std::nullopt, "unexpected frame while waiting pairing ack"},
        {"rejection",
         [&](auto& b, auto& a) {
             return std::vector{std::optional(frame_bytes(proto::FrameType::PairingReject,
                                                          bytes_of("CRVNPR|" + b + "|" + a), 1))};
         },
         std::nullopt, "b", "pairing reject tcp rx (dial)"},
        {"rejection without a sender",
         [&](auto&, auto&) {
             // A rejection with no sender is credited to the dialled device, since the connection
             // shows who answered. On a new connection the same text posts nothing.
             return std::vector{std::optional(
                 frame_bytes(proto::FrameType::PairingReject, bytes_of("CRVNPR"), 1))};
         },
         std::nullopt, "b", "pairing reject tcp rx (dial)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink logs;
        PairingPair p;
        ScriptedPeer peer(c.replies(p.answerer.id, p.dialler.id));
        // A redial goes to the fallback port first (refused), then back to the peer.
        auto dial = start_dial(p, peer.port());
        ASSERT_TRUE(ends(dial));
        // The "b" in the table just marks that a sender is expected. The real id exists once the
        // pair is made, so the comparison is with p.answerer.id.
        auto expect_slot = [&](const std::optional<std::string>& slot,
                               const std::optional<std::string>& want) {
            if (want) {
                EXPECT_EQ(slot, p.answerer.id);
            } else {
                EXPECT_FALSE(slot);
            }
        };
        // Ack and rejection are read from one call because it empties the hub.
        const auto answers = judged(*p.dialler.hub, p.dialler.id, p.answerer.id);
        expect_slot(answers.ack, c.ack_from);
        expect_slot(answers.reject, c.reject_from);
        EXPECT_TRUE(logs.contains(c.event));
        // A redial must repeat the offer unchanged, same code and port, or the peer would see a
        // different offer.
        for (const auto& offer : peer.offers()) {
            EXPECT_EQ(offer, offer_from(p.dialler, p.answerer.id));
        }
        // The diagnostic ends with the address that answered. After a redial this shows that the
        // peer's port was the last one dialled, not the refused fallback port.
        const std::string addr = "127.0.0.1:" + std::to_string(peer.port());
        EXPECT_TRUE(p.dialler.hub->last_error().ends_with(" " + addr))
            << p.dialler.hub->last_error();
        expect_secret_absent(logs, *p.dialler.hub, kSas);
    }
}

TEST(PairingDial, OffersStopOnceThePairingSessionIsGone) {
    log::ScopedTestSink logs;
    PairingPair p;
    // The answerer acknowledges every offer at once; the offer was already
    // answered by another path, so nothing waits for this answer.
    trust(p.answerer, {&p.dialler});
    HubListener listener(p.answerer.hub);
    // Closing the gate before the dial stands for an offer already settled elsewhere. The task
    // still sends its offer once, as the count below shows, but must not send it again.
    p.gate->close();
    auto dial = start_dial(p, listener.port());
    const bool ended = ends(dial);
    // If the task did not stop by itself, it is cancelled before the check fails; otherwise the
    // future's destructor would wait for it without end.
    if (!ended) {
        p.dialler.hub->cancel_current_pairing();
        dial.wait();
    }
    EXPECT_TRUE(ended);
    const auto records = logs.records();
    EXPECT_EQ(std::count_if(records.begin(), records.end(),
                            [](const auto& r) { return r.message == "pairing offer tcp rx"; }),
              1);
}

// Both the dialler's wait and the gate run on the fake clock, so one jump must end both. The
// answering side sends nothing and keeps the connection open, which leaves expiry as the way out.
TEST(PairingDial, TheHeldWaitExpiresOnTheInjectedClock) {
    platform::FakeClock clock;
    log::ScopedTestSink logs;
    PairingPair p(platform::system_clock(), clock);
    ScriptedPeer peer({std::nullopt});
    auto dial = start_dial(p, peer.port());
    // The clock may move once the dialler is holding for the ack. Moved earlier, the deadline
    // would be reckoned from the later time and not be reached.
    ASSERT_TRUE(
        eventually([&] { return logs.contains("pairing offer tcp sent; holding for Ack"); }));
    // Real time alone must not end the wait while the fake clock stands still.
    EXPECT_EQ(dial.wait_for(50ms), std::future_status::timeout);
    clock.advance(121s);
    ASSERT_TRUE(ends(dial));
    EXPECT_TRUE(logs.contains("pairing ack wait expired on held socket"));
    EXPECT_FALSE(p.dialler.hub->take_pairing_ack());
    // The offer's window has closed with it: a late ack is no longer accepted.
    EXPECT_FALSE(p.gate->matches(kSas));
}

TEST(PairingDial, EndsBeforeDiallingForABadHostACancelOrAnAckAlreadyIn) {
    struct Case {
        const char* name;
        std::string host;
        std::function<void(HubShared&)> setup;
        // The table's last column tells how far the task got: a bad host leaves "dial_abort",
        // while a cancel or an earlier ack is noticed after "dial_start" has been recorded.
        const char* event;  // empty: ends silently
        std::string diagnostic_prefix;
    };
    const Case cases[] = {
        {"multicast", "224.0.0.1", [](HubShared&) {},
         "pairing dial aborted: host is not LAN IPv4/IPv6", "dial_abort bad_host=224.0.0.1 peer="},
        {"unspecified", "0.0.0.0", [](HubShared&) {},
         "pairing dial aborted: host is not LAN IPv4/IPv6", "dial_abort bad_host=0.0.0.0 peer="},
        {"link-local", "169.254.1.1", [](HubShared&) {},
         "pairing dial aborted: host is not LAN IPv4/IPv6",
         "dial_abort bad_host=169.254.1.1 peer="},
        {"host name", "peer.local", [](HubShared&) {},
         "pairing dial aborted: host is not LAN IPv4/IPv6", "dial_abort bad_host=peer.local peer="},
        {"cancelled", "127.0.0.1", [](HubShared& h) { h.cancel_current_pairing(); },
         "pairing ack wait canceled", "dial_start 127.0.0.1 ports=[1, FALLBACK] peer="},
        {"ack already in", "127.0.0.1", [](HubShared& h) { h.set_pairing_ack("earlier"); }, "",
         "dial_start 127.0.0.1 ports=[1, FALLBACK] peer="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink logs;
        PairingPair p;
        // The setup runs before the dial starts, so the task finds the cancel or the ack in place
        // at its first look.
        c.setup(*p.dialler.hub);
        auto dial = start_dial(p, 1, c.host);
        ASSERT_TRUE(ends(dial));
        if (*c.event) {
            EXPECT_TRUE(logs.contains(c.event));
        }
        EXPECT_FALSE(logs.contains("pairing dial failed"));
        std::string prefix = c.diagnostic_prefix;
        // The fallback port is known at run time, so the table carries the 8-letter word FALLBACK
        // in its place. The pair's constructor asked refused_port() too, so the comparison relies
        // on it returning the same port on each call.
        if (const auto at = prefix.find("FALLBACK"); at != std::string::npos) {
            prefix.replace(at, 8, std::to_string(refused_port()));
        }
        EXPECT_EQ(p.dialler.hub->last_error(), prefix + p.answerer.id);
    }
}

// A requested port of 0 is left out and a port equal to the fallback is listed once: 0 with 39551
// gives one port, 40000 with 39551 gives two, in the order they are tried.
TEST(DialPorts, TheRequestedPortThenTheFallback) {
    EXPECT_EQ(dial_ports(39551, 39551), (std::vector<std::uint16_t>{39551}));
    EXPECT_EQ(dial_ports(0, 39551), (std::vector<std::uint16_t>{39551}));
    EXPECT_EQ(dial_ports(40000, 39551), (std::vector<std::uint16_t>{40000, 39551}));
    EXPECT_EQ(dial_ports(0, 7), (std::vector<std::uint16_t>{7}));
}

TEST(PairingAnswer, AParkedOfferExpiresOnTheInjectedClock) {
    platform::FakeClock clock;
    // The fake clock goes to the answerer, whose wait for a decision is under test.
    PairingPair p(clock);
    InboundOptions options;
    options.pairing = quick_pairing();
    HubListener listener(p.answerer.hub, options);
    RawClient client(listener.port());
    client.send(frame_bytes(proto::FrameType::PairingOffer,
                            bytes_of(offer_from(p.dialler, p.answerer.id))));
    ASSERT_TRUE(eventually([&] { return p.answerer.hub->pairing_decision_parked(); }));
    // The wait may take its deadline just after the offer is parked: move the
    // clock on until the wait has seen its expiry.
    ASSERT_TRUE(eventually([&] {
        clock.advance(121s);
        return !p.answerer.hub->pairing_decision_parked();
    }));
    // An expired offer ends like a declined one: the connection closes and the sender gets no
    // frame.
    EXPECT_TRUE(client.closed_without_reply());
    EXPECT_FALSE(p.answerer.hub->pairing_decision_parked());
    // Nobody took the shown offer before it expired, so it must have been withdrawn along with the
    // decision; otherwise the user could still be asked about it.
    EXPECT_FALSE(p.answerer.hub->take_inbound_pairing_offer());
    // A decision now finds nothing to settle.
    p.answerer.hub->resolve_pairing_decision(true);
}

TEST(PairingAnswer, AcksAndRejectionsFromDiscoveryAreHandedOnByTheListener) {
    log::ScopedTestSink logs;
    PairingPair p;
    // The device that made the offer listens here, as this is where answers on connections of
    // their own arrive.
    HubListener listener(p.dialler.hub);
    // Discovery writes version-1 frames; the listener takes them as first
    // frames and hands them on with the connection's peer address.
    ASSERT_TRUE(discovery::send_pairing_ack_tcp("127.0.0.1", listener.port(), p.answerer.id,
                                                p.dialler.id, kSas));
    std::vector<discovery::PairingEvent> texts;
    // Each look empties the hub, so the texts are gathered across looks and none is lost between
    // them.
    ASSERT_TRUE(eventually([&] {
        auto more = p.dialler.hub->take_pairing_texts();
        texts.insert(texts.end(), more.begin(), more.end());
        return !texts.empty();
    }));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].carrier, discovery::TextCarrier::Listener);
    EXPECT_EQ(texts[0].kind, discovery::TextKind::Ack);
    EXPECT_EQ(texts[0].source, "127.0.0.1");
    EXPECT_EQ(texts[0].text, "CRVNPA|" + p.answerer.id + "|" + p.dialler.id + "|" + kSas);
    // The text was taken out for inspection above, so it is put back for judged to find.
    ASSERT_TRUE(p.dialler.hub->post_pairing_text(texts[0]));
    EXPECT_EQ(judged(*p.dialler.hub, p.dialler.id, p.answerer.id).ack, p.answerer.id);
    ASSERT_TRUE(discovery::send_pairing_reject_tcp("127.0.0.1", listener.port(), p.answerer.id,
                                                   p.dialler.id));
    Judged answers;
    ASSERT_TRUE(eventually([&] {
        // Each round judges just what has arrived since the last one. The ack was used up above,
        // so the rejection is judged alone against a fresh offer.
        answers = judged(*p.dialler.hub, p.dialler.id, p.answerer.id);
        return answers.reject.has_value();
    }));
    EXPECT_EQ(answers.reject, p.answerer.id);
    expect_secret_absent(logs, *p.dialler.hub, kSas);
}

// The default address is also the host the tests below give to judged: the machine weighs an
// answer's source, so the two have to agree for a valid ack to be queued.
asio::ip::tcp::endpoint from_peer(const char* address = "192.168.1.5") {
    return {asio::ip::make_address(address), 50000};
}

// The listener hands on every acknowledgement addressed here, with the
// connection's peer address; what it answers is the engine's machine's call.
TEST(PairingAnswer, AckOnANewConnectionIsHandedOnWhenAddressedHere) {
    using V = pairing::AnswerVerdict;
    struct Case {
        const char* name;
        std::function<std::string(const std::string& self, const std::string& peer)> text;
        bool offer_out;
        std::optional<V> verdict;  // none: the listener drops it itself
        const char* event;
    };
    const std::string s = kSas;
    const Device stranger = make_device(7);
    const Case cases[] = {
        {"verified",
         [&](auto& self, auto& peer) { return "CRVNPA|" + peer + "|" + self + "|" + s; }, true,
         V::Queued, "pairing ack tcp rx"},
        {"addressed to another device",
         [&](auto&, auto& peer) { return "CRVNPA|" + peer + "|" + stranger.id + "|" + s; }, true,
         std::nullopt, "pairing ack tcp dropped: wrong recipient"},
        {"sent as this device",
         [&](auto& self, auto&) { return "CRVNPA|" + self + "|" + self + "|" + s; }, true,
         std::nullopt, "pairing ack tcp dropped: wrong recipient"},
        {"from a device the offer did not go to",
         [&](auto& self, auto&) { return "CRVNPA|" + stranger.id + "|" + self + "|" + s; }, true,
         V::WrongPeer, "pairing ack tcp rx"},
        {"wrong SAS",
         [&](auto& self, auto& peer) { return "CRVNPA|" + peer + "|" + self + "|111111"; }, true,
         V::SasMismatch, "pairing ack tcp rx"},
        {"no pairing pending",
         [&](auto& self, auto& peer) { return "CRVNPA|" + peer + "|" + self + "|" + s; }, false,
         V::NoOffer, "pairing ack tcp rx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink logs;
        PairingPair p;
        const auto text = c.text(p.dialler.id, p.answerer.id);
        // Success means that the text was well formed, not that it was accepted: acks for another
        // device are dropped and still return success.
        EXPECT_TRUE(parse_pairing_ack(bytes_of(text), from_peer(), *p.dialler.hub));
        EXPECT_TRUE(logs.contains(c.event));
        const auto answers =
            judged(*p.dialler.hub, p.dialler.id, p.answerer.id, "192.168.1.5", c.offer_out);
        if (c.verdict) {
            // The whole list is compared, so a text handed on twice would fail as well.
            EXPECT_EQ(answers.verdicts, std::vector<V>{*c.verdict});
        } else {
            EXPECT_TRUE(answers.verdicts.empty());
        }
        expect_secret_absent(logs, *p.dialler.hub, kSas);
    }
}

// One source cannot crowd the offered device's answers out of the hub.
TEST(PairingAnswer, HeldAnswersAreBoundedPerSource) {
    PairingPair p;
    const std::string text = "CRVNPA|" + p.answerer.id + "|" + p.dialler.id + "|" + kSas;
    // Three times the limit from one address: each call succeeds, yet the surplus is not held.
    for (std::size_t i = 0; i < 3 * kMaxHeldPairingTextsPerSource; ++i) {
        EXPECT_TRUE(parse_pairing_ack(bytes_of(text), from_peer("192.168.1.66"), *p.dialler.hub));
    }
    EXPECT_TRUE(parse_pairing_ack(bytes_of(text), from_peer(), *p.dialler.hub));
    const auto texts = p.dialler.hub->take_pairing_texts();
    // With a limit of n, the crowding source keeps n texts and the offered device's one comes on
    // top, in last place.
    ASSERT_EQ(texts.size(), kMaxHeldPairingTextsPerSource + 1);
    EXPECT_EQ(texts.back().source, "192.168.1.5");
}

TEST(PairingAnswer, MalformedAcksAreProtocolErrors) {
    PairingPair p;
    // The bytes 0xFF and 0xFE occur nowhere in valid UTF-8.
    const std::vector<std::uint8_t> not_utf8 = {'C', 'R', 0xFF, 0xFE};
    struct Case {
        std::vector<std::uint8_t> payload;
        const char* error;
    };
    // The checks differ by case: the second has three fields instead of four, the third has four
    // but a wrong tag, and the fourth is complete except for its empty sender.
    const Case cases[] = {
        {not_utf8, "protocol: pairing ack utf8"},
        {bytes_of("CRVNPA|a|b"), "protocol: pairing ack format"},
        {bytes_of("CRVNPX|a|b|482913"), "protocol: pairing ack format"},
        {bytes_of("CRVNPA||b|482913"), "protocol: pairing ack empty from"},
    };
    for (const auto& c : cases) {
        const auto result = parse_pairing_ack(c.payload, from_peer(), *p.dialler.hub);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.error);
    }
    // A malformed ack must not cost the user the pairing: the offer is still open for the right
    // answer.
    EXPECT_TRUE(p.gate->matches(kSas));
}

TEST(PairingAnswer, RejectionsOnANewConnection) {
    struct Case {
        std::vector<std::uint8_t> payload;
        std::optional<std::string> posted;
    };
    // The sender is required and the recipient is not: "CRVNPR|dev-b" is handed on, while a text
    // with a missing or empty sender, or one that is not UTF-8, is dropped.
    const Case cases[] = {
        {bytes_of("CRVNPR|dev-b|dev-a"), "dev-b"}, {bytes_of("CRVNPR|dev-b"), "dev-b"},
        {bytes_of("CRVNPR"), std::nullopt},        {bytes_of("CRVNPR||dev-a"), std::nullopt},
        {{'C', '|', 0xFF, '|'}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new device for each case, so that no text held from an earlier case is counted.
        Device d = make_device(1);
        // Unlike a malformed ack, a malformed rejection is no protocol error; it is ignored with
        // success.
        EXPECT_TRUE(handle_pairing_reject(c.payload, from_peer(), *d.hub));
        const auto texts = d.hub->take_pairing_texts();
        ASSERT_EQ(texts.size(), c.posted ? 1u : 0u);
        if (c.posted) {
            EXPECT_EQ(texts[0].carrier, discovery::TextCarrier::Listener);
            EXPECT_EQ(texts[0].source, "192.168.1.5");
            EXPECT_EQ(discovery::reject_sender_field(texts[0].text), c.posted);
        }
    }
}

TEST(PairingAnswer, OfferParsing) {
    platform::FakeClock clock;
    const auto parse = [&](const std::string& text, const char* from = "192.168.1.5") {
        return parse_pairing_offer(bytes_of(text), from_peer(from), clock);
    };
    // One text with several tolerated oddities: outer blanks are trimmed, the slash in the name
    // becomes the separator it stood for, the code 12345678 is cut to 123456, "+80" reads as 80
    // and the eighth field is ignored.
    const auto offer = parse("  CRVNP1|dev-a|Lab/PC|dev-b|12345678|fp|+80|extra \n");
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->from_id, "dev-a");
    EXPECT_EQ(offer->name, "Lab|PC");
    EXPECT_EQ(offer->sas, "123456");
    EXPECT_EQ(offer->fingerprint, "fp");
    EXPECT_EQ(offer->host, "192.168.1.5");
    EXPECT_EQ(offer->port, 80);
    // The time of arrival comes from the clock passed in, so the offer's age can be tested without
    // waiting.
    EXPECT_EQ(offer->received_at, clock.now_steady());
    // An IPv4 address mapped into IPv6 is reduced to plain IPv4, so one device has one host text
    // whichever kind of socket took the connection.
    EXPECT_EQ(parse("CRVNP1|a|n|b|123456|fp|1", "::ffff:192.168.1.5")->host, "192.168.1.5");
    // A port that cannot be read or exceeds 65535 does not void the offer: it becomes 0, which
    // dial_ports leaves out.
    for (const char* port : {"70000", "+", "-", "x1", ""}) {
        EXPECT_EQ(parse(std::string("CRVNP1|a|n|b|123456|fp|") + port)->port, 0) << port;
    }
    // Six fields are one too few: the port may be unreadable, but its field must be there.
    EXPECT_EQ(parse("CRVNP1|a|n|b|123456|fp").error().to_string(),
              "protocol: pairing offer format");
    EXPECT_EQ(parse("CRVNPA|a|n|b|123456|fp|1").error().to_string(),
              "protocol: pairing offer format");
    // 0xC0 0x80 is an overlong form of the zero byte, which UTF-8 forbids.
    const std::vector<std::uint8_t> not_utf8 = {'C', 0xC0, 0x80};
    EXPECT_EQ(parse_pairing_offer(not_utf8, from_peer(), clock).error().to_string(),
              "protocol: pairing offer utf8");
}

}  // namespace
}  // namespace crvn::transfer_hub
