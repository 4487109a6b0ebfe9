// No single connection holds the receiver's listener for the others: a
// pairing offer whose sender has gone, idle connections, or an offer that
// waits for the user; the caps on unauthenticated connections, overall and
// per source address, which a trusted peer's address is kept clear of.

#include <crvn/discovery/pairing_text.h>
#include <crvn/transfer_hub/inbound.h>
#include <crvn/transfer_hub/trust_probe.h>
#include <unistd.h>

#include <asio/write.hpp>
#include <functional>

#include "session_fixture.h"

namespace crvn::transfer_hub::testing {
namespace {

using Socket = asio::ip::tcp::socket;

template <class T>
T run_here(asio::awaitable<T> op) {
    asio::io_context io;
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.run();
    return future.get();
}

// From `source`: every loopback address is this host, yet a source address
// of its own to the listener.
Socket connect_to(asio::io_context& io, std::uint16_t port, const char* source = "127.0.0.1") {
    Socket socket(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address(source), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
}

// Loopback source address number i, never A's own (127.0.0.1). Each test
// process takes addresses of its own (127.N.0.2 onwards, N from its process
// id): a test that listens on one of them at a port the kernel chose for B
// then never meets a connection another test made from the same address,
// to which the kernel may have given that same port as its source.
std::string other_host(std::size_t i) {
    static const std::string prefix = "127." + std::to_string(1 + ::getpid() % 250) + ".0.";
    return prefix + std::to_string(2 + i);
}

// One PairingOffer frame from a device B does not know; the sender then goes.
void offer_and_leave(std::uint16_t port) {
    const std::string stranger(36, 's');
    const std::string text =
        discovery::PairingOfferText::make(stranger, "Lab|PC", std::string(36, 'b'), "K7Q2ZX", 1)
            .to_text();
    run_here([&]() -> asio::awaitable<bool> {
        auto dial = dial_tcp("127.0.0.1", port, std::chrono::seconds(5));
        auto socket = co_await std::move(dial);
        if (!socket) {
            co_return false;
        }
        frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(*socket)),
                                     frame::kFixedSessionId);
        const std::span<const std::uint8_t> payload(
            reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        auto write = frame::write_frame(channel, proto::FrameType::PairingOffer, payload);
        auto written = co_await std::move(write);
        channel.close();
        co_return written.has_value();
    }());
}

std::size_t count_of(const log::ScopedTestSink& sink, std::string_view message) {
    std::size_t n = 0;
    for (const auto& record : sink.records()) {
        n += record.message == message ? 1 : 0;
    }
    return n;
}

// The receiver moves a file into place after the sender's last frame.
bool arrives(const fs::path& landed, const std::string& source) {
    const std::string want = file_digest(source);
    return eventually([&] { return fs::exists(landed) && file_digest(landed) == want; });
}

TrustVerdict probe_b(const Peer& a, const Peer& b, std::uint16_t port) {
    return run_here(probe_peer_trust("127.0.0.1", b.id, port, a.hub)).verdict;
}

TEST_F(TwoHubs, NoUnauthenticatedConnectionKeepsTheOthersWaiting) {
    asio::io_context io;
    struct Case {
        const char* name;
        std::function<std::vector<Socket>()> block;
    };
    const Case cases[] = {
        {"a pairing offer whose sender is gone",
         [&] {
             offer_and_leave(b_port);
             EXPECT_TRUE(eventually([&] { return b.hub->pairing_decision_parked(); }));
             return std::vector<Socket>{};
         }},
        {"40 idle connections from other hosts",
         [&] {
             std::vector<Socket> idle;
             for (std::size_t i = 0; i < 40; ++i) {
                 const auto host = other_host(i / kMaxUnauthenticatedPerAddress);
                 idle.push_back(connect_to(io, b_port, host.c_str()));
             }
             return idle;
         }},
    };
    OfferAnswerer answerer(*b_handle, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = c.block();
        // Each idle connection would otherwise take its 3 s first-frame
        // limit in turn, and a parked offer 120 s.
        EXPECT_EQ(probe_b(a, b, b_port), TrustVerdict::Trusted);
        const auto items = make_files({1 << 20});
        ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
        ASSERT_TRUE(arrives(b.inbox / "file0.bin", items[0].path));
        b.hub->resolve_pairing_decision(false);
        fs::remove(b.inbox / "file0.bin");
    }
}

// While an offer waits for B's user, B still answers probes and refuses a
// second transfer from the same device as busy; the waiting batch then
// arrives once accepted.
TEST_F(TwoHubs, ABusyReceiverAnswersProbesAndRefusesOtherTransfersAsBusy) {
    log::ScopedTestSink sink;
    const auto items = make_files({1 << 20});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
    ASSERT_TRUE(eventually([&] { return b.hub->pending_offer().has_value(); }));

    EXPECT_EQ(probe_b(a, b, b_port), TrustVerdict::Trusted);
    const SendFileItem second{write_file(dir.path() / "second.bin", 2000, 7).string(),
                              "second.bin"};
    auto session = TransferSession::create(b.id, false, a.hub->clock());
    EXPECT_FALSE(send_direct({second}, session));
    EXPECT_TRUE(eventually([&] { return sink.find("rejecting inbound: transfer busy"); }));
    EXPECT_TRUE(b.hub->pending_offer().has_value()) << "the waiting offer is left alone";

    ASSERT_TRUE(b_handle->accept_offer(std::nullopt));
    ASSERT_TRUE(arrives(b.inbox / "file0.bin", items[0].path));
}

// A's own probe of B, made while B's transfer to A was being authenticated,
// answers for B: a send from A to B while another inbound handshake from B
// holds B's probes (no background probe may leave then) uses that verdict
// instead of waiting for one.
TEST_F(TwoHubs, TheVerdictOfTheInboundHandshakesOwnProbeServesASendToThatPeer) {
    log::ScopedTestSink sink;
    const auto inbound_items = make_files({1 << 20});
    ASSERT_TRUE(b_handle->enqueue_send("127.0.0.1", a_port, inbound_items, a.id));
    ASSERT_TRUE(eventually([&] { return a.hub->pending_offer().has_value(); }));
    EXPECT_EQ(a.hub->cached_probe_verdict(b.id), TrustVerdict::Trusted);

    HandshakeProbeHold held(a.hub, b.id);
    ASSERT_TRUE(a_handle->accept_offer(std::nullopt));
    ASSERT_TRUE(eventually([&] {
        return b.hub->phase() == TransferPhase::Completed && !b.hub->has_queue_worker(a.id);
    }));
    // The sender is done once its Complete is out; the file lands after that.
    ASSERT_TRUE(arrives(a.inbox / "file0.bin", inbound_items[0].path));

    const SendFileItem outbound{write_file(dir.path() / "back.bin", 3000, 9).string(), "back.bin"};
    OfferAnswerer answerer(*b_handle, true);
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, {outbound}, b.id));
    // A's phase still shows the inbound batch completed: wait for the file.
    ASSERT_TRUE(eventually([&] {
        return fs::exists(b.inbox / "back.bin") && !a.hub->has_queue_worker(b.id) &&
               a.hub->find_sessions(std::nullopt).empty();
    }));
    EXPECT_EQ(a.hub->phase(), TransferPhase::Completed);
    EXPECT_EQ(file_digest(b.inbox / "back.bin"), file_digest(outbound.path));
    EXPECT_FALSE(sink.find("outbound transfer deferred: peer trust not confirmed yet"));
}

TEST_F(TwoHubs, ConnectionsBeyondTheUnauthenticatedCapsAreClosedAtOnce) {
    log::ScopedTestSink sink;
    asio::io_context io;
    // Other hosts fill the overall cap, each up to its own.
    std::vector<Socket> idle;
    for (std::size_t i = 0; i < kMaxUnauthenticatedConnections; ++i) {
        const auto host = other_host(i / kMaxUnauthenticatedPerAddress);
        idle.push_back(connect_to(io, b_port, host.c_str()));
    }
    ASSERT_TRUE(eventually(
        [&] { return count_of(sink, "inbound TCP") == kMaxUnauthenticatedConnections; }));
    const std::string full_host = other_host(0);
    const std::string new_host = other_host(kMaxUnauthenticatedConnections);
    for (const char* source : {full_host.c_str(), new_host.c_str()}) {
        SCOPED_TRACE(source);
        Socket extra = connect_to(io, b_port, source);
        std::array<char, 1> byte{};
        std::error_code ec;
        (void)extra.read_some(asio::buffer(byte), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
    EXPECT_EQ(count_of(sink, "rejecting inbound: too many unauthenticated connections"), 2u);

    // A, at the address B knows it at, is kept clear of all that: its probe
    // is answered and its batch arrives while the others hold their
    // connections.
    OfferAnswerer answerer(*b_handle, true);
    EXPECT_EQ(probe_b(a, b, b_port), TrustVerdict::Trusted);
    const auto items = make_files({1 << 20});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
    ASSERT_TRUE(arrives(b.inbox / "file0.bin", items[0].path));
    EXPECT_FALSE(sink.contains("outbound transfer failed (queue)"));
    idle.clear();
}

// Hosts A knows nothing of hold connections that each send one session-type
// frame, and stall every probe A dials back to them (accepted, never
// answered). Their probes never hold the probe A's own send to B needs, and
// that send never keeps B's send to A out.
TEST_F(TwoHubs, DiallersThatStallTheProbesSentBackHoldNoTrustedPeersProbe) {
    log::ScopedTestSink sink;
    asio::io_context io;
    const std::vector<std::string> strangers = {other_host(7), other_host(8), other_host(9)};
    // Where A's probes of the strangers go: B's port at their addresses.
    std::vector<asio::ip::tcp::acceptor> stalls;
    for (const auto& host : strangers) {
        stalls.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), b_port));
    }
    const auto hello = proto::Frame::create(frame::kFrameVersion, proto::FrameType::Hello, 0,
                                            frame::kFixedSessionId, 0, 0, {'h', 'i'})
                           ->encode();
    std::vector<Socket> diallers;
    for (std::size_t i = 0; i < 20; ++i) {
        diallers.push_back(connect_to(io, a_port, strangers[i % strangers.size()].c_str()));
        asio::write(diallers.back(), asio::buffer(hello));
    }
    ASSERT_TRUE(eventually([&] { return count_of(sink, "inbound TCP") >= 20; }));

    OfferAnswerer b_answers(*b_handle, true);
    OfferAnswerer a_answers(*a_handle, true);
    const auto to_b = make_files({1 << 16});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, to_b, b.id));
    ASSERT_TRUE(arrives(b.inbox / "file0.bin", to_b[0].path));
    const SendFileItem to_a{write_file(dir.path() / "back.bin", 3000, 9).string(), "back.bin"};
    ASSERT_TRUE(b_handle->enqueue_send("127.0.0.1", a_port, {to_a}, a.id));
    ASSERT_TRUE(arrives(a.inbox / "back.bin", to_a.path));
    EXPECT_FALSE(sink.contains("outbound transfer deferred: peer trust not confirmed yet"));
    EXPECT_FALSE(sink.contains("outbound transfer failed (queue)"));
    EXPECT_FALSE(sink.contains("rejecting inbound: transfer busy"));
}

// While an inbound handshake of B holds B's probes, A's send to B waits for
// the hold to end instead of failing, and holds no transfer place meanwhile:
// B's own batch to A is let in, and A's batch follows.
TEST_F(TwoHubs, ASendWaitingForAHeldProbeHoldsNoTransferPlace) {
    log::ScopedTestSink sink;
    std::optional<HandshakeProbeHold> held;
    held.emplace(a.hub, b.id);
    OfferAnswerer b_answers(*b_handle, true);
    OfferAnswerer a_answers(*a_handle, true);
    const auto to_b = make_files({1 << 16});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, to_b, b.id));
    ASSERT_TRUE(eventually([&] {
        return !a.hub->find_sessions(std::nullopt).empty() && a.hub->busy_count() == 0 &&
               a.hub->may_accept_inbound(b.id);
    }));
    const SendFileItem to_a{write_file(dir.path() / "back.bin", 3000, 9).string(), "back.bin"};
    ASSERT_TRUE(b_handle->enqueue_send("127.0.0.1", a_port, {to_a}, a.id));
    ASSERT_TRUE(arrives(a.inbox / "back.bin", to_a.path));
    held.reset();
    ASSERT_TRUE(arrives(b.inbox / "file0.bin", to_b[0].path));
    EXPECT_FALSE(sink.contains("outbound transfer deferred: peer trust not confirmed yet"));
    // A's send goes once A's session of B's batch has ended; B's own side may
    // still be closing then and rightly turn it away as busy (it is tried
    // again). A never turns B's batch away.
    for (const auto& record : sink.records()) {
        if (record.message == "rejecting inbound: transfer busy") {
            EXPECT_NE(record.field("peer"), std::optional<std::string>(b.id));
        }
    }
}

}  // namespace
}  // namespace crvn::transfer_hub::testing
