// The relay server with the real relay client: allocation, both roles
// joining, the pipe carrying the device-to-device handshake unchanged,
// rejoin, expiry, the caps, and connections that never show a proof.

#include "relay_server.h"

#include <crvn/common/log.h>
#include <crvn/connected/connected.h>
#include <crvn/relay_client/relay_client.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include "handshake_support.h"
#include "relay_test_support.h"

namespace crvn::relay_server {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using namespace relay_testing;

// Server and clients in these tests share one io_context, and the server makes progress only while
// run() drives that loop, which stops as soon as the spawned coroutine ends. A test that needs the
// server to notice something therefore waits inside a coroutine and polls stats(). The usual path
// is allocate for a session id, then one negotiate per role, after which each result holds a
// stream into the pipe. Refusals come back as error values whose text is compared. Limits go into
// ServerConfig before the Relay is built, and expiry is reached by handing sweep() a later time.
TEST(RelayServer, PipeCarriesTheHandshakeAndFramesUnchanged) {
    Relay relay;
    auto session = relay.allocate();
    ASSERT_TRUE(session.has_value()) << session.error().to_string();
    auto [a, b] = relay.join_both(*session);
    ASSERT_TRUE(a.has_value()) << a.error().to_string();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();

    namespace hs = tcp_transfer::testing;
    using tcp_transfer::HandshakeContext;
    // The pairing is crosswise: each context holds its own key and expects the device id of the
    // other, so each end has a definite peer to check for.
    const auto alice = hs::identity_from(0x11);
    const auto bob = hs::identity_from(0x22);
    HandshakeContext init;
    init.identity_key = alice;
    init.expected_peer_id = hs::device_id(*bob);
    HandshakeContext resp;
    resp.identity_key = bob;
    resp.expected_peer_id = hs::device_id(*alice);
    // The streams move out of a and b here, so those two results must not be used again. The
    // coroutine below holds both channels by reference, so they have to live until run() returns.
    frame::FramedChannel initiator(std::move(*a), 0x1234567890ULL);
    frame::FramedChannel responder(std::move(*b), frame::kFixedSessionId);
    auto both = [&]() -> asio::awaitable<std::pair<hs::EndResult, hs::EndResult>> {
        // Both ends have to run side by side, because each waits for messages from the other.
        // Awaited one after the other, the first would wait for a peer that has not started.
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
    // The count shows that the traffic went through the relay and not over a direct connection
    // between the two ends.
    EXPECT_GT(relay.server.stats().bytes_piped, 0u);
}

TEST(RelayServer, EachSideLearnsTheOthersCandidates) {
    // Each side is offered the other's candidate (a closed port), dials it
    // and reports it unreachable.
    Relay relay;
    auto session = relay.allocate().value();
    // The sink has to exist before the join, since the records it is asked for are written during
    // the negotiation.
    crvn::log::ScopedTestSink logs;
    auto [a, b] = relay.join_both(session);
    ASSERT_TRUE(a.has_value() && b.has_value());
    // Each matching record adds 1, as the comparison is a bool. Two roles give 2; a total of 1
    // would mean that one side never logged the event.
    int unreachable = 0;
    for (const auto& r : logs.records()) {
        unreachable += r.field("event") == "relay_negotiated_relay";
    }
    EXPECT_EQ(unreachable, 2);
}

TEST(RelayServer, RefusalsCarryTheirText) {
    // With one session allowed, the second allocation already meets the limit.
    ServerConfig config{.credential = "cred", .max_sessions = 1};
    Relay relay(config);
    auto bad = relay.allocate("wrong");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "relay: invalid proof");

    // This also shows that the refused attempt did not use up the only place.
    auto first = relay.allocate();
    ASSERT_TRUE(first.has_value());
    // In use, so it does not give way.
    std::vector<RawPeer> holder;
    // The joined connection lives in holder and has to stay there until the next allocation has
    // been answered; destroying it would close the socket and leave the session unused.
    hold(relay, *first, holder);
    auto full = relay.allocate();
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().to_string(), std::string("relay: ") + kSessionLimit);

    auto unknown =
        run(relay.io, relay_client::negotiate(relay.request("no-such-session", Role::Initiator)));
    ASSERT_FALSE(unknown.has_value());
    // An id that was never handed out reaches the caller under the expiry code.
    EXPECT_EQ(connected::relay_error_code(unknown.error()), "E_ROOM_EXPIRED");
}

TEST(RelayServer, IdleSessionsExpireAndPipedOnesCanBeRejoined) {
    ServerConfig config{.credential = "cred"};
    config.session_idle = 60s;
    Relay relay(config);
    auto kept = relay.allocate().value();
    // Nobody ever joins this one, so its idle time runs from the allocation.
    auto idle = relay.allocate().value();
    {
        auto [a, b] = relay.join_both(kept);
        ASSERT_TRUE(a.has_value() && b.has_value());
        (*a)->close();
        (*b)->close();
        // The closes above reach the server only while the loop runs. The wait is bounded at 200
        // rounds of 5 ms, about one second, so a pipe that stays up fails the check below instead
        // of hanging the test. The lambda is a temporary, but it lives until run() has returned,
        // so its captures stay valid.
        run(relay.io, [&]() -> asio::awaitable<int> {
            // Let the server see both ends go.
            asio::steady_timer t(co_await asio::this_coro::executor);
            for (int i = 0; i < 200 && relay.server.stats().pipes != 0; ++i) {
                t.expires_after(5ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            // The value has no meaning; run() hands a result to its completion handler and so
            // needs a type other than void.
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
    // The time passed in is 61 s ahead against an idle limit of 60 s, so the unused session is
    // over the limit by at least a second and nothing has to sleep.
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
    // These two streams stay in scope to the end of the test and keep the only permitted pipe
    // occupied while the second session joins.
    auto [a, b] = relay.join_both(one);
    ASSERT_TRUE(a.has_value() && b.has_value());
    auto [c, d] = relay.join_both(two);
    // At least one side of the second pair must fail, and the test leaves open which. The next
    // line takes the error from the side that has one; if both failed, it is that of c.
    ASSERT_FALSE(c.has_value() && d.has_value());
    const auto& refused = c.has_value() ? d.error() : c.error();
    EXPECT_EQ(refused.to_string(), std::string("relay: ") + kPipeLimit);
}

TEST(RelayServer, ARoleOnceJoinedIsNotTakenByAnotherConnection) {
    Relay relay;
    auto session = relay.allocate().value();
    // A named object, because the awaitable made from it is first resumed several statements later
    // and the request should still exist then.
    auto first = relay.request(session, Role::Responder);
    auto race =
        [&]() -> asio::awaitable<std::pair<StreamResult, std::pair<StreamResult, StreamResult>>> {
        // The responder joins and waits; a second responder is refused while
        // it is there, and the initiator then pipes with the first one.
        auto waiting = relay_client::negotiate(first);
        auto later = [&]() -> asio::awaitable<std::pair<StreamResult, StreamResult>> {
            asio::steady_timer t(co_await asio::this_coro::executor);
            // The second responder must not dial before the server counts the first. Without this
            // wait it would be chance which of the two got the role.
            while (relay.server.stats().connections < 1) {
                t.expires_after(2ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            // This attempt is awaited to its end before the initiator dials. Otherwise the
            // initiator could complete the pipe first, and the refusal would no longer be about a
            // role that is held by a waiting connection.
            auto intruder =
                co_await relay_client::negotiate(relay.request(session, Role::Responder));
            auto initiator =
                co_await relay_client::negotiate(relay.request(session, Role::Initiator));
            co_return std::pair(std::move(intruder), std::move(initiator));
        };
        // An awaitable does nothing until it is awaited, so the first responder dials only here,
        // side by side with later().
        auto r = co_await (std::move(waiting) && later());
        co_return std::pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
    };
    auto [responder, rest] = run(relay.io, race());
    auto& [intruder, initiator] = rest;
    ASSERT_FALSE(intruder.has_value());
    EXPECT_EQ(intruder.error().to_string(), std::string("relay: ") + kRoleTaken);
    EXPECT_TRUE(responder.has_value()) << responder.error().to_string();
    EXPECT_TRUE(initiator.has_value()) << initiator.error().to_string();
}

TEST(RelayServer, ARoleIsFreeAgainOnceItsParkedConnectionHasGone) {
    Relay relay;
    auto session = relay.allocate().value();
    auto both = [&]() -> asio::awaitable<std::pair<StreamResult, StreamResult>> {
        // The first responder gives up while parked for the pipe: its
        // connection closes, and a new one takes the role at once.
        asio::steady_timer t(co_await asio::this_coro::executor);
        // The request would wait up to 10 s for its pipe, so with no initiator about the 200 ms
        // timer ends first. The || then cancels the negotiation, which drops its connection.
        t.expires_after(200ms);
        co_await (relay_client::negotiate(relay.request(session, Role::Responder)) ||
                  t.async_wait(asio::use_awaitable));
        // The server has to see the closed connection before the role is asked for again; a new
        // responder arriving earlier could still be told that the role is taken.
        while (relay.server.stats().connections > 0) {
            t.expires_after(2ms);
            co_await t.async_wait(asio::use_awaitable);
        }
        auto r = co_await (relay_client::negotiate(relay.request(session, Role::Responder)) &&
                           relay_client::negotiate(relay.request(session, Role::Initiator)));
        co_return std::pair(std::move(std::get<0>(r)), std::move(std::get<1>(r)));
    };
    auto [responder, initiator] = run(relay.io, both());
    EXPECT_TRUE(responder.has_value()) << responder.error().to_string();
    EXPECT_TRUE(initiator.has_value()) << initiator.error().to_string();
}

TEST(RelayServer, ConnectionsWithoutAProofHoldNoPlaceAndLastSeconds) {
    // The connection limit is 1, yet five connections are opened below and the one with a proof is
    // served. That works only if those without a proof are not counted against it.
    ServerConfig config{.credential = "cred", .max_connections = 1};
    config.max_unauthenticated_per_address = 3;
    config.auth_wait = 300ms;
    Relay relay(config);
    auto flood = [&]() -> asio::awaitable<std::vector<std::optional<std::string>>> {
        std::vector<RawPeer> idle;
        // Three silent connections use up the allowance of 3 for this address.
        for (int i = 0; i < 3; ++i) {
            idle.push_back(co_await RawPeer::dial(relay));
        }
        std::vector<std::optional<std::string>> out;
        // A fourth from the same address is refused at once; one from
        // another network is not.
        auto fourth = co_await RawPeer::dial(relay);
        out.push_back(co_await fourth.reply(2s));
        auto elsewhere = co_await RawPeer::dial(relay, "127.0.1.2");
        const nlohmann::json request = {{"op", "allocate"}, {"proof", "cred"}};
        co_await elsewhere.send(*relay_client::encode_message(request));
        out.push_back(co_await elsewhere.reply(2s));
        // The idle ones are closed once their wait is over, without a word.
        for (auto& peer : idle) {
            out.push_back(co_await peer.reply(5s));
        }
        co_return out;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto replies = run(relay.io, flood());
    // The order is the fourth connection, the one from elsewhere, then the three idle ones: 1 + 1
    // + 3 = 5.
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies[0], std::optional<std::string>(kAddressLimit));
    EXPECT_EQ(replies[1], std::optional<std::string>("ok"));
    for (std::size_t i = 2; i < replies.size(); ++i) {
        EXPECT_EQ(replies[i], std::nullopt);
    }
    // reply() also gives nothing when its own limit of 5 s runs out. Staying under 4 s shows that
    // the idle connections were closed by the server and did not merely time out here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(relay.server.stats().unauthenticated, 0u);
}

TEST(RelayServer, AFirstRequestOverTheSmallLimitIsRefusedBeforeItsBodyArrives) {
    ServerConfig config{.credential = "cred"};
    // Far longer than the 5 s allowed for the reply, so an answer in time cannot come from the end
    // of the wait for a proof.
    config.auth_wait = 30s;
    Relay relay(config);
    auto probe = [&]() -> asio::awaitable<std::optional<std::string>> {
        auto peer = co_await RawPeer::dial(relay);
        // The prefix of a 64 KiB body, and no body.
        std::vector<std::uint8_t> prefix = {0x00, 0x01, 0x00, 0x00};
        // Read as a big-endian number, 00 01 00 00 is 65536. Only these four bytes are sent, so
        // the refusal can rest on the announced length alone.
        co_await peer.send(std::move(prefix));
        co_return co_await peer.reply(5s);
    };
    const auto start = std::chrono::steady_clock::now();
    const auto reply = run(relay.io, probe());
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, relay_client::RelayError::frame_too_large().to_string());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RelayServer, SessionsAreCappedPerAddressAndPerCredential) {
    struct Case {
        const char* name;
        std::size_t per_address;
        std::size_t per_credential;
        const char* refusal;
    };
    // Each row sets one limit to 2 and the other to 100, so the third allocation can meet only the
    // limit under test.
    const Case cases[] = {{"per address", 2, 100, kAddressSessionLimit},
                          {"per credential", 100, 2, kCredentialSessionLimit}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config{.credential = "cred", .more_credentials = {"other"}};
        config.max_sessions_per_address = c.per_address;
        config.max_sessions_per_credential = c.per_credential;
        Relay relay(config);
        // Both in use, so neither gives way.
        std::vector<RawPeer> holders;
        for (int i = 0; i < 2; ++i) {
            auto made = relay.allocate();
            ASSERT_TRUE(made.has_value());
            hold(relay, *made, holders);
        }
        auto full = relay.allocate();
        ASSERT_FALSE(full.has_value());
        EXPECT_EQ(full.error().to_string(), std::string("relay: ") + c.refusal);
        // The holder of another credential still gets one, unless it is the
        // same address that is full.
        auto other = relay.allocate("other");
        // All allocations come from 127.0.0.1. In the first row the address is full at 2, so the
        // other credential is refused too; in the second row the address limit is 100 and it gets
        // its session.
        EXPECT_EQ(other.has_value(), c.per_address > 2)
            << (other ? *other : other.error().to_string());
        // Expired sessions give their place back once nobody is attached.
        holders.clear();
        // Clearing the vector closes the sockets, but the server learns of it only while the loop
        // runs. Sweeping before that would find the sessions still in use.
        run(relay.io, settle([&] { return relay.server.stats().connections == 0; }));
        relay.server.sweep(RelayServer::Clock::now() + config.session_idle + 1s);
        EXPECT_TRUE(relay.allocate().has_value());
    }
}

TEST(RelayServer, TheProofMustBeACredentialExactly) {
    ServerConfig config{.credential = "cred", .more_credentials = {"other"}};
    Relay relay(config);
    // Each value would slip past a different loose comparison: "cre" and "othe" past a prefix
    // test, "credx" past one that stops at the credential's length, "cred\n" past one that trims,
    // and "CRED" past one that ignores case.
    for (const char* wrong : {"", "cre", "credx", "cred\n", "CRED", "othe"}) {
        auto refused = relay.allocate(wrong);
        ASSERT_FALSE(refused.has_value()) << wrong;
        EXPECT_EQ(refused.error().to_string(), "relay: invalid proof") << wrong;
    }
    EXPECT_TRUE(relay.allocate("cred").has_value());
    EXPECT_TRUE(relay.allocate("other").has_value());
}

TEST(RelayServer, StartingWithoutACredentialIsSaidAtStart) {
    // The check needs only the configuration, so no server is started.
    EXPECT_TRUE(start_warning(ServerConfig{}));
    EXPECT_FALSE(start_warning(ServerConfig{.credential = "cred"}));
}

}  // namespace
}  // namespace crvn::relay_server
