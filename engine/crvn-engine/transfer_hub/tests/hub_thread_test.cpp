// The hub thread: start-up report, the listener, the command loop's own
// handling and a clean stop. Everything binds 127.0.0.1.

#include <crvn/common/log.h>
#include <crvn/transfer_hub/hub_thread.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hub_test_support.h"

namespace crvn::transfer_hub {
namespace {

using namespace std::chrono_literals;

// Runs the real hub thread on a HubShared that the test keeps, sends it commands through the
// handle from start_hub, and reads the outcome from the shared state, the log sink or a loopback
// connection. A command that returns success has only been queued, so a test either waits for a
// visible effect or calls shutdown and reads afterwards. State that a stop resets must be read
// while the hub still runs. The same HubShared can be started again after a stop, and the restart
// tests rely on that.
constexpr const char* kLoopback = "127.0.0.1";

HubOptions loopback() {
    HubOptions options;
    options.bind_address = kLoopback;
    return options;
}

// The error_code overload turns a refused connect into a false result instead of an exception. The
// socket closes on return, so a running hub sees a dialler that leaves without sending a frame.
bool can_connect(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code ec;
    socket.connect({asio::ip::make_address(kLoopback), port}, ec);
    return !ec;
}

// Waits for a condition the hub thread brings about (never for a set time);
// the cap only keeps a broken build from hanging.
template <class Pred>
bool wait_until(Pred pred) {
    const auto cap = std::chrono::steady_clock::now() + 30s;
    // The condition is tested before the cap, so one that already holds returns at once, without a
    // look at the clock.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > cap) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Names of this process's threads, from /proc.
std::vector<std::string> thread_names() {
    // On Linux each directory under task is one thread, and its comm file holds the thread's name.
    // If a thread ends between the listing and the open, the read fails and an empty name is
    // added, which matches none of the names counted here.
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

class HubThreadTest : public ::testing::Test {
  protected:
    // The fixture is built anew for each test, so no hub state carries over. The handles are
    // locals of the test bodies and are gone before this member is.
    HubSharedPtr hub = HubShared::create(std::filesystem::temp_directory_path() / "crvn-h6-inbox");
};

TEST_F(HubThreadTest, PortZeroBindsAFreePortAndReportsIt) {
    log::ScopedTestSink sink;
    auto handle = start_hub(0, hub, loopback());
    ASSERT_TRUE(handle) << handle.error();
    // Read without waiting: start_hub returns success only after the thread has reported its
    // listener, so the real port is already stored here.
    const std::uint16_t port = hub->bound_port.load();
    EXPECT_NE(port, 0);
    EXPECT_EQ(hub->last_error(), "listen_ready 127.0.0.1:" + std::to_string(port));
    const auto ready = sink.find("transfer TCP listener ready");
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready->field("actual"), "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(can_connect(port));
    const auto names = thread_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "crvn-transfer"), 1);
    // Linux keeps at most 15 characters of a thread name, so the name to count is the cut one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "crvn-xfer-worke"), 4);

    // None of the checks below waits, so shutdown has to return only once the threads have ended
    // and the listener is closed.
    handle->shutdown();
    EXPECT_FALSE(can_connect(port));
    const auto after = thread_names();
    EXPECT_EQ(std::count(after.begin(), after.end(), "crvn-transfer"), 0);
    EXPECT_EQ(std::count(after.begin(), after.end(), "crvn-xfer-worke"), 0);
    EXPECT_EQ(handle->enqueue_send("h", 1, {}, "p"),
              std::unexpected(std::string("transfer hub stopped")));
    EXPECT_EQ(handle->request_trust_probe("h", 1, "p"),
              std::unexpected(std::string("channel closed")));
    // The refused request must not leave its mark behind, or the peer would look as if a probe
    // were still running.
    EXPECT_FALSE(hub->probe_in_flight("p"));
}

TEST_F(HubThreadTest, StartFailures) {
    asio::io_context io;
    // Port 0 lets the system pick a free port. The acceptor binds and listens in its constructor
    // and lives to the end of the test, so that port stays in use without the io_context ever
    // running.
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address(kLoopback), 0});
    const std::uint16_t taken = holder.local_endpoint().port();

    struct Case {
        const char* name;
        std::uint16_t port;
        HubOptions options;
        std::string error;
    };
    HubOptions dies = loopback();
    // The throw ends the hub thread before it can report. start_hub must turn that into an error
    // rather than wait for a report that won't come.
    dies.on_thread_start = [] { throw std::runtime_error("no runtime"); };
    HubOptions bad_address;
    bad_address.bind_address = "not-an-address";
    const Case cases[] = {
        {"port taken", taken, loopback(),
         "tcp bind " + std::to_string(taken) + ": Address already in use"},
        {"thread ends before it reports", 0, dies, "transfer hub died before ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All the cases share one hub, so a failed start must also leave it fit for the next
        // attempt.
        auto handle = start_hub(c.port, hub, c.options);
        ASSERT_FALSE(handle);
        EXPECT_EQ(handle.error(), c.error);
    }
    auto unresolvable = start_hub(0, hub, bad_address);
    ASSERT_FALSE(unresolvable);
    // Only the prefix is compared, because the rest of the text comes from the address parser.
    EXPECT_TRUE(unresolvable.error().starts_with("tcp bind 0: ")) << unresolvable.error();
}

TEST_F(HubThreadTest, SendQueuesABatchWithTheReadableSizes) {
    const auto dir = std::filesystem::temp_directory_path() / "crvn-h6-send";
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // hub finds all five bytes.
    std::ofstream(dir / "five.bin") << "12345";
    // Paused sends to both peers keep their queue workers from taking the
    // batches, so the queue can still be read after the stop.
    hub->register_session(make_session("peer-a", false, TransferPhase::Paused));
    hub->register_session(make_session("peer-b", false, TransferPhase::Paused));
    {
        auto handle = start_hub(0, hub, loopback());
        ASSERT_TRUE(handle) << handle.error();
        ASSERT_TRUE(handle->enqueue_send(
            "10.0.0.2", 39551,
            {{(dir / "five.bin").string(), "five.bin"}, {(dir / "missing").string(), "missing"}},
            "peer-a"));
        // No file of this batch can be read. It is still queued, with a total of 0 bytes.
        ASSERT_TRUE(handle->enqueue_send("10.0.0.2", 39551, {{"/no/such/file", "x"}}, "peer-b"));
        // Commands are handled in order: once Shutdown is through, so are these.
        handle->shutdown();
    }
    const auto queued = hub->queued_batches();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].peer_id, "peer-a");
    // Only five.bin counts; the missing file of the same batch adds 0 and does not make the send
    // fail.
    EXPECT_EQ(queued[0].total_bytes, 5u);
    EXPECT_EQ(queued[0].host, "10.0.0.2");
    EXPECT_EQ(queued[0].port, 39551);
    EXPECT_EQ(queued[0].session_id.size(), 36u);
    EXPECT_EQ(queued[1].total_bytes, 0u);
    // The caller passes no session id, so these come from the hub, a different one for each batch.
    EXPECT_NE(queued[0].session_id, queued[1].session_id);
    // The sum over both batches, 5 + 0.
    EXPECT_EQ(hub->queued_bytes.load(), 5u);
    std::filesystem::remove_all(dir);
}

TEST_F(HubThreadTest, OfferDecisionsGoThroughTheLoop) {
    auto session = make_session("peer", true, TransferPhase::Preparing);
    hub->register_session(session);
    auto [offer, decision] = make_offer("o1", "peer", session);
    hub->register_pending_offer(std::move(offer));
    hub->receive_pending = true;
    {
        auto handle = start_hub(0, hub, loopback());
        ASSERT_TRUE(handle) << handle.error();
        // No such offer: nothing is resolved, the flag still clears.
        ASSERT_TRUE(handle->accept_offer(std::string("unknown")));
        ASSERT_TRUE(handle->reject_offer(std::string("o1")));
        // Blocks until the hub thread answers. Comparing with false tells a decline from an empty
        // result, which a plain truth test would not.
        EXPECT_EQ(decision.recv_blocking(), false);
        // The decline's phase write comes last in its handling.
        EXPECT_TRUE(wait_until([&] { return hub->phase() == TransferPhase::Canceled; }));
        // The hub's phase is written last, so once it reads Canceled the session's phase and the
        // offer list can be checked without waiting.
        EXPECT_EQ(session->phase(), TransferPhase::Canceled);
        EXPECT_TRUE(hub->pending_offers().empty());
        EXPECT_TRUE(wait_until([&] { return !hub->receive_pending.load(); }));
        handle->shutdown();
    }
}

TEST_F(HubThreadTest, AcceptWithNothingPendingOnlyClearsTheFlag) {
    // A phase other than Idle or Canceled, so that a phase written by the accept would show.
    hub->set_phase(TransferPhase::Completed);
    hub->receive_pending = true;
    {
        auto handle = start_hub(0, hub, loopback());
        ASSERT_TRUE(handle) << handle.error();
        // Stopping resets the flag too, so look while the hub runs.
        ASSERT_TRUE(handle->accept_offer(std::nullopt));
        EXPECT_TRUE(wait_until([&] { return !hub->receive_pending.load(); }));
        EXPECT_EQ(hub->phase(), TransferPhase::Completed);
        EXPECT_TRUE(hub->pending_offers().empty());
        handle->shutdown();
    }
}

TEST_F(HubThreadTest, PullReceiveIsRefusedWhileATransferIsActive) {
    struct Case {
        TransferPhase phase;
        bool refused;
    };
    const Case cases[] = {
        {TransferPhase::Preparing, true}, {TransferPhase::Transferring, true},
        {TransferPhase::Paused, true},    {TransferPhase::Completed, false},
        {TransferPhase::Failed, false},   {TransferPhase::Canceled, false},
        {TransferPhase::Idle, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        log::ScopedTestSink sink;
        // A hub for each case, so that no phase or running request carries over from the one
        // before.
        auto h = HubShared::create(std::filesystem::temp_directory_path() / "crvn-h6-inbox");
        h->set_phase(c.phase);
        auto handle = start_hub(0, h, loopback());
        ASSERT_TRUE(handle) << handle.error();
        // Succeeds for refused phases too, since it only queues the request. The refusal shows up
        // only in the log.
        ASSERT_TRUE(handle->request_pull_receive("127.0.0.1", 1, "peer"));
        // Commands are handled in order, so after this the request has been dealt with and a
        // missing warning really means it was not refused.
        handle->shutdown();
        const auto warning =
            sink.find("reverse transfer request ignored because another transfer is active");
        EXPECT_EQ(warning.has_value(), c.refused);
        if (warning) {
            EXPECT_EQ(warning->field("event"), "pull_receive_rejected");
        }
    }
}

TEST_F(HubThreadTest, RelaySendToAnUnreachableRelayEndsFailed) {
    log::ScopedTestSink sink;
    hub->set_phase(TransferPhase::Preparing);
    auto handle = start_hub(0, hub, loopback());
    ASSERT_TRUE(handle) << handle.error();
    ASSERT_TRUE(handle->relay_send("127.0.0.1:1", "s", "c", {}, {{"/a", "a"}}, "peer"));
    // The failure is awaited while the hub runs, as a stop could end the send before it has
    // failed. After 30 s the loop gives up and the assertion below reports the missing message.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!sink.contains("relay send failed") && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handle->shutdown();
    ASSERT_TRUE(sink.find("relay send failed"));
    EXPECT_TRUE(sink.find("relay send failed")->field("error")->starts_with("io: "));
    EXPECT_EQ(hub->phase(), TransferPhase::Failed);
}

TEST_F(HubThreadTest, DroppingTheHandleStopsTheHub) {
    std::uint16_t port = 0;
    {
        auto handle = start_hub(0, hub, loopback());
        ASSERT_TRUE(handle) << handle.error();
        // Saved before the block ends, because the second start must ask for exactly this port. No
        // shutdown is called: the handle's destructor has to stop the hub and free the port by
        // itself.
        port = hub->bound_port.load();
    }
    // The listener is gone: the same port binds again.
    auto again = start_hub(port, hub, loopback());
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(hub->bound_port.load(), port);
    again->shutdown();
}

TEST_F(HubThreadTest, StopAndRestartLeaveNoStaleState) {
    auto handle = start_hub(0, hub, loopback());
    ASSERT_TRUE(handle) << handle.error();
    const std::uint16_t port = hub->bound_port.load();

    // What running tasks would hold when the hub is told to stop.
    ASSERT_TRUE(hub->claim_queue_worker("peer"));
    hub->mark_probe_in_flight("peer");
    hub->receive_pending = true;
    auto hold = hub->install_outbound_hold("peer");
    hub->set_outbound_xfer_pack({"peer", 1, 1, "a"});
    auto [offer, decision] = make_offer("o", "peer");
    hub->register_pending_offer(std::move(offer));
    auto [parked, parked_rx] = OneShotSender<bool>::make();
    hub->park_pairing_decision(std::move(parked));

    handle->shutdown();
    EXPECT_FALSE(hub->has_queue_worker("peer"));
    EXPECT_FALSE(hub->probe_in_flight("peer"));
    EXPECT_FALSE(hub->receive_pending.load());
    EXPECT_FALSE(hub->has_outbound_hold());
    EXPECT_FALSE(hub->outbound_xfer_pack());
    EXPECT_FALSE(hub->pairing_decision_parked());
    // A wait of 0 ms returns at once, so the stop must leave nothing delivered: the hold gets no
    // stream, and neither decision gets a made-up answer.
    EXPECT_EQ(hold->stream.recv_blocking(0ms), std::nullopt);
    EXPECT_EQ(parked_rx.recv_blocking(0ms), std::nullopt);
    EXPECT_EQ(decision.recv_blocking(0ms), std::nullopt);

    // Same hub and same port as before, so this fails if the first listener is still bound.
    auto restarted = start_hub(port, hub, loopback());
    ASSERT_TRUE(restarted) << restarted.error();
    EXPECT_TRUE(can_connect(port));
    // Queued directly on the shared hub, for the very peer whose worker was claimed before the
    // stop.
    EXPECT_EQ(hub->enqueue_send(QueuedBatch{"", "h", {{"/a", "a"}}, "peer", 0, 1}), "peer");
    restarted->shutdown();
}

}  // namespace
}  // namespace crvn::transfer_hub
