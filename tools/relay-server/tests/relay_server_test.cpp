// The relay server with the real relay client: allocation, both roles
// joining, the pipe carrying the device-to-device handshake unchanged,
// rejoin, expiry and the caps.

#include "relay_server.h"

#include <crvn/common/log.h>
#include <crvn/connected/connected.h>
#include <crvn/relay_client/relay_client.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "handshake_support.h"

namespace crvn::relay_server {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using relay_client::NegotiateRequest;
using relay_client::RelayResult;
using relay_client::Role;
using StreamResult = RelayResult<std::unique_ptr<session::Stream>>;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e)
            out.emplace(std::move(v));
        io.stop();
    });
    io.restart();
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

struct Relay {
    explicit Relay(ServerConfig config = {.credential = "cred"})
        : server(io, {asio::ip::address_v4::loopback(), 0}, config) {}
    std::string endpoint() const {
        return "127.0.0.1:" + std::to_string(server.local_endpoint().port());
    }

    RelayResult<std::string> allocate(std::string proof = "cred") {
        return run(io, connected::allocate_relay_session(endpoint(), std::move(proof)));
    }
    NegotiateRequest request(const std::string& session, Role role) const {
        NegotiateRequest r;
        r.endpoint = endpoint();
        r.session_id = session;
        r.credential = "cred";
        r.role = role;
        // Closed loopback ports: dialled and refused at once, nothing leaves the host.
        r.candidates = {role == Role::Initiator ? "127.0.0.1:1" : "127.0.0.1:2"};
        r.policy.allow_loopback = true;
        r.timeouts.reply = 2s;
        r.timeouts.pipe_wait = 10s;
        r.timeouts.candidate = 100ms;
        return r;
    }
    // Both roles negotiate at once; both results.
    std::pair<StreamResult, StreamResult> join_both(const std::string& session) {
        auto both = [this, session]() -> asio::awaitable<std::pair<StreamResult, StreamResult>> {
            auto pair = co_await (relay_client::negotiate(request(session, Role::Initiator)) &&
                                  relay_client::negotiate(request(session, Role::Responder)));
            co_return std::pair(std::move(std::get<0>(pair)), std::move(std::get<1>(pair)));
        };
        return run(io, both());
    }

    asio::io_context io;
    RelayServer server;
};

TEST(RelayServer, PipeCarriesTheHandshakeAndFramesUnchanged) {
    Relay relay;
    auto session = relay.allocate();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    auto [a, b] = relay.join_both(*session);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();

    namespace hs = tcp_transfer::testing;
    using tcp_transfer::HandshakeContext;
    const auto alice = hs::identity_from(0x11);
    const auto bob = hs::identity_from(0x22);
    HandshakeContext init;
    init.identity_key = alice;
    init.expected_peer_id = hs::device_id(*bob);
    HandshakeContext resp;
    resp.identity_key = bob;
    resp.expected_peer_id = hs::device_id(*alice);
    frame::FramedChannel initiator(std::move(*a), 0x1234567890ULL);
    frame::FramedChannel responder(std::move(*b), frame::kFixedSessionId);
    auto both = [&]() -> asio::awaitable<std::pair<hs::EndResult, hs::EndResult>> {
        auto r =
            co_await (hs::run_initiator(initiator, init) && hs::run_responder(responder, resp));
        co_return std::pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
    };
    auto [ri, rr] = run(relay.io, both());
    ASSERT_TRUE(ri.outcome) << ri.outcome.error().to_string();
    ASSERT_TRUE(rr.outcome) << rr.outcome.error().to_string();
    EXPECT_EQ(ri.outcome->session_key.bytes(), rr.outcome->session_key.bytes());
    EXPECT_TRUE(ri.control_frames_flowed);
    EXPECT_TRUE(rr.control_frames_flowed);
    EXPECT_GT(relay.server.stats().bytes_piped, 0u);
}

TEST(RelayServer, EachSideLearnsTheOthersCandidates) {
    // Each side is offered the other's candidate (a closed port), dials it
    // and reports it unreachable.
    Relay relay;
    auto session = relay.allocate().value();
    crvn::log::ScopedTestSink logs;
    auto [a, b] = relay.join_both(session);
    ASSERT_TRUE(a.has_value() && b.has_value());
    int unreachable = 0;
    for (const auto& r : logs.records()) {
        unreachable += r.field("event") == "relay_negotiated_relay";
    }
    EXPECT_EQ(unreachable, 2);
}

TEST(RelayServer, RefusalsCarryTheirText) {
    ServerConfig config{.credential = "cred", .max_sessions = 1};
    Relay relay(config);
    auto bad = relay.allocate("wrong");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "relay: invalid proof");

    auto first = relay.allocate();
    ASSERT_TRUE(first.has_value());
    auto full = relay.allocate();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().to_string(), std::string("relay: ") + kSessionLimit);

    auto unknown =
        run(relay.io, relay_client::negotiate(relay.request("no-such-session", Role::Initiator)));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(connected::relay_error_code(unknown.error()), "E_ROOM_EXPIRED");
}

TEST(RelayServer, IdleSessionsExpireAndPipedOnesCanBeRejoined) {
    ServerConfig config{.credential = "cred"};
    config.session_idle = 60s;
    Relay relay(config);
    auto kept = relay.allocate().value();
    auto idle = relay.allocate().value();
    {
        auto [a, b] = relay.join_both(kept);
        ASSERT_TRUE(a.has_value() && b.has_value());
        (*a)->close();
        (*b)->close();
        run(relay.io, [&]() -> asio::awaitable<int> {
            // Let the server see both ends go.
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (int i = 0; i < 200 && relay.server.stats().pipes != 0; ++i) {
                t.expires_after(5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            co_return 0;
        }());
    }
    EXPECT_EQ(relay.server.stats().pipes, 0u);
    // The same session joins again (a new send through the same session).
    {
        auto [a, b] = relay.join_both(kept);
        ASSERT_TRUE(a.has_value()) << a.error().to_string();
        ASSERT_TRUE(b.has_value()) << b.error().to_string();
    }
    relay.server.sweep(RelayServer::Clock::now() + 61s);
    auto gone = run(relay.io, relay_client::negotiate(relay.request(idle, Role::Responder)));
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().to_string(), "relay: session not found");
}

TEST(RelayServer, PipeCapRefusesWithAClearMessage) {
    ServerConfig config{.credential = "cred", .max_pipes = 1};
    Relay relay(config);
    auto one = relay.allocate().value();
    auto two = relay.allocate().value();
    auto [a, b] = relay.join_both(one);
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto [c, d] = relay.join_both(two);
    ASSERT_FALSE(c.has_value() && d.has_value());
    const auto& refused = c.has_value() ? d.error() : c.error();
    EXPECT_EQ(refused.to_string(), std::string("relay: ") + kPipeLimit);
}

TEST(RelayServer, NewerJoinReplacesAnOlderOneOfTheSameRole) {
    Relay relay;
    auto session = relay.allocate().value();
    auto stale = relay.request(session, Role::Responder);
    stale.timeouts.pipe_wait = 10s;
    auto race =
        [&]() -> asio::awaitable<std::pair<StreamResult, std::pair<StreamResult, StreamResult>>> {
        // The stale responder joins and waits; a second responder and the
        // initiator then join; the stale one is dropped, the others pipe.
        auto waiting = relay_client::negotiate(stale);
        auto later = [&]() -> asio::awaitable<std::pair<StreamResult, StreamResult>> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (relay.server.stats().connections < 1) {
                t.expires_after(2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            t.expires_after(50ms);
            co_await t.async_wait(asio::use_awaitable);
            auto r = co_await (relay_client::negotiate(relay.request(session, Role::Responder)) &&
                               relay_client::negotiate(relay.request(session, Role::Initiator)));
            co_return std::pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
        };
        auto r = co_await (std::move(waiting) && later());
        co_return std::pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
    };
    auto [old_one, fresh] = run(relay.io, race());
    EXPECT_FALSE(old_one.has_value());
    EXPECT_TRUE(fresh.first.has_value()) << fresh.first.error().to_string();
    EXPECT_TRUE(fresh.second.has_value()) << fresh.second.error().to_string();
}

}  // namespace
}  // namespace crvn::relay_server
