/*
 * Runs the client's negotiation against a scripted relay on loopback and checks the filter for
 * candidate addresses. The client sends join and pipe, each answered by the relay, then receives
 * the peers message, tries the candidates in it, sends one byte (1 for reached, 0 for not) and
 * waits for the other side's byte before the caller gets the stream. Relay script and client are
 * coroutines on one loop and advance only while run drives it. The scripts hold references to the
 * test's locals, so those must stay alive as long as the loop is run.
 */
#include <crvn/common/log.h>
#include <crvn/relay_client/relay_client.h>
#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/write.hpp>
#include <functional>

#include "test_support.h"

namespace crvn::relay_client {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::run;

// A relay on loopback that serves one connection with a script.
class FakeRelay {
  public:
    using Script = std::function<asio::awaitable<void>(session::TcpStream&)>;

    // Port 0 lets the system pick a free port. The acceptor is listening once constructed, so
    // endpoint() is usable at once and a client may connect before serve has started. The spawned
    // coroutine uses this object, which must therefore stay in place while the loop runs.
    FakeRelay(asio::io_context& io, Script script)
        : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io, serve(std::move(script)), asio::detached);
    }
    std::string endpoint() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    // The script is taken by value because a lambda coroutine reads its captures through the
    // closure object; held in this frame, the closure lives until the script has finished.
    asio::awaitable<void> serve(Script script) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        stream_ = std::make_unique<session::TcpStream>(std::move(socket));
        co_await script(*stream_);
    }
    tcp::acceptor acceptor_;
    std::unique_ptr<session::TcpStream> stream_;  // kept open after the script
};

// Counts connections to a listening port that accepts and keeps them.
struct Listener {
    explicit Listener(asio::io_context& io)
        : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        accept();
    }
    // Each accepted connection starts the next accept, so later connections are counted too; an
    // error ends the chain. The handler holds this, so a Listener must not move while an accept is
    // pending.
    void accept() {
        acceptor.async_accept([this](std::error_code ec, tcp::socket s) {
            if (!ec) {
                ++accepted;
                kept.push_back(std::move(s));
                accept();
            }
        });
    }
    std::string text() const {
        return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    }
    tcp::acceptor acceptor;
    int accepted = 0;
    std::vector<tcp::socket> kept;
};

json J(const char* text) {
    return json::parse(text);
}

// A failed receive yields a null value instead of ending the script, so the failure shows up in
// what the test compares afterwards.
asio::awaitable<json> expect_message(session::Stream& s) {
    auto m = co_await recv_message(s);
    co_return m ? *m : json();
}

// The message is a parameter by value so that it lives in this coroutine's frame while the write
// is suspended. The result is dropped; the client's side of the test shows whether the message
// arrived.
asio::awaitable<void> send(session::Stream& s, json m) {
    co_await send_message(s, m);
}

asio::awaitable<void> write_byte(session::Stream& s, std::uint8_t b) {
    std::array<std::uint8_t, 1> one{b};
    co_await session::write_all(s, one);
}

// Answers join and pipe as a working relay does, then the peers message.
asio::awaitable<void> answer_up_to_peers(session::Stream& s, json peers, std::vector<json>* seen) {
    json join = co_await expect_message(s);
    // Scripts that do not check the requests pass null.
    if (seen)
        seen->push_back(join);
    co_await send(s, J(R"({"ok":true})"));
    json pipe = co_await expect_message(s);
    if (seen)
        seen->push_back(pipe);
    co_await send(s, J(R"({"ok":true,"status":"pipe"})"));
    co_await send(s, std::move(peers));
}

// The blanks and tab around the endpoint check that it is trimmed before use. Loopback candidates
// are allowed because the test listeners are on 127.0.0.1.
NegotiateRequest request_for(const std::string& endpoint) {
    NegotiateRequest r;
    r.endpoint = "  " + endpoint + " \t";
    r.session_id = "sess-1";
    r.credential = "secret";
    r.role = Role::Responder;
    r.candidates = {"10.1.0.2:39551", "203.0.113.9:4000"};
    r.policy.allow_loopback = true;
    r.timeouts.probe = 2s;
    return r;
}

TEST(Negotiate, JoinsPipesProbesAndHandsOverTheStream) {
    asio::io_context io;
    Listener first(io), second(io);
    std::vector<json> seen;
    std::vector<std::uint8_t> byte_from_client(1);
    // The number, the blank string and the host name are entries the client must pass over, which
    // makes the first listener the first candidate it can dial.
    const json peers = {
        {"op", "peers"},
        {"peerCandidates", {7, "  ", "example.invalid:1", first.text(), second.text()}}};
    FakeRelay relay(io, [&](session::TcpStream& s) -> asio::awaitable<void> {
        co_await answer_up_to_peers(s, peers, &seen);
        co_await session::read_exact(s, byte_from_client);
        // The other side reports 0 although the client sent 1; the client is still expected to log
        // its candidates as reachable and to hand over the stream.
        co_await write_byte(s, 0);
        // The data follows the reachability byte at once and may arrive together with it, so this
        // also checks that the client takes exactly one byte and leaves "abc" for the caller.
        std::array<std::uint8_t, 3> data{'a', 'b', 'c'};
        co_await session::write_all(s, data);
    });
    log::ScopedTestSink logs;
    auto stream = run(io, negotiate(request_for(relay.endpoint())));
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(
        seen[0].dump(),
        R"({"candidates":["10.1.0.2:39551","203.0.113.9:4000"],"op":"join","proof":"secret","role":"responder","sessionId":"sess-1"})");
    EXPECT_EQ(seen[1].dump(), R"({"op":"pipe","proof":"secret","sessionId":"sess-1"})");
    EXPECT_EQ(byte_from_client[0], 1);
    EXPECT_EQ(first.accepted, 1);
    EXPECT_EQ(second.accepted, 0) << "the second candidate is tried only when the first fails";
    auto reachable = logs.find("peer candidates reachable; direct data plane lands in Phase 3");
    ASSERT_TRUE(reachable.has_value());
    EXPECT_EQ(reachable->field("event"), "relay_direct_reachable");
    EXPECT_EQ(reachable->target, kLogTarget);

    std::array<std::uint8_t, 3> data{};
    auto read = run(io, session::read_exact(**stream, data));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(std::string(data.begin(), data.end()), "abc");
}

TEST(Negotiate, NoUsableCandidateSendsZero) {
    asio::io_context io;
    // Starts at 9 so that a 0 found later must have been sent by the client.
    std::vector<std::uint8_t> byte_from_client(1, 9);
    const json peers = {{"op", "peers"}, {"peerCandidates", {42, " "}}};
    FakeRelay relay(io, [&](session::TcpStream& s) -> asio::awaitable<void> {
        co_await answer_up_to_peers(s, peers, nullptr);
        co_await session::read_exact(s, byte_from_client);
        // The other side claims success, but with no candidate of its own reached the client must
        // still log the relay path.
        co_await write_byte(s, 1);
    });
    log::ScopedTestSink logs;
    auto stream = run(io, negotiate(request_for(relay.endpoint())));
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_EQ(byte_from_client[0], 0);
    bool logged = false;
    for (const auto& r : logs.records()) {
        // Both fields have to match on the same record.
        logged |= r.field("event") == "relay_negotiated_relay" &&
                  r.field("reason") == "candidates unreachable";
    }
    EXPECT_TRUE(logged);
}

// The other device's byte arrives only after the probe's limit: the
// negotiation keeps the relay path and the byte never reaches the caller.
TEST(Negotiate, LateReachabilityByteIsDroppedBeforeTheData) {
    asio::io_context io;
    asio::steady_timer release(io);
    FakeRelay relay(io, [&](session::TcpStream& s) -> asio::awaitable<void> {
        co_await answer_up_to_peers(s, J(R"({"op":"peers"})"), nullptr);
        std::vector<std::uint8_t> mine(1);
        co_await session::read_exact(s, mine);
        // With no reachable expiry, only the cancel() below can end the wait.
        release.expires_at(asio::steady_timer::time_point::max());
        std::error_code ec;
        // Cancelling completes the wait with an error; redirected into ec, it lets the script go
        // on to the write instead of throwing out of it.
        co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The 1 is the late reachability byte; Z and Y are the first bytes the caller may see.
        std::array<std::uint8_t, 3> late{1, 'Z', 'Y'};
        co_await session::write_all(s, late);
    });
    auto request = request_for(relay.endpoint());
    // Long enough for the peers message on a busy machine; the byte never comes in time.
    request.timeouts.probe = 3s;
    log::ScopedTestSink logs;
    auto stream = run(io, negotiate(request));
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    EXPECT_TRUE(logs.contains("relay negotiation timed out; keeping relay path"));
    // The loop is stopped here, so this only queues the script's wake-up. The next run lets the
    // script write while the read waits for its bytes.
    release.cancel();
    std::array<std::uint8_t, 2> data{};
    auto read = run(io, session::read_exact(**stream, data));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(data[0], 'Z');
    EXPECT_EQ(data[1], 'Y');
}

TEST(Negotiate, RelayAnswersThatEndTheNegotiation) {
    using Script = std::function<asio::awaitable<void>(session::Stream&)>;
    struct Case {
        const char* name;
        Script script;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"join refused",
         [](session::Stream& s) -> asio::awaitable<void> {
             co_await expect_message(s);
             co_await send(s, J(R"({"ok":false,"error":"session not found"})"));
         },
         "relay: session not found"},
        {"pipe without status",
         [](session::Stream& s) -> asio::awaitable<void> {
             co_await expect_message(s);
             co_await send(s, J(R"({"ok":true})"));
             co_await expect_message(s);
             // The status is compared whole: "piped" begins with "pipe" and is still refused.
             co_await send(s, J(R"({"ok":true,"status":"piped"})"));
         },
         "relay: expected pipe status"},
        {"no peers message",
         [](session::Stream& s) -> asio::awaitable<void> {
             co_await answer_up_to_peers(s, J(R"({"op":"data"})"), nullptr);
         },
         "relay: expected peers frame"},
        {"closed before the reachability byte",
         [](session::Stream& s) -> asio::awaitable<void> {
             co_await answer_up_to_peers(s, J(R"({"op":"peers"})"), nullptr);
             std::vector<std::uint8_t> mine(1);
             co_await session::read_exact(s, mine);
             // The client has sent its byte and is waiting for the answer. A closed stream at this
             // point fails the negotiation, whereas mere silence keeps the relay path, as in the
             // test above.
             s.close();
         },
         "io: early eof"},
        {"silent after the pipe reply",
         [](session::Stream& s) -> asio::awaitable<void> {
             // When this script returns, FakeRelay still holds the stream, so the client meets
             // silence and its time limit, not an end of stream.
             co_await expect_message(s);
             co_await send(s, J(R"({"ok":true})"));
             co_await expect_message(s);
             co_await send(s, J(R"({"ok":true,"status":"pipe"})"));
         },
         "io: timed out waiting for peers message after 100 ms"},
        {"silent after connecting", [](session::Stream&) -> asio::awaitable<void> { co_return; },
         "io: timed out waiting for join reply after 100 ms"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // This lambda only forwards the awaitable; the closure behind it belongs to cases and
        // outlives the loop of each round.
        FakeRelay relay(io, [&](session::TcpStream& s) { return c.script(s); });
        auto request = request_for(relay.endpoint());
        // Short limits only where the case is about a relay that stays silent,
        // so a busy machine cannot turn the other answers into time-outs.
        const bool silent = c.error.find("timed out") != std::string::npos;
        request.timeouts.reply = silent ? 100ms : 10s;
        request.timeouts.probe = silent ? 100ms : 10s;
        auto stream = run(io, negotiate(request));
        ASSERT_FALSE(stream.has_value()) << c.name;
        EXPECT_EQ(stream.error().to_string(), c.error) << c.name;
    }
}

TEST(Negotiate, UnreachableRelayIsAnIoError) {
    asio::io_context io;
    // Binding and then closing yields a port number with no listener behind it, so the connection
    // is refused. The system's wording varies, hence the check of kind and prefix alone.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto port = closed.local_endpoint().port();
    closed.close();
    auto stream = run(io, negotiate(request_for("127.0.0.1:" + std::to_string(port))));
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind, RelayError::Kind::Io);
    EXPECT_TRUE(stream.error().to_string().starts_with("io: "));
}

TEST(CandidatePolicy, DialsOnlyAddressesADeviceCouldBeAt) {
    const CandidatePolicy strict{};
    const CandidatePolicy loopback{.allow_loopback = true};
    struct Case {
        const char* text;
        bool strict_ok;
        bool loopback_ok;
    };
    const Case cases[] = {
        {"10.0.0.7:39551", true, true},
        {" 203.0.113.5:4000 ", true, true},
        {"[2001:db8::1]:39551", true, true},
        {"[fd00::1]:39551", true, true},
        {"127.0.0.1:22", false, true},
        {"[::1]:22", false, true},
        {"relay.example:39551", false, false},
        {"localhost:22", false, false},
        {"0.0.0.0:39551", false, false},
        {"224.0.0.251:5353", false, false},
        {"255.255.255.255:39552", false, false},
        {"169.254.1.1:80", false, false},
        {"[fe80::1]:80", false, false},
        {"[::ffff:127.0.0.1]:22", false, true},
        {"10.0.0.7:0", false, false},
        {"10.0.0.7", false, false},
        {"::1:22", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dialable_candidate(c.text, strict).has_value(), c.strict_ok) << c.text;
        EXPECT_EQ(dialable_candidate(c.text, loopback).has_value(), c.loopback_ok) << c.text;
    }
}

TEST(CandidatePolicy, DialsNoMoreThanItsCap) {
    asio::io_context io;
    std::vector<std::uint16_t> closed_ports;
    // Each acceptor is closed at the end of its round, leaving a port that refuses connections.
    for (int i = 0; i < 6; ++i) {
        tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        closed_ports.push_back(a.local_endpoint().port());
    }
    Listener last(io);
    json candidates = json::array();
    for (auto p : closed_ports)
        candidates.push_back("127.0.0.1:" + std::to_string(p));
    // The one candidate that would answer comes seventh, behind six that refuse.
    candidates.push_back(last.text());
    std::vector<std::uint8_t> byte(1, 9);
    const json peers = {{"op", "peers"}, {"peerCandidates", candidates}};
    FakeRelay relay(io, [&](session::TcpStream& s) -> asio::awaitable<void> {
        co_await answer_up_to_peers(s, peers, nullptr);
        co_await session::read_exact(s, byte);
        co_await write_byte(s, 0);
    });
    auto stream = run(io, negotiate(request_for(relay.endpoint())));
    ASSERT_TRUE(stream.has_value());
    // A client without a cap would reach the listener and send 1. The 0, with no connection
    // accepted, shows that it gave up before the seventh candidate.
    EXPECT_EQ(byte[0], 0);
    EXPECT_EQ(last.accepted, 0);
}

}  // namespace
}  // namespace crvn::relay_client
