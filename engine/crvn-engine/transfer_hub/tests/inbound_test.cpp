// The accept loop and the first-frame dispatch, over loopback.

#include <crvn/transfer_hub/inbound.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/trust_probe.h>
#include <gtest/gtest.h>

#include <asio/error.hpp>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>

#include "probe_pairing_support.h"

namespace crvn::transfer_hub {
namespace {

using namespace testing;

// What the session entry point was handed.
struct SessionCall {
    proto::FrameType type = proto::FrameType::Hello;
    std::vector<std::uint8_t> payload;
    std::string peer;
    // Empty when the caller does not say which device it expects at the other end, as with
    // connections from the accept loop.
    std::optional<std::string> expected_peer_id;
    bool via_relay = true;
};

// A session stand-in that records its call and answers with one frame on
// the channel it was handed, then ends with `result`.
struct SessionRecorder {
    // Guards the recorded calls: the runner works on the listener's side while the test thread
    // counts them.
    std::mutex mutex;
    std::vector<SessionCall> calls;
    // When set, the session still records its call and sends its reply, and only then ends with
    // this error.
    std::optional<tcp_transfer::TransferError> fail_with;

    InboundSessionRunner runner() {
        // The lambda keeps a pointer to this recorder, so the recorder must outlive the listener
        // that runs it. The tests declare the recorder first, which makes the listener go first.
        return [this](frame::FramedChannel channel, proto::Frame first,
                      asio::ip::tcp::endpoint peer, HubSharedPtr,
                      std::optional<std::string> expected, bool via_relay,
                      InboundAdmission admit) -> asio::awaitable<InboundResult> {
            // The stand-in takes each connection for a device of its own.
            if (admit && !admit(peer.address().to_string() + ":" + std::to_string(peer.port()))) {
                // Returns before the call is recorded and before the reply, so a refused
                // connection shows neither.
                co_return std::unexpected(tcp_transfer::TransferError::protocol("busy"));
            }
            {
                // The inner block frees the lock before the co_await below. Held across a
                // suspension, it would block count() for as long as the write takes.
                std::lock_guard lock(mutex);
                calls.push_back({first.frame_type(), first.payload(), peer.address().to_string(),
                                 expected, via_relay});
            }
            // A named local lives in the coroutine's frame, so the bytes stay valid while the
            // write is suspended.
            const std::vector<std::uint8_t> reply = {'o', 'k'};
            auto write = frame::write_frame(channel, proto::FrameType::Ack, reply);
            auto written = co_await std::move(write);
            (void)written;
            std::lock_guard lock(mutex);
            if (fail_with) {
                co_return std::unexpected(*fail_with);
            }
            co_return InboundResult{};
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Short waits, so that the timeout cases finish fast: a silent dialler is offered to a matching
// hold after 100 ms, and a missing first frame ends the connection after 200 ms. Without a
// recorder, run_session keeps its default.
InboundOptions quick(SessionRecorder* recorder = nullptr) {
    InboundOptions options;
    options.timing.first_frame = 200ms;
    options.timing.hold_readiness = 100ms;
    if (recorder) {
        options.run_session = recorder->runner();
    }
    return options;
}

// A hub that trusts `peer` and so admits transfers.
Device receiver(const Device& peer) {
    Device d = make_device(2);
    trust(d, {&peer});
    return d;
}

TEST(InboundDispatch, EveryOtherFirstFrameOpensAnInboundSession) {
    const Device sender = make_device(1);
    Device hub = receiver(sender);
    SessionRecorder recorder;
    HubListener listener(hub.hub, quick(&recorder));
    const proto::FrameType types[] = {
        proto::FrameType::Hello,       proto::FrameType::KeyExchange, proto::FrameType::AuthVerify,
        proto::FrameType::TrustStatus, proto::FrameType::FileOffer,   proto::FrameType::FileAccept,
        proto::FrameType::Data,        proto::FrameType::Ack,         proto::FrameType::Complete,
        proto::FrameType::Error,
    };
    for (const auto type : types) {
        SCOPED_TRACE(static_cast<int>(type));
        // Taken anew for each type, so the check below proves that this one connection opened
        // exactly one session.
        const std::size_t before = recorder.count();
        RawClient client(listener.port());
        // The last two arguments differ from the sequence 0 and session id 0x43520001 expected in
        // the reply, so a reply that merely echoed the caller's values would fail.
        client.send(frame_bytes(type, bytes_of("first"), 2, 0x1234));
        // The session's reply comes on the same connection, with the
        // channel's counters as the first-frame read left them.
        const auto reply = client.read_frame();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->frame_type(), proto::FrameType::Ack);
        EXPECT_EQ(reply->sequence(), 0u);
        EXPECT_EQ(reply->session_id(), 0x43520001u);
        ASSERT_EQ(recorder.count(), before + 1);
        const SessionCall& call = recorder.calls.back();
        EXPECT_EQ(call.type, type);
        EXPECT_EQ(call.payload, bytes_of("first"));
        EXPECT_EQ(call.peer, "127.0.0.1");
        EXPECT_FALSE(call.expected_peer_id);
        EXPECT_FALSE(call.via_relay);
    }
}

TEST(InboundDispatch, AdmissionRefusesWithoutAReplyAndLeavesThePhaseAlone) {
    const Device sender = make_device(1);
    struct Case {
        const char* name;
        std::function<void(Device&)> setup;
        const char* error;
    };
    const Case cases[] = {
        {"no trusted peers", [](Device& d) { trust(d, {}); }, "untrusted"},
        {"busy: the mapped peer has an offer pending",
         [&](Device& d) {
             const discovery::DiscoveredPeer peer{sender.id, "s", "127.0.0.1", "abcd", "", 39551};
             d.hub->set_peer_map(std::span(&peer, 1));
             PendingOffer offer;
             offer.offer_id = "o1";
             offer.peer_id = sender.id;
             d.hub->register_pending_offer(std::move(offer));
         },
         "protocol: busy"},
        {"busy: the transfer limit is reached",
         [](Device& d) {
             // With a limit of 1, the single offer of another device takes the only slot, so the
             // dialler is refused although it has nothing pending itself.
             d.hub->transfer_limit.store(0);  // counts as 1
             PendingOffer offer;
             offer.offer_id = "o2";
             offer.peer_id = "someone-else";
             d.hub->register_pending_offer(std::move(offer));
         },
         "protocol: busy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device hub = receiver(sender);
        // The hub starts out trusting the sender. Each setup then removes the trust or makes the
        // hub busy, so the refusal has just that one cause.
        c.setup(hub);
        // An active phase, so a refusal that wrote Failed or Idle would disturb the transfer it
        // stands for, and the last check would catch it.
        hub.hub->set_phase(TransferPhase::Transferring);
        SessionRecorder recorder;
        HubListener listener(hub.hub, quick(&recorder));
        RawClient client(listener.port());
        client.send(frame_bytes(proto::FrameType::Hello, bytes_of("hi")));
        EXPECT_TRUE(client.closed_without_reply());
        // Polled, because the client can see the connection close before the hub's report is
        // written.
        EXPECT_TRUE(eventually([&] {
            return hub.hub->last_error() ==
                   "inbound_fail from=" + client.local_address() + " err=" + c.error;
        })) << hub.hub->last_error();
        EXPECT_EQ(recorder.count(), 0u);
        EXPECT_EQ(hub.hub->phase(), TransferPhase::Transferring);
    }
}

// Whether a failed session speaks for the hub is the session's to say (only
// one whose peer authenticated may): the accept loop reports, and leaves the
// phase alone whatever it is.
TEST(InboundDispatch, AFailedSessionIsReportedAndTheHubPhaseLeftToIt) {
    const Device sender = make_device(1);
    // Two active phases and two at rest, to show that the accept loop's report does not depend on
    // what the hub is doing.
    for (const auto phase : {TransferPhase::Preparing, TransferPhase::Transferring,
                             TransferPhase::Idle, TransferPhase::Completed}) {
        SCOPED_TRACE(static_cast<int>(phase));
        Device hub = receiver(sender);
        hub.hub->set_phase(phase);
        SessionRecorder recorder;
        recorder.fail_with =
            tcp_transfer::TransferError::io(session::IoError::from_code(asio::error::eof));
        HubListener listener(hub.hub, quick(&recorder));
        RawClient client(listener.port());
        client.send(frame_bytes(proto::FrameType::Hello, bytes_of("hi")));
        ASSERT_TRUE(client.read_frame());
        // Asserted, so the two checks below never look at a text or phase from before the
        // session's failure.
        ASSERT_TRUE(eventually([&] { return hub.hub->last_error().starts_with("inbound_fail"); }));
        // The platform's "End of file" carries the word the clean-end rule looks for.
        EXPECT_TRUE(hub.hub->last_error().ends_with(" err=early eof")) << hub.hub->last_error();
        EXPECT_EQ(hub.hub->phase(), phase);
    }
}

TEST(InboundDispatch, SilentOrIncompleteFirstFrameTimesOut) {
    const Device sender = make_device(1);
    Device hub = receiver(sender);
    SessionRecorder recorder;
    HubListener listener(hub.hub, quick(&recorder));
    const std::vector<std::vector<std::uint8_t>> openings = {
        {},
        [] {
            auto bytes = frame_bytes(proto::FrameType::Hello, bytes_of("never complete"));
            // Keeps the whole header and three bytes of the payload. The header alone must not
            // satisfy the wait: the time limit covers the complete frame.
            bytes.resize(proto::FrameHeader::kSize + 3);
            return bytes;
        }(),
    };
    for (const auto& opening : openings) {
        RawClient client(listener.port());
        // The first opening is empty, so that client connects and stays silent.
        if (!opening.empty()) {
            client.send(opening);
        }
        EXPECT_TRUE(client.closed_without_reply());
        EXPECT_TRUE(eventually([&] {
            return hub.hub->last_error() == "inbound_fail from=" + client.local_address() +
                                                " err=protocol: inbound frame timeout";
        })) << hub.hub->last_error();
    }
    // Neither opening became a full frame, so no session may have been started.
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(InboundDispatch, AStalledDiallerHoldsTheListenerOnlyUpToTheBound) {
    Device prober = make_device(1);
    Device hub = receiver(prober);
    // The receiver helper made only the hub trust the prober; this adds the other direction.
    trust(prober, {&hub});
    InboundOptions options;
    // Connections are served one after another, so the probe waits for two timeouts, about 2 x 300
    // ms = 600 ms. That leaves ample room within its own 3 s.
    options.timing.first_frame = 300ms;
    HubListener listener(hub.hub, options);

    RawClient stalled(listener.port());
    RawClient half(listener.port());
    // Less than a header, so the hub has to go on waiting although some bytes have come.
    half.send({'C', 'R', 'V'});
    // The probe waits behind both, and is still answered within its own 3 s.
    const ProbeOutcome outcome =
        run(probe_peer_trust("127.0.0.1", hub.id, listener.port(), prober.hub));
    EXPECT_EQ(outcome.verdict, TrustVerdict::Trusted);
    EXPECT_TRUE(stalled.closed_without_reply());
    EXPECT_TRUE(half.closed_without_reply());
}

TEST(InboundHold, ASilentDiallerIsHandedToTheHoldUnread) {
    const Device target = make_device(1);
    Device hub = receiver(target);
    const discovery::DiscoveredPeer peer{target.id, "t", "127.0.0.1", "abcd", "", 39551};
    hub.hub->set_peer_map(std::span(&peer, 1));
    auto ticket = hub.hub->install_outbound_hold(target.id);
    ASSERT_TRUE(ticket);
    SessionRecorder recorder;
    HubListener listener(hub.hub, quick(&recorder));

    RawClient dialler(listener.port());
    // Blocks until the hub hands over the socket. The dialler has sent nothing so far, so it was
    // its silence through the readiness wait that led to the claim.
    auto received = ticket->stream.recv_blocking();
    ASSERT_TRUE(received);
    // The claim uses up the hold, and it is already gone by the time the socket arrives.
    EXPECT_FALSE(hub.hub->has_outbound_hold());
    EXPECT_EQ(hub.hub->last_error(), "xfer_hold_claimed from=" + dialler.local_address());
    // Nothing was read: the first bytes the dialler sends now reach the hold.
    dialler.send(bytes_of("CRVN"));
    std::array<std::uint8_t, 4> first{};
    // Reads until all four bytes are there and throws on an early close, so a byte taken by the
    // hub beforehand could not go unnoticed.
    asio::read(*received, asio::buffer(first));
    EXPECT_EQ(std::string(first.begin(), first.end()), "CRVN");

    // The hold claimed one connection: the next silent one waits for its frame.
    RawClient second(listener.port());
    // With no hold left, silence has its usual end: the connection is closed when the first-frame
    // limit runs out.
    EXPECT_TRUE(second.closed_without_reply());
    EXPECT_TRUE(eventually(
        [&] { return hub.hub->last_error().ends_with("err=protocol: inbound frame timeout"); }));
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(InboundHold, ADiallerThatSpeaksOrBelongsToAnotherDeviceIsNotClaimed) {
    const Device target = make_device(1);
    const Device other = make_device(3);
    struct Case {
        const char* name;
        const Device* mapped;  // the device 127.0.0.1 belongs to
        bool speaks;
    };
    const Case cases[] = {
        {"first frame within the readiness wait", &target, true},
        {"address of another known device", &other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Device hub = receiver(target);
        const discovery::DiscoveredPeer peer{c.mapped->id, "p", "127.0.0.1", "abcd", "", 39551};
        hub.hub->set_peer_map(std::span(&peer, 1));
        // The hold is for the target in both cases; only the mapped device and the dialler's
        // behaviour change.
        auto ticket = hub.hub->install_outbound_hold(target.id);
        SessionRecorder recorder;
        auto options = quick(&recorder);
        if (c.speaks) {
            // The frame ends the wait as soon as it is there; a short wait
            // would race the dialler's thread on a loaded machine.
            options.timing.hold_readiness = 30s;
        }
        HubListener listener(hub.hub, options);
        RawClient dialler(listener.port());
        if (c.speaks) {
            dialler.send(frame_bytes(proto::FrameType::Hello, bytes_of("hi")));
            // The reply proves that the frame went to a session instead of the hold, and since the
            // call is recorded before the reply, the count can be read at once.
            EXPECT_TRUE(dialler.read_frame());
            EXPECT_EQ(recorder.count(), 1u);
        } else {
            // The address belongs to another device, so the silent dialler is not given to the
            // hold and runs into the first-frame limit.
            EXPECT_TRUE(dialler.closed_without_reply());
            EXPECT_TRUE(eventually([&] {
                return hub.hub->last_error().ends_with("err=protocol: inbound frame timeout");
            }));
        }
        // In both cases the hold must survive, so that the device it was installed for can still
        // claim it.
        EXPECT_TRUE(hub.hub->has_outbound_hold());
    }
}

// Accept errors scripted in front of the real listener.
class ScriptedSource final : public AcceptSource {
  public:
    ScriptedSource(std::unique_ptr<AcceptSource> real, std::deque<std::error_code> errors)
        : real_(std::move(real)), errors_(std::move(errors)) {}
    asio::awaitable<std::pair<std::error_code, asio::ip::tcp::socket>> accept() override {
        // The scripted errors come first, one for each accept. The real listener is not asked
        // until they are used up, and a dialler that connects meanwhile waits in its backlog.
        if (!errors_.empty()) {
            const auto ec = errors_.front();
            errors_.pop_front();
            // The result needs a socket even on failure, so an unopened one is built on the
            // running coroutine's executor.
            co_return std::pair<std::error_code, asio::ip::tcp::socket>(
                ec, asio::ip::tcp::socket(co_await asio::this_coro::executor));
        }
        auto next = real_->accept();
        auto result = co_await std::move(next);
        co_return result;
    }
    // Passed on to the real source, since that is where a pending accept waits and where the port
    // is held.
    void close() override { real_->close(); }

  private:
    std::unique_ptr<AcceptSource> real_;
    std::deque<std::error_code> errors_;
};

// Builds the code in the system category, the form in which an errno value from the platform is
// reported.
std::error_code errno_code(int value) {
    return {value, std::system_category()};
}

TEST(AcceptLoop, TransientAcceptErrorsBackOffAndGoOn) {
    Device prober = make_device(1);
    Device hub = receiver(prober);
    trust(prober, {&hub});
    InboundOptions options;
    options.timing.accept_backoff_first = 1ms;
    // Keeps the retries short: with waits of at most 4 ms, five errors cost no more than about 20
    // ms, far less than the probe allows for its answer.
    options.timing.accept_backoff_max = 4ms;
    log::ScopedTestSink logs;
    const std::deque<std::error_code> errors = {errno_code(ECONNABORTED), errno_code(EMFILE),
                                                errno_code(ENFILE), errno_code(ENOBUFS),
                                                errno_code(ENOMEM)};
    HubListener listener(hub.hub, options, [&](std::unique_ptr<AcceptSource> real) {
        // The source gets its own copy of the list and empties that one, so errors still has its
        // five entries for the count below.
        return std::make_unique<ScriptedSource>(std::move(real), errors);
    });
    // The probe can be answered only after all five errors have been consumed, so a Trusted
    // verdict proves that the loop outlived them, and the log is complete by then.
    const ProbeOutcome outcome =
        run(probe_peer_trust("127.0.0.1", hub.id, listener.port(), prober.hub));
    EXPECT_EQ(outcome.verdict, TrustVerdict::Trusted);
    std::size_t warnings = 0;
    for (const auto& record : logs.records()) {
        warnings += record.message == "tcp accept error" ? 1 : 0;
    }
    // Exactly one warning for each error: none is swallowed and none is logged twice.
    EXPECT_EQ(warnings, errors.size());
    EXPECT_FALSE(logs.contains("transfer listener stopped after accept error"));
}

TEST(AcceptLoop, AFatalAcceptErrorEndsTheLoop) {
    Device hub = make_device(2);
    log::ScopedTestSink logs;
    HubListener listener(hub.hub, {}, [](std::unique_ptr<AcceptSource> real) {
        // A bad descriptor cannot recover by waiting, so unlike the errors of the previous test
        // this one must end the loop at once.
        return std::make_unique<ScriptedSource>(std::move(real), std::deque{errno_code(EBADF)});
    });
    EXPECT_TRUE(listener.loop_ended());
    EXPECT_EQ(hub.hub->last_error(), "listen_accept_err " + errno_code(EBADF).message());
    EXPECT_TRUE(logs.contains("transfer listener stopped after accept error"));
    // The listener went with the loop.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), listener.port()}, ec);
    // The loop has ended, so the port must refuse connections instead of letting diallers queue
    // where nobody accepts them.
    EXPECT_TRUE(ec);
}

TEST(AcceptLoop, StopEndsTheLoopEvenWhileAConnectionIsServed) {
    Device hub = make_device(2);
    InboundOptions options;
    // Far longer than the test runs, so the served connection cannot end by its own timeout and
    // only the stop can close it.
    options.timing.first_frame = 1h;
    // Declared outside the block but filled inside it: the client needs the listener's port, yet
    // has to outlive the listener to see the connection close.
    std::optional<RawClient> silent;
    {
        HubListener listener(hub.hub, options);
        silent.emplace(listener.port());
        // Waits until the connection has been accepted. Otherwise the stop might meet an idle
        // accept loop, and the case under test would not occur.
        ASSERT_TRUE(
            eventually([&] { return hub.hub->last_error().starts_with("inbound_accept"); }));
    }  // stops and waits for the loop
    EXPECT_TRUE(silent->closed_without_reply());
}

TEST(IoErrorText, PlatformTextsCarryTheRetryAndCleanEndMarkers) {
    struct Case {
        std::error_code code;
        const char* text;
    };
    // The wording is compared in full because other code looks for words in these texts. An
    // unreachable host and a host that is down share the opening "host is down", so one search
    // finds both.
    const Case cases[] = {
        {asio::error::eof, "early eof"},
        {errno_code(ECONNREFUSED), "connection refused"},
        {errno_code(ENETUNREACH), "network is unreachable"},
        {errno_code(EHOSTUNREACH), "host is down (no route to host)"},
        {errno_code(EHOSTDOWN), "host is down"},
        {errno_code(ECONNRESET), "connection reset by peer"},
        {errno_code(EPIPE), "broken pipe"},
        // The same errors as Asio's sockets report them, in Asio's own category.
        {std::error_code(EHOSTUNREACH, asio::error::get_system_category()),
         "host is down (no route to host)"},
        {std::error_code(ECONNREFUSED, asio::error::get_system_category()), "connection refused"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_error_text(c.code), c.text);
        // The same code wrapped in an IoError must read the same, so the text does not depend on
        // which layer reports it.
        EXPECT_EQ(io_error_text(session::IoError::from_code(c.code)), c.text);
    }
    // Here the end of file lies two layers deep, inside a session error inside a transfer error.
    // The text must come out bare, without a prefix from either layer, while a protocol error
    // keeps its "protocol: ".
    const auto wrapped = tcp_transfer::TransferError::session(
        frame::SessionError::io(session::IoError::from_code(asio::error::eof)));
    EXPECT_EQ(transfer_error_text(wrapped), "early eof");
    EXPECT_EQ(transfer_error_text(tcp_transfer::TransferError::protocol("busy")), "protocol: busy");
}

}  // namespace
}  // namespace crvn::transfer_hub
