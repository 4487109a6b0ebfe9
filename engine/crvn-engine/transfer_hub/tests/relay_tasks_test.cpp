// Relay-backed transfers and cross-network pairing between two hubs on
// loopback, through the test relay server in this process, and the tasks'
// deadlines against relays that stop answering.

#include <crvn/connected/connected.h>
#include <crvn/transfer_hub/relay_tasks.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "relay_server.h"
#include "session_fixture.h"

namespace crvn::transfer_hub::testing {
namespace {

const std::string kCredential = "relay-test-credential";

// The relay service on a thread of its own.
class TestRelay {
  public:
    TestRelay()
        : server_(io_, {asio::ip::address_v4::loopback(), 0},
                  relay_server::ServerConfig{.credential = kCredential}),
          guard_(asio::make_work_guard(io_)),
          thread_([this] { io_.run(); }) {}
    ~TestRelay() {
        asio::post(io_, [this] { server_.stop(); });
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    std::string endpoint() const {
        return "127.0.0.1:" + std::to_string(server_.local_endpoint().port());
    }
    std::string allocate() const {
        auto id = connected::run_on_relay_runtime(
            connected::allocate_relay_session(endpoint(), kCredential));
        EXPECT_TRUE(id) << id.error().to_string();
        return id ? *id : std::string();
    }
    relay_server::Stats stats() const { return server_.stats(); }

  private:
    asio::io_context io_{1};
    relay_server::RelayServer server_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// A listener that accepts connections and never says a word.
class SilentRelay {
  public:
    SilentRelay() : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~SilentRelay() {
        io_.stop();
        thread_.join();
    }
    std::string endpoint() const {
        return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }

  private:
    void accept() {
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            if (!ec) {
                held_.push_back(std::move(socket));
                accept();
            }
        });
    }
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_;
    std::vector<asio::ip::tcp::socket> held_;
    std::thread thread_;
};

// Limits a test can wait out.
RelayTaskTiming short_timing() {
    RelayTaskTiming t;
    t.relay.connect = 2s;
    t.relay.reply = 300ms;
    t.relay.pipe_wait = 300ms;
    t.relay.probe = 300ms;
    t.rejoin_after_join_failure = 50ms;
    t.rejoin_after_attempt_failure = 50ms;
    t.pairing_after_join_failure = 50ms;
    t.pairing_after_write_failure = 50ms;
    t.clock_poll = 20ms;
    return t;
}

template <class Awaitable>
void run_here(Awaitable task) {
    asio::io_context io;
    auto done = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    done.get();
}

std::string pairing_offer(const Peer& from, const std::string& sas) {
    return "CRVNP1|" + from.id + "|Device A||" + sas + "|fp|39551";
}

class RelayHubs : public TwoHubs {
  protected:
    TestRelay relay;
};

TEST_F(RelayHubs, BatchCrossesTheRelayIntactAndBothSidesReportIt) {
    const auto files = make_files({3 * 64 * 1024 + 17, 1, 200 * 1024});
    const std::string sid = relay.allocate();
    OfferAnswerer answer(*b_handle, true);
    ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 0));
    ASSERT_TRUE(a_handle->relay_send(relay.endpoint(), sid, kCredential, {}, files, b.id));

    ASSERT_TRUE(eventually([&] { return a.hub->phase() == TransferPhase::Completed; }))
        << "phase " << static_cast<int>(a.hub->phase()) << " last " << a.hub->last_error();
    for (const auto& f : files) {
        const auto landed = b.inbox / f.name;
        ASSERT_TRUE(eventually([&] { return fs::exists(landed); })) << landed;
        EXPECT_EQ(file_digest(landed), file_digest(f.path)) << f.name;
    }
    EXPECT_TRUE(eventually([&] { return a.hub->find_sessions(std::nullopt).empty(); }));
    // Every byte went through the relay, none on a direct path.
    EXPECT_GT(relay.stats().bytes_piped, batch_total_bytes(files));
    EXPECT_EQ(a.hub->session_names(),
              (std::vector<std::string>{"file0.bin", "file1.bin", "file2.bin"}));
}

TEST_F(RelayHubs, UnknownSessionFailsTheSendOnceAndMarksItFailed) {
    log::ScopedTestSink sink;
    const auto files = make_files({1000});
    a.hub->set_phase(TransferPhase::Preparing);
    ASSERT_TRUE(
        a_handle->relay_send(relay.endpoint(), "no-such-session", kCredential, {}, files, b.id));
    ASSERT_TRUE(eventually([&] { return sink.contains("relay send failed"); }));
    EXPECT_EQ(sink.find("relay send failed")->field("error"), "relay: session not found");
    EXPECT_EQ(a.hub->phase(), TransferPhase::Failed);
    EXPECT_EQ(a.hub->file_count.load(), 1u);
    EXPECT_EQ(a.hub->total_bytes.load(), 1000u);
}

TEST_F(RelayHubs, InboundWithoutWaitLimitJoinsOnceAndReportsTheRelayError) {
    log::ScopedTestSink sink;
    auto task = relay_inbound_task("127.0.0.1:1", "sid", kCredential, {}, b.hub, 0, short_timing());
    run_here(std::move(task));
    const auto failed = sink.find("relay inbound failed");
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->field("error")->starts_with("io: ")) << *failed->field("error");
    EXPECT_FALSE(sink.contains("relay inbound join failed; rejoining"));
}

TEST_F(RelayHubs, InboundWithWaitLimitRejoinsUntilItsDeadline) {
    log::ScopedTestSink sink;
    auto task = relay_inbound_task(relay.endpoint(), "expired-session", kCredential, {}, b.hub, 400,
                                   short_timing());
    run_here(std::move(task));
    int rejoins = 0;
    for (const auto& r : sink.records()) {
        if (r.message == "relay inbound join failed; rejoining") {
            EXPECT_EQ(r.field("error"), "relay: session not found");
            ++rejoins;
        }
    }
    EXPECT_GE(rejoins, 2);
    ASSERT_TRUE(sink.find("relay inbound failed"));
    EXPECT_EQ(sink.find("relay inbound failed")->field("error"),
              "relay inbound join deadline exceeded expired-session");
}

// A relay that accepts and then says nothing is left at each task's limit.
TEST_F(RelayHubs, SilentRelayEndsEveryTaskAtItsLimit) {
    SilentRelay silent;
    {
        log::ScopedTestSink sink;
        a.hub->set_phase(TransferPhase::Preparing);
        run_here(relay_send_task(silent.endpoint(), "sid", kCredential, {}, make_files({10}), b.id,
                                 a.hub, short_timing()));
        const auto failed = sink.find("relay send failed");
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->field("error")->find("timed out"), std::string::npos)
            << *failed->field("error");
        EXPECT_EQ(a.hub->phase(), TransferPhase::Failed);
    }
    {
        log::ScopedTestSink sink;
        run_here(relay_inbound_task(silent.endpoint(), "sid", kCredential, {}, b.hub, 0,
                                    short_timing()));
        const auto failed = sink.find("relay inbound failed");
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->field("error")->find("timed out"), std::string::npos);
    }
}

TEST_F(RelayHubs, CrossnetOfferIsAcknowledgedOverThePipeOnceTheUserConfirms) {
    // The scanning device does not trust the showing one yet.
    set_trust(b, {});
    const std::string sid = relay.allocate();
    ASSERT_TRUE(a_handle->begin_crossnet_pairing(relay.endpoint(), sid, kCredential, {},
                                                 pairing_offer(a, "123456")));
    ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 120000));

    std::optional<InboundPairingOffer> offer;
    ASSERT_TRUE(eventually([&] {
        offer = b.hub->take_inbound_pairing_offer();
        return offer.has_value();
    }));
    EXPECT_EQ(offer->from_id, a.id);
    EXPECT_EQ(offer->sas, "123456");
    ASSERT_TRUE(eventually([&] { return b.hub->pairing_decision_parked(); }));
    b.hub->resolve_pairing_decision(true);

    std::optional<std::string> acked;
    ASSERT_TRUE(eventually([&] {
        acked = a.hub->take_pairing_ack();
        return acked.has_value();
    }));
    EXPECT_EQ(*acked, b.id);
    EXPECT_TRUE(eventually([&] { return a.hub->last_error() == "relay_ack_ok from=" + b.id; }));
    // The offer is closed: a second acknowledgement of it would be refused.
    EXPECT_FALSE(a.hub->pairing_session_matches("123456"));
}

TEST_F(RelayHubs, CrossnetWaitEndsOnCancelBetweenJoins) {
    log::ScopedTestSink sink;
    const auto generation = a.hub->open_pairing();
    a.hub->set_pairing_session(std::string("654321"));
    a.hub->cancel_pairing(generation);
    run_here(crossnet_pairing_task(a.hub, relay.endpoint(), "sid", kCredential, {},
                                   pairing_offer(a, "654321"), generation, short_timing()));
    EXPECT_TRUE(sink.contains("crossnet pairing wait canceled"));
    EXPECT_FALSE(a.hub->has_pairing_ack());
}

TEST(RelayAck, SenderAndSasAsTheWaitingSideReadsThem) {
    struct Case {
        std::string text;
        std::string from;
        std::string sas;
    };
    const Case cases[] = {
        {"CRVNPA|dev-b|dev-a|123456", "dev-b", "123456"},
        {"  CRVNPA|local|dev-a|123456\n", "", "123456"},
        {"CRVNPA|dev-b|dev-a", "dev-b", ""},
        {"CRVNPA", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const auto ack = read_relay_ack(
            std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
        EXPECT_EQ(ack.from, c.from) << c.text;
        EXPECT_EQ(ack.sas, c.sas) << c.text;
    }
    const std::uint8_t bad[] = {'C', 'R', '|', 0xff, '|', 'x', '|', '1'};
    EXPECT_EQ(read_relay_ack(bad).from, "");
}

}  // namespace
}  // namespace crvn::transfer_hub::testing
