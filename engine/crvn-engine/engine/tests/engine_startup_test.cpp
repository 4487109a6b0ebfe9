// What an engine start goes through before the UI shows anything: opening
// the data directory with its identity, binding the transfer port, the STUN
// setting, and the status document the first poll reads.
#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine_fixture.h"

namespace crvn::engine {
namespace {

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineStartup : public EngineFixture {};

// A credential store that fails never costs the device its identity: the
// opening stops with E_IDENTITY_STORE and no new key is made or stored.
TEST_F(EngineStartup, AFailingCredentialStoreGivesAnErrorNeverANewIdentity) {
    auto& e = make("a");
    const std::string id = e.discovery().local_id;
    const fs::path first = root_ / "a";
    ASSERT_EQ(read_text(first / "device_id.txt"), id);

    struct Case {
        const char* name;
        bool fail_reads;  // else every write fails, on a directory with no key yet
    };
    for (const Case c : {Case{"read", true}, Case{"write", false}}) {
        SCOPED_TRACE(c.name);
        platform::FakeCredentialStore store;
        EngineOptions options;
        options.credentials = &store;
        options.discovery_env = quiet_lan();
        Engine fresh(options);
        const std::string fresh_id = fresh.discovery().local_id;
        if (c.fail_reads) {
            store.fail_reads("keyring locked");
        } else {
            store.fail_writes("keyring read-only");
        }
        const fs::path dir = root_ / (std::string("fresh-") + c.name);
        log::ScopedTestSink sink;
        EXPECT_EQ(fresh.open_data_dir(dir.string()), Result<>(fail("E_IDENTITY_STORE")));
        EXPECT_TRUE(
            sink.contains("identity store load failed; refusing to rotate device identity"));
        EXPECT_EQ(store.writes(), 0u);
        EXPECT_EQ(fresh.discovery().local_id, fresh_id);
        EXPECT_FALSE(fresh.data_dir());
        EXPECT_FALSE(fs::exists(dir / "device_id.txt"));
    }

    // The engine that had opened its directory keeps the identity it had.
    credentials_.fail_reads("keyring locked");
    EXPECT_EQ(e.open_data_dir((root_ / "b").string()), Result<>(fail("E_IDENTITY_STORE")));
    EXPECT_EQ(e.discovery().local_id, id);
    EXPECT_EQ(e.data_dir(), first);
    EXPECT_EQ(e.hub_state()->local_device_id(), id);
}

// The first poll after an offer arrived shows it, with the trusted sender's
// own name, and a settled offer leaves the status at once.
TEST_F(EngineStartup, StatusShowsThePendingInboundOffer) {
    auto& e = make("a");
    e.trust().records() = {row("friend-id", "Friend", "a1a1a1a1a1a1a1a1")};
    auto json_of = [&] { return nlohmann::json::parse(status_to_json(e.status())); };
    EXPECT_EQ(json_of()["inboundOfferPending"], false);

    transfer_hub::PendingOffer offer;
    offer.offer_id = "offer-1";
    offer.name = "holiday.mp4";
    offer.peer_host = "192.168.1.20";
    offer.peer_id = "friend-id";
    offer.size = 5'000'000'000;
    e.hub_state()->register_pending_offer(std::move(offer));
    const auto status = json_of();
    EXPECT_EQ(status["inboundOfferPending"], true);
    EXPECT_EQ(status["inboundOfferName"], "holiday.mp4");
    EXPECT_EQ(status["inboundOfferBytes"], 5'000'000'000u);
    EXPECT_EQ(status["inboundOfferPeerId"], "friend-id");
    EXPECT_EQ(status["inboundOfferPeerName"], "Friend");
    EXPECT_EQ(status["inboundOfferPeerFp"], "a1a1a1a1a1a1a1a1");

    e.hub_state()->resolve_offer("offer-1", false);
    const auto settled = json_of();
    EXPECT_EQ(settled["inboundOfferPending"], false);
    EXPECT_EQ(settled["inboundOfferName"], "");
    EXPECT_EQ(settled["inboundOfferBytes"], 0u);
}

// A taken transfer port costs one warning and a port the system picks, which
// the status shows and the next start tries first.
TEST_F(EngineStartup, ATakenPortFallsBackToOneTheSystemChooses) {
    auto& e = make("a");
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t held = taken.local_endpoint().port();
    e.discovery().bound_port = held;

    log::ScopedTestSink sink;
    (void)e.start_discovery();
    const auto warned = sink.find("TCP transfer hub bind failed; retry ephemeral");
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->field("bind"), std::to_string(held));
    EXPECT_FALSE(
        sink.contains("TCP transfer hub unavailable; discovery continues without inbound TCP"));
    ASSERT_TRUE(e.hub_running());
    const std::uint16_t chosen = e.listen_port();
    EXPECT_NE(chosen, 0);
    EXPECT_NE(chosen, held);
    EXPECT_EQ(e.discovery().bound_port, chosen);
    EXPECT_EQ(status_to_json(e.status()).find("\"listenPort\":" + std::to_string(chosen)) !=
                  std::string::npos,
              true);

    // Stopped and started again: the chosen port is free, so it is taken again.
    sink.clear();
    ASSERT_TRUE(e.stop_discovery());
    (void)e.start_discovery();
    EXPECT_FALSE(sink.contains("TCP transfer hub bind failed; retry ephemeral"));
    EXPECT_EQ(e.listen_port(), chosen);
    ASSERT_TRUE(e.stop_discovery());
}

using Addresses = relay_client::RelayResult<std::vector<asio::ip::tcp::endpoint>>;

// An offline start: the STUN setting is only checked for its form, so a
// resolver that never answers does not hold it; the look-up happens in the
// query, which its own limit ends.
TEST_F(EngineStartup, TheStunSettingNeverWaitsOnTheResolver) {
    int lookups = 0;
    EngineOptions options;
    options.credentials = &credentials_;
    options.discovery_env = quiet_lan();
    options.stun_timeouts = {std::chrono::milliseconds(40), std::chrono::milliseconds(80)};
    options.resolver = [&](std::string, std::chrono::milliseconds) -> asio::awaitable<Addresses> {
        ++lookups;
        return []() -> asio::awaitable<Addresses> {
            asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
            co_await never.async_wait(asio::use_awaitable);
            co_return Addresses(std::unexpect, relay_client::RelayError::io("unreachable"));
        }();
    };
    Engine e(options);
    EXPECT_TRUE(e.set_stun_endpoint("stun.example.org:3478, stun2.example.org:3479"));
    e.set_relay_endpoint("relay.example.org:7000");
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(e.stun_server(), "stun.example.org:3478");
    EXPECT_EQ(e.stun_server_2(), "stun2.example.org:3479");
    EXPECT_EQ(e.set_stun_endpoint("stun.example.org"), Result<>(fail("E_STUN_ENDPOINT")));

    ASSERT_TRUE(e.set_connected(R"({"nat":true})"));
    log::ScopedTestSink sink;
    EXPECT_EQ(e.discover_reflexive_json(), R"({"disabled":false,"nat":"Unknown","srflx":null})");
    EXPECT_EQ(lookups, 2);  // the probe's first server, then the query's
    const auto probe = sink.find("NAT probe failed; classification stays Unknown");
    ASSERT_TRUE(probe);
    EXPECT_NE(probe->field("error")->find("timed out resolving stun.example.org:3478"),
              std::string::npos)
        << *probe->field("error");
    EXPECT_TRUE(sink.contains("STUN query failed; cross-net candidates unavailable"));
}

}  // namespace
}  // namespace crvn::engine
