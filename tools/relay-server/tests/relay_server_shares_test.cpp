// The relay's places under floods from many addresses: shares are per
// network (/24, /64), and what sits idle gives way to a newcomer before the
// newcomer is refused, so a legitimate client and its pipe still get
// through.

#include <crvn/common/with_timeout.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay_test_support.h"

namespace crvn::relay_server {
namespace {

using namespace std::chrono_literals;
using namespace relay_testing;
using nlohmann::json;

// The i-th source address of a flood: all in one /24, or each in a /24 of
// its own.
std::string source(bool one_network, int i) {
    return one_network ? "127.0.2." + std::to_string(i + 1)
                       : "127." + std::to_string(10 + i) + ".0.1";
}

// A request of `op` (GCC 12 cannot build a json from a braced list inside a
// coroutine).
json request(const char* op, const std::string& id = {}, const char* role = nullptr) {
    json out = {{"op", op}};
    if (!id.empty()) {
        out["sessionId"] = id;
    }
    if (role) {
        out["role"] = role;
    }
    return out;
}

// Three allocations of the legitimate client, each a yes or the refusal.
std::vector<std::string> three_allocations(Relay& relay) {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
        auto got = relay.allocate();
        out.push_back(got ? std::string("ok") : got.error().to_string());
    }
    return out;
}

const std::vector<std::string> kThreeOk = {"ok", "ok", "ok"};

// Both ends of every flood connection live in this process: more descriptors
// than the usual soft limit of 1024.
void allow_many_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

TEST(RelayShares, SilentConnectionsFromManyAddressesLeaveTheClientItsPlace) {
    allow_many_descriptors();
    for (const bool one_network : {true, false}) {
        SCOPED_TRACE(one_network ? "one network" : "40 networks");
        ServerConfig config{.credential = "cred"};
        Relay relay(config);
        // 40 addresses with 16 silent connections each: more than all the
        // places for connections that have not shown a proof.
        std::vector<RawPeer> flood;
        run(relay.io, [&]() -> asio::awaitable<int> {
            for (int a = 0; a < 40; ++a) {
                for (int c = 0; c < 16; ++c) {
                    flood.push_back(co_await RawPeer::dial(relay, source(one_network, a).c_str()));
                }
            }
            co_await settle(
                [&] { return relay.server.stats().unauthenticated >= (one_network ? 16u : 512u); });
            co_return 0;
        }());
        EXPECT_EQ(three_allocations(relay), kThreeOk);
        EXPECT_LE(relay.server.stats().unauthenticated, config.max_unauthenticated);
    }
}

TEST(RelayShares, IdleSessionsOfASharedCredentialGiveWayToANewOne) {
    allow_many_descriptors();
    for (const bool one_network : {true, false}) {
        SCOPED_TRACE(one_network ? "one network" : "4 networks");
        ServerConfig config{.credential = "cred"};
        Relay relay(config);
        // 4 addresses allocate 256 sessions each with the shared credential
        // and never join them.
        std::size_t allocated = 0;
        std::vector<RawPeer> flood;
        run(relay.io, [&]() -> asio::awaitable<int> {
            for (int a = 0; a < 4; ++a) {
                flood.push_back(co_await RawPeer::dial(relay, source(one_network, a).c_str()));
                for (int s = 0; s < 256; ++s) {
                    const json reply = co_await flood.back().ask(request("allocate"));
                    if (!reply.is_object() || !reply.value("ok", false)) {
                        break;
                    }
                    ++allocated;
                }
            }
            co_return 0;
        }());
        EXPECT_GE(allocated, 256u);
        EXPECT_EQ(three_allocations(relay), kThreeOk);
        // The client's sessions are the newest: they are still there to join.
        auto mine = relay.allocate();
        ASSERT_TRUE(mine.has_value());
        auto [a, b] = relay.join_both(*mine);
        EXPECT_TRUE(a.has_value()) << a.error().to_string();
        EXPECT_TRUE(b.has_value()) << b.error().to_string();
    }
}

// Opens `count` pipes between connections from `left` and `right` that then
// stay silent; the connections, kept open.
asio::awaitable<std::vector<RawPeer>> silent_pipes(Relay& relay, int count, const char* left,
                                                   const char* right) {
    std::vector<RawPeer> ends;
    for (int i = 0; i < count; ++i) {
        auto initiator = co_await RawPeer::dial(relay, left);
        auto responder = co_await RawPeer::dial(relay, right);
        const json made = co_await initiator.ask(request("allocate"));
        const std::string id = made.value("sessionId", std::string());
        co_await initiator.ask(request("join", id, "initiator"));
        co_await responder.ask(request("join", id, "responder"));
        json pipe = request("pipe", id);
        pipe["proof"] = "cred";
        co_await initiator.send(*relay_client::encode_message(pipe));
        co_await responder.send(*relay_client::encode_message(pipe));
        ends.push_back(std::move(initiator));
        ends.push_back(std::move(responder));
    }
    co_await settle([&] { return relay.server.stats().pipes >= static_cast<std::size_t>(count); });
    co_return ends;
}

TEST(RelayShares, SilentPipesGiveWayToTheClientsPipe) {
    allow_many_descriptors();
    struct Case {
        const char* name;
        std::chrono::milliseconds yield_after;
        bool sweep_past_idle_limit;
    };
    const Case cases[] = {
        // Full, and the oldest silent pipe has been silent long enough.
        {"yield when full", 0ms, false},
        // Silent past the pipe idle limit: closed by the sweep.
        {"idle limit", 1h, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config{.credential = "cred"};
        config.pipe_yield_idle = c.yield_after;
        Relay relay(config);
        std::vector<RawPeer> flood =
            run(relay.io, silent_pipes(relay, 256, "127.20.0.1", "127.21.0.1"));
        ASSERT_EQ(relay.server.stats().pipes, 256u);
        if (c.sweep_past_idle_limit) {
            relay.server.sweep(RelayServer::Clock::now() + config.pipe_idle + 1s);
        }
        auto session = relay.allocate();
        ASSERT_TRUE(session.has_value()) << session.error().to_string();
        auto [a, b] = relay.join_both(*session);
        EXPECT_TRUE(a.has_value()) << a.error().to_string();
        EXPECT_TRUE(b.has_value()) << b.error().to_string();
    }
}

// Whether a pipe's two ends still carry bytes to each other, with a limit.
bool carries(Relay& relay, session::Stream& from, session::Stream& to) {
    return run(relay.io, [&]() -> asio::awaitable<bool> {
        std::array<std::uint8_t, 5> out = {'h', 'e', 'l', 'l', 'o'};
        std::array<std::uint8_t, 5> in{};
        auto wrote = co_await session::write_all(from, out);
        if (!wrote) {
            co_return false;
        }
        auto got = co_await with_timeout(5s, session::read_exact(to, in));
        co_return got&&* got&& in == out;
    }());
}

// One credential holder with addresses in two networks opens every pipe the
// relay has and keeps each one alive. The client's pipe is the quietest of
// all, yet it stays; and once the holder has every pipe, however busy, the
// client still gets one: pipes are shared per network as sessions are.
TEST(RelayShares, OneHolderOfTwoNetworksNeitherCutsNorCrowdsOutTheClientsPipe) {
    allow_many_descriptors();
    struct Case {
        const char* name;
        bool client_pipe_first;
        // Short: every pipe of the flood counts as silent long enough to
        // give way, the client's too. Long: none does.
        std::chrono::milliseconds yield_after;
    };
    const Case cases[] = {
        {"the client's pipe stays", true, 0ms},
        {"the client gets a pipe", false, std::chrono::hours(1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerConfig config{.credential = "cred"};
        config.pipe_yield_idle = c.yield_after;
        Relay relay(config);
        std::optional<std::pair<StreamResult, StreamResult>> client;
        auto open_client_pipe = [&] {
            auto session = relay.allocate();
            ASSERT_TRUE(session.has_value()) << session.error().to_string();
            client.emplace(relay.join_both(*session));
            ASSERT_TRUE(client->first.has_value()) << client->first.error().to_string();
            ASSERT_TRUE(client->second.has_value()) << client->second.error().to_string();
        };
        if (c.client_pipe_first) {
            open_client_pipe();
        }
        std::vector<RawPeer> flood = run(relay.io, [&]() -> asio::awaitable<std::vector<RawPeer>> {
            auto ends = co_await silent_pipes(relay, 256, "127.20.0.1", "127.21.0.1");
            // The last pipe's answer: every pipe of the flood was asked for.
            co_await ends.back().reply(5s);
            co_return ends;
        }());
        EXPECT_EQ(relay.server.stats().pipes, config.max_pipes);
        if (!c.client_pipe_first) {
            open_client_pipe();
        }
        ASSERT_TRUE(client && client->first && client->second);
        EXPECT_TRUE(carries(relay, **client->first, **client->second));
        EXPECT_TRUE(carries(relay, **client->second, **client->first));
        EXPECT_LE(relay.server.stats().pipes, config.max_pipes);
    }
}

TEST(RelayShares, AcceptedConnectionsProbeTheirPeerWithKeepalives) {
    // A parked connection whose device vanished without a word must lose its
    // role well within the rejoin window: the kernel's keepalives find it.
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    ServerConfig config;
    keep_alive(accepted, config);
    int on = 0, idle = 0, interval = 0, count = 0;
    socklen_t len = sizeof(int);
    const int fd = accepted.native_handle();
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, &len), 0);
    EXPECT_EQ(on, 1);
    EXPECT_LT(std::chrono::seconds(idle + interval * count), config.control_wait);
}

}  // namespace
}  // namespace crvn::relay_server
