// Relay-backed transfers and cross-network pairing between two hubs on
// loopback, through the test relay server in this process, and the tasks'
// deadlines against relays that stop answering.

#include <crvn/connected/connected.h>
#include <crvn/crypto/hex.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/transfer_hub/relay_tasks.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <functional>
#include <future>
#include <map>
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
    std::size_t accepted() const { return accepted_.load(); }

  private:
    void accept() {
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket socket) {
            if (!ec) {
                held_.push_back(std::move(socket));
                accepted_.fetch_add(1);
                accept();
            }
        });
    }
    asio::io_context io_{1};
    asio::ip::tcp::acceptor acceptor_;
    std::vector<asio::ip::tcp::socket> held_;
    std::atomic<std::size_t> accepted_{0};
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
    // B's user confirms the offer B was shown, its row stored first as the
    // engine stores it; then what reaches A's ack slot (none within the cap).
    std::optional<std::string> b_confirms_and_a_reads_the_answer() {
        if (!eventually([&] { return b.hub->pairing_decision_parked(); })) {
            return std::nullopt;
        }
        set_trust(b, {trust_row(a)});
        b.hub->resolve_pairing_decision(true);
        std::optional<std::string> acked;
        (void)eventually([&] {
            acked = a.hub->take_pairing_ack();
            return acked.has_value();
        });
        return acked;
    }
    TestRelay relay;
};

TEST_F(RelayHubs, BatchCrossesTheRelayIntactAndBothSidesReportIt) {
    // The receiver on the pipe knows the sender by its KeyExchange key and
    // holds no probe nonce: a nonce the sender kept from a probe the receiver
    // made on the LAN must not go into this handshake, and stays for a direct one.
    for (const bool nonce_pending : {false, true}) {
        SCOPED_TRACE(nonce_pending ? "probe nonce pending" : "no probe nonce");
        const auto files = make_files({3 * 64 * 1024 + 17, 1, 200 * 1024});
        const std::string sid = relay.allocate();
        const ProbeNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        if (nonce_pending) {
            a.hub->record_authenticated_probe(b.id, nonce);
        }
        OfferAnswerer answer(*b_handle, true);
        ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 0));
        ASSERT_TRUE(a_handle->relay_send(relay.endpoint(), sid, kCredential, {}, files, b.id));

        ASSERT_TRUE(eventually([&] {
            return a.hub->phase() == TransferPhase::Completed ||
                   a.hub->phase() == TransferPhase::Failed;
        }));
        ASSERT_EQ(a.hub->phase(), TransferPhase::Completed) << "last " << a.hub->last_error();
        for (const auto& f : files) {
            const auto landed = b.inbox / f.name;
            ASSERT_TRUE(eventually([&] { return fs::exists(landed); })) << landed;
            EXPECT_EQ(file_digest(landed), file_digest(f.path)) << f.name;
            fs::remove(landed);
        }
        EXPECT_TRUE(eventually([&] { return a.hub->find_sessions(std::nullopt).empty(); }));
        EXPECT_TRUE(eventually([&] { return b.hub->find_sessions(std::nullopt).empty(); }));
        // Every byte went through the relay, none on a direct path.
        EXPECT_GT(relay.stats().bytes_piped, batch_total_bytes(files));
        EXPECT_EQ(a.hub->session_names(),
                  (std::vector<std::string>{"file0.bin", "file1.bin", "file2.bin"}));
        EXPECT_EQ(a.hub->authenticated_probe(b.id),
                  nonce_pending ? std::optional<ProbeNonce>(nonce) : std::nullopt);
        a.hub->set_phase(TransferPhase::Idle);
    }
}

// Over a relay, as directly: files the sender cannot read at their turn are
// skipped, the batch ends with fewer files than its header announced, and
// both sides name the same ending (completed) and the same files. A sender
// cut off between two files (its user's cancel while the next file's open
// is held up by its disk) ends the batch failed on the receiver, though
// the relay ends that pipe just as it ends one the sender closed in order.
TEST_F(RelayHubs, ABatchWithSkippedFilesEndsAlikeOnBothSidesAndACutOneDoesNot) {
    enum class Gone { Missing, Pipe, Held };
    struct Case {
        const char* what;
        std::vector<std::size_t> skipped;
        Gone gone;
    };
    const Case cases[] = {
        {"last missing", {2}, Gone::Missing},       {"last a pipe", {2}, Gone::Pipe},
        {"middle missing", {1}, Gone::Missing},     {"last two missing", {1, 2}, Gone::Missing},
        {"cut before the second", {1}, Gone::Held},
    };
    OfferAnswerer answerer(*b_handle, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(b.inbox);
        a.hub->set_phase(TransferPhase::Idle);
        b.hub->set_phase(TransferPhase::Idle);
        b.hub->failed_file_count.store(0);
        auto items = make_files({200000, 70000, 3000});
        std::vector<std::string> sent;
        std::vector<std::string> received;
        auto held = std::make_shared<std::promise<void>>();
        auto entered = std::make_shared<std::atomic<bool>>(false);
        a.hub->source_opener = nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (std::count(c.skipped.begin(), c.skipped.end(), i) == 0) {
                if (c.gone != Gone::Held || i < c.skipped.front()) {
                    sent.push_back(items[i].path);
                    received.push_back((b.inbox / items[i].name).string());
                }
                continue;
            }
            if (c.gone == Gone::Held) {
                a.hub->source_opener = [path = fs::path(items[i].path),
                                        released = held->get_future().share(),
                                        entered](const fs::path& p) {
                    if (p == path) {
                        entered->store(true);
                        released.wait();
                    }
                    return tcp_transfer::open_source(p);
                };
                continue;
            }
            fs::remove(items[i].path);
            if (c.gone == Gone::Pipe) {
                ASSERT_EQ(::mkfifo(items[i].path.c_str(), 0600), 0);
            }
        }
        const std::string sid = relay.allocate();
        const auto sent_before = a.hub->transfer_counters().files_sent.load();
        ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 0));
        ASSERT_TRUE(a_handle->relay_send(relay.endpoint(), sid, kCredential, {}, items, b.id));
        if (c.gone == Gone::Held) {
            // Cut once the files before the held one are sent (the next
            // file is opened while one is sent).
            ASSERT_TRUE(eventually([&] {
                return entered->load() && a.hub->transfer_counters().files_sent.load() ==
                                              sent_before + c.skipped.front();
            }));
            a.hub->cancel_sessions(std::nullopt);
        }
        ASSERT_TRUE(eventually([&] {
            return a.hub->find_sessions(std::nullopt).empty() && b_idle() &&
                   b.hub->phase() != TransferPhase::Idle;
        }));
        held->set_value();

        const bool cut = c.gone == Gone::Held;
        EXPECT_EQ(a.hub->phase(), cut ? TransferPhase::Canceled : TransferPhase::Completed);
        EXPECT_EQ(b.hub->phase(), cut ? TransferPhase::Failed : TransferPhase::Completed);
        EXPECT_EQ(a.hub->session_paths(), sent);
        EXPECT_EQ(b.hub->session_paths(), received);
        if (!cut) {
            EXPECT_EQ(a.hub->failed_file_count.load(), c.skipped.size());
            EXPECT_EQ(b.hub->failed_file_count.load(), c.skipped.size());
        }
        for (const auto& path : received) {
            EXPECT_TRUE(fs::exists(path)) << path;
        }
        a.hub->failed_file_count.store(0);
        for (const auto& item : items) {
            fs::remove_all(item.path);
        }
    }
    a.hub->source_opener = nullptr;
}

// The user's cancel while the relay pipe is still being negotiated (the
// receiver has not joined yet) has no session to reach: once the pipe is
// there, nothing is sent over it and the send ends canceled.
TEST_F(RelayHubs, ACancelWhileThePipeIsNegotiatedSendsNothing) {
    log::ScopedTestSink sink;
    OfferAnswerer answer(*b_handle, true);
    const auto files = make_files({3000});
    const std::string sid = relay.allocate();
    a.hub->set_phase(TransferPhase::Idle);
    ASSERT_TRUE(a_handle->relay_send(relay.endpoint(), sid, kCredential, {}, files, b.id));
    ASSERT_TRUE(eventually([&] { return a.hub->phase() == TransferPhase::Preparing; }));
    a.hub->cancel_sessions(std::nullopt);
    ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 0));
    ASSERT_TRUE(eventually([&] { return sink.contains("relay send failed"); }));
    EXPECT_EQ(sink.find("relay send failed")->field("error"), "canceled");
    EXPECT_TRUE(eventually([&] { return b_idle(); }));
    EXPECT_FALSE(fs::exists(b.inbox / "file0.bin"));
    EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
    EXPECT_TRUE(a.hub->find_sessions(std::nullopt).empty());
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

// The gate of a cross-network offer of `peer`'s, as its engine opens it
// with the offer.
OfferGatePtr relay_gate(const Peer& peer, std::string code = "123456") {
    return std::make_shared<pairing::OfferGate>(peer.hub->clock(), std::move(code), "",
                                                pairing::OfferRoute::Relay);
}

TEST_F(RelayHubs, CrossnetOfferIsAcknowledgedOverThePipeOnceTheUserConfirms) {
    // The scanning device does not trust the showing one yet.
    set_trust(b, {});
    const std::string sid = relay.allocate();
    const auto gate = relay_gate(a);
    ASSERT_TRUE(a_handle->begin_crossnet_pairing(relay.endpoint(), sid, kCredential, {},
                                                 pairing_offer(a, "123456"), gate));
    ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 120000));

    std::optional<InboundPairingOffer> offer;
    ASSERT_TRUE(eventually([&] {
        offer = b.hub->take_inbound_pairing_offer();
        return offer.has_value();
    }));
    EXPECT_EQ(offer->from_id, a.id);
    EXPECT_EQ(offer->sas, "123456");
    EXPECT_EQ(b_confirms_and_a_reads_the_answer(), b.id);
    EXPECT_TRUE(eventually([&] { return a.hub->last_error() == "relay_ack_ok from=" + b.id; }));
    // The offer is closed: a second acknowledgement of it would be refused.
    EXPECT_FALSE(gate->matches("123456"));
}

TEST_F(RelayHubs, CrossnetWaitEndsOnCancelBetweenJoins) {
    log::ScopedTestSink sink;
    const auto generation = a.hub->open_pairing();
    a.hub->cancel_pairing(generation);
    run_here(crossnet_pairing_task(a.hub, relay.endpoint(), "sid", kCredential, {},
                                   pairing_offer(a, "654321"), generation, relay_gate(a, "654321"),
                                   short_timing()));
    EXPECT_TRUE(sink.contains("crossnet pairing wait canceled"));
    EXPECT_FALSE(a.hub->has_pairing_ack());
}

// Runs a task on a loop of its own thread, so the test can move a fake clock
// and play the other device meanwhile.
class BackgroundTask {
  public:
    explicit BackgroundTask(asio::awaitable<void> task)
        : done_(asio::co_spawn(io_, std::move(task), asio::use_future)),
          thread_([this] { io_.run(); }) {}
    ~BackgroundTask() { thread_.join(); }
    bool ended() const {
        return done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

  private:
    asio::io_context io_{1};
    std::future<void> done_;
    std::thread thread_;
};

std::size_t count_of(const log::ScopedTestSink& sink, std::string_view message) {
    const auto records = sink.records();
    return static_cast<std::size_t>(std::count_if(
        records.begin(), records.end(), [&](const auto& r) { return r.message == message; }));
}

TEST_F(RelayHubs, InboundJoinThatFailedRejoinsUntilTwoMinutesHavePassed) {
    platform::FakeClock clock(1'700'000'000);
    const Peer late = make_peer(0x5a, dir.path(), clock);
    log::ScopedTestSink sink;
    BackgroundTask task(relay_inbound_task(relay.endpoint(), "expired-session", kCredential, {},
                                           late.hub, 120000, short_timing()));
    constexpr std::string_view kRejoin = "relay inbound join failed; rejoining";
    ASSERT_TRUE(eventually([&] { return count_of(sink, kRejoin) >= 2; }));
    clock.advance(119'900ms);
    const std::size_t before = count_of(sink, kRejoin);
    ASSERT_TRUE(eventually([&] { return count_of(sink, kRejoin) >= before + 2; }));
    EXPECT_FALSE(task.ended());
    EXPECT_FALSE(sink.contains("relay inbound failed"));
    EXPECT_EQ(sink.find(std::string(kRejoin))->field("error"), "relay: session not found");

    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return task.ended(); }));
    ASSERT_TRUE(sink.find("relay inbound failed"));
    EXPECT_EQ(sink.find("relay inbound failed")->field("error"),
              "relay inbound join deadline exceeded expired-session");
}

// The scanning device, played by the test: joins as responder, reads the
// offer and answers it with one frame (none: waits until the pipe closes).
asio::awaitable<std::string> answer_offer(std::string endpoint, std::string sid,
                                          std::optional<proto::FrameType> type,
                                          std::string payload) {
    relay_client::NegotiateRequest request;
    request.endpoint = std::move(endpoint);
    request.session_id = std::move(sid);
    request.credential = kCredential;
    request.role = relay_client::Role::Responder;
    request.timeouts = short_timing().relay;
    request.timeouts.pipe_wait = 10s;
    request.policy = relay_candidate_policy();
    // A join fails when the relay pairs it with a showing side that gave up
    // its own short pipe wait at that moment, or while the relay still takes
    // the last pipe down; a scanner then joins again, as the engine's does.
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto joined = co_await relay_client::negotiate(request);
    while (!joined && std::chrono::steady_clock::now() < until) {
        asio::steady_timer pause(co_await asio::this_coro::executor, 20ms);
        co_await pause.async_wait(asio::use_awaitable);
        joined = co_await relay_client::negotiate(request);
    }
    if (!joined) {
        co_return "join failed: " + joined.error().to_string();
    }
    frame::FramedChannel channel(std::move(*joined), frame::kFixedSessionId);
    auto read = frame::read_frame(channel);
    auto offer = co_await std::move(read);
    if (!offer) {
        co_return std::string("no offer");
    }
    const auto& bytes = offer->payload();
    std::string text(bytes.begin(), bytes.end());
    if (type) {
        auto write = frame::write_frame(
            channel, *type,
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        (void)co_await std::move(write);
    }
    auto wait_close = frame::read_frame(channel);
    (void)co_await std::move(wait_close);
    co_return text;
}

// The scanner's next join, once the relay has let go of the pipe before it:
// the relay refuses a join while a pipe of the session is still being taken
// down ("session busy"), and the showing side's own rejoin may come first.
std::string scanner_answers(const TestRelay& relay, const std::string& sid,
                            std::optional<proto::FrameType> type, const std::string& text) {
    EXPECT_TRUE(eventually([&] { return relay.stats().pipes == 0; }));
    std::string got;
    run_here([&]() -> asio::awaitable<void> {
        got = co_await answer_offer(relay.endpoint(), sid, type, text);
    }());
    return got;
}

// Ends a pairing wait when a test leaves early, so that a failed check ends
// the task that waits on a fake clock instead of holding the test for ever.
class EndsPairing {
  public:
    EndsPairing(const Peer& peer, std::uint64_t generation)
        : peer_(peer), generation_(generation) {}
    ~EndsPairing() { peer_.hub->cancel_pairing(generation_); }
    EndsPairing(const EndsPairing&) = delete;
    EndsPairing& operator=(const EndsPairing&) = delete;

  private:
    const Peer& peer_;
    std::uint64_t generation_;
};

// A QR offer of `peer`'s shown on a fresh relay session: its relay task runs
// in the background with the code 123456 until the offer is ended, and the
// pairing is ended when this goes.
struct ShownQr {
    ShownQr(TestRelay& relay, const Peer& peer)
        : sid(relay.allocate()),
          generation(peer.hub->open_pairing()),
          gate(relay_gate(peer)),
          task(crossnet_pairing_task(peer.hub, relay.endpoint(), sid, kCredential, {},
                                     pairing_offer(peer, "123456"), generation, gate,
                                     short_timing())),
          ends(peer, generation) {}
    const std::string sid;
    const std::uint64_t generation;
    const OfferGatePtr gate;
    BackgroundTask task;
    const EndsPairing ends;
};

// A wrong code costs no pause and the offer goes out again on a new join; a
// rejection on the pipe ends the wait, and neither posts anything.
TEST_F(RelayHubs, CrossnetWaitRejoinsAfterAWrongCodeAndEndsOnARejection) {
    log::ScopedTestSink sink;
    const std::string sid = relay.allocate();
    const auto generation = a.hub->open_pairing();
    const auto gate = relay_gate(a);
    const std::string offer = pairing_offer(a, "123456");
    BackgroundTask task(crossnet_pairing_task(a.hub, relay.endpoint(), sid, kCredential, {}, offer,
                                              generation, gate, short_timing()));
    const EndsPairing ends(a, generation);

    std::string got = scanner_answers(relay, sid, proto::FrameType::PairingAck,
                                      "CRVNPA|dev-b|" + a.id + "|999999");
    EXPECT_EQ(got, offer);
    ASSERT_TRUE(eventually(
        [&] { return sink.contains("crossnet pairing ack dropped: sas mismatch or no session"); }));
    const auto dropped = sink.find("crossnet pairing ack dropped: sas mismatch or no session");
    EXPECT_EQ(dropped->field("from"), "dev-b");
    EXPECT_EQ(dropped->field("session_id"), sid);

    got = scanner_answers(relay, sid, proto::FrameType::PairingReject, "CRVNPR|dev-b|" + a.id);
    EXPECT_EQ(got, offer);  // the same offer again, at once
    ASSERT_TRUE(eventually([&] { return task.ended(); }));
    const auto unexpected = sink.find("unexpected frame while waiting crossnet pairing ack");
    ASSERT_TRUE(unexpected);
    EXPECT_EQ(unexpected->field("ty"),
              std::to_string(static_cast<int>(proto::FrameType::PairingReject)));
    EXPECT_FALSE(a.hub->has_pairing_ack());
    EXPECT_TRUE(a.hub->take_pairing_texts().empty());
    EXPECT_TRUE(gate->matches("123456"));
    EXPECT_EQ(a.hub->last_error(), "relay_offer_sent sid=" + sid);
    // The code a peer sent is never written to the log.
    for (const auto& r : sink.records()) {
        EXPECT_EQ(log::format(r).find("999999"), std::string::npos) << log::format(r);
    }
    a.hub->cancel_pairing(generation);
}

// The task judges the pipe's answers at the gate the engine's machine holds
// too: an offer the machine ended is refused at once, before the hub's own
// cancel arrives, and wrong codes the machine counted lock the pipe out, so
// the task ends the offer. Nothing is posted either way.
TEST_F(RelayHubs, ThePipesAnswerIsJudgedAtTheGateTheMachineHolds) {
    struct Case {
        const char* name;
        std::function<void(pairing::OfferGate&)> machine;
        const char* reason;
        bool task_ends;
    };
    const Case cases[] = {
        {"the offer ended in the machine", [](pairing::OfferGate& g) { g.close(); },
         "no pairing session", false},
        {"wrong codes the machine counted",
         [](pairing::OfferGate& g) {
             for (std::uint32_t i = 0; i < pairing::kAnswerMaxMismatches; ++i) {
                 (void)g.count_wrong_code();
             }
         },
         "locked after wrong codes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink sink;
        const ShownQr shown(relay, a);
        const std::string& sid = shown.sid;
        const auto& gate = shown.gate;
        const BackgroundTask& task = shown.task;
        c.machine(*gate);
        EXPECT_EQ(scanner_answers(relay, sid, proto::FrameType::PairingAck,
                                  "CRVNPA|dev-b|" + a.id + "|123456"),
                  pairing_offer(a, "123456"));
        constexpr std::string_view kDropped =
            "crossnet pairing ack dropped: sas mismatch or no session";
        ASSERT_TRUE(eventually([&] { return sink.contains(std::string(kDropped)); }));
        EXPECT_EQ(sink.find(std::string(kDropped))->field("reason"), c.reason);
        if (c.task_ends) {
            ASSERT_TRUE(eventually([&] { return task.ended(); }));
            EXPECT_TRUE(sink.contains("crossnet pairing ended: too many wrong codes"));
        } else {
            EXPECT_FALSE(task.ended());
        }
        EXPECT_FALSE(a.hub->has_pairing_ack());
        EXPECT_FALSE(sink.contains("crossnet pairing ack rx (relay, verified)"));
        a.hub->cancel_pairing(shown.generation);
        ASSERT_TRUE(eventually([&] { return task.ended(); }));
    }
}

// An answer that says its scanner stays to be probed counts only once the
// device it names has proved its key on the pipe, and that it trusts the
// showing device: neither a scanner answering under another device's id nor
// a device that does not trust A is taken, the offer stays out, and the
// genuine device then pairs, proved.
TEST_F(RelayHubs, ACrossnetAckCountsOnlyOnceItsSenderProvesItsKeyOnThePipe) {
    struct Case {
        const char* name;
        bool device_itself;  // else a scanner that holds no key of B's
    };
    const Case cases[] = {
        {"another device's id", false},
        {"the device itself, not trusting A", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_trust(b, {});
        log::ScopedTestSink sink;
        const ShownQr shown(relay, a);
        const std::string& sid = shown.sid;
        const auto& gate = shown.gate;
        const BackgroundTask& task = shown.task;
        if (c.device_itself) {
            ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 5000));
            ASSERT_TRUE(eventually([&] { return b.hub->pairing_decision_parked(); }));
            (void)b.hub->take_inbound_pairing_offer();
            b.hub->resolve_pairing_decision(true);
        } else {
            EXPECT_EQ(scanner_answers(relay, sid, proto::FrameType::PairingAck,
                                      "CRVNPA|" + b.id + "|" + a.id + "|123456|P"),
                      pairing_offer(a, "123456"));
        }
        ASSERT_TRUE(eventually(
            [&] { return sink.contains("crossnet pairing ack not proved; rejoining"); }));
        const auto unproved = sink.find("crossnet pairing ack not proved; rejoining");
        EXPECT_EQ(unproved->field("from"), b.id);
        EXPECT_EQ(unproved->field("verdict"), c.device_itself ? "untrusted" : "unknown");
        EXPECT_FALSE(a.hub->has_pairing_ack());
        EXPECT_TRUE(gate->matches("123456"));
        EXPECT_FALSE(sink.contains("crossnet pairing ack rx (relay, verified)"));

        // B's user confirms this time.
        ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 5000));
        ASSERT_TRUE(eventually([&] { return b.hub->pairing_decision_parked(); }));
        set_trust(b, {trust_row(a)});
        b.hub->resolve_pairing_decision(true);
        std::optional<PairingAckNote> note;
        ASSERT_TRUE(eventually([&] {
            note = a.hub->take_pairing_ack_note();
            return note.has_value();
        }));
        EXPECT_EQ(note->from, b.id);
        EXPECT_TRUE(note->proved);
        ASSERT_TRUE(eventually([&] { return task.ended(); }));
        EXPECT_FALSE(gate->matches("123456"));
        a.hub->cancel_pairing(shown.generation);
    }
}

// A scanner that speaks only the four fields writes its answer and closes
// the pipe: the answer is taken by its code, as that protocol has it, but
// marked unproved, so that the engine holds the pairing provisionally. A
// scanner that closes after an answer naming nobody, or with a wrong code,
// still counts nothing.
TEST_F(RelayHubs, AScannerThatClosesItsPipeAfterItsAnswerIsTakenUnproved) {
    struct Case {
        const char* name;
        bool a_hub;  // our own hub with the probe answering turned off
    };
    const Case cases[] = {{"a raw four-field scanner", false}, {"a hub that does not stay", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink sink;
        const ShownQr shown(relay, a);
        const std::string& sid = shown.sid;
        const auto& gate = shown.gate;
        const BackgroundTask& task = shown.task;
        if (c.a_hub) {
            set_trust(b, {});
            b.hub->answers_pairing_probe.store(false);
            ASSERT_TRUE(b_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 5000));
            ASSERT_TRUE(eventually([&] { return b.hub->pairing_decision_parked(); }));
            (void)b.hub->take_inbound_pairing_offer();
            set_trust(b, {trust_row(a)});
            b.hub->resolve_pairing_decision(true);
        } else {
            EXPECT_EQ(scanner_answers(relay, sid, proto::FrameType::PairingAck,
                                      "CRVNPA|" + b.id + "|" + a.id + "|123456"),
                      pairing_offer(a, "123456"));
        }
        std::optional<PairingAckNote> note;
        ASSERT_TRUE(eventually([&] {
            note = a.hub->take_pairing_ack_note();
            return note.has_value();
        }));
        EXPECT_EQ(note->from, b.id);
        EXPECT_FALSE(note->proved);
        EXPECT_EQ(note->carrier, PairingCarrier::Relay);
        ASSERT_TRUE(eventually([&] { return task.ended(); }));
        EXPECT_FALSE(gate->matches("123456"));
        EXPECT_EQ(a.hub->last_error(), "relay_ack_ok from=" + b.id);
        // No probe went into the closed pipe.
        EXPECT_FALSE(sink.contains("crossnet pairing ack not proved; rejoining"));
        const auto rx = sink.find("crossnet pairing ack rx (relay, verified)");
        ASSERT_TRUE(rx);
        EXPECT_EQ(rx->field("proved"), "false");
        b.hub->answers_pairing_probe.store(true);
        a.hub->cancel_pairing(shown.generation);
    }
}

// A device paired provisionally is not trusted, but its relay session gets
// as far as the handshake, whose signature proves the key its id derives
// from: the hub then reports it for the engine to trust, and its batch still
// waits for the user. A device that is not held is refused as before.
TEST_F(RelayHubs, AProvisionalDevicesRelaySessionIsProvedByItsHandshake) {
    struct Case {
        const char* name;
        bool held;  // A holds B provisionally
        bool proved;
        const char* refused_with = "";
    };
    const Case cases[] = {
        {"held", true, true},
        {"not held", false, false, "relay inbound rejected: identity not in trust store"},
    };
    crypto::Bytes binding;
    {
        const auto key = crypto::parse_key_hex(kBindingHex);
        ASSERT_TRUE(key);
        binding.assign(key->begin(), key->end());
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedTestSink sink;
        set_trust(a, {});
        // As when A trusts other devices: the provisional one is still refused
        // unless held.
        a.hub->has_trusted_peers.store(true);
        std::map<std::string, crypto::Bytes, std::less<>> held;
        if (c.held) {
            held[b.id] = binding;
        }
        a.hub->set_provisional_bindings(held);
        set_trust(b, {trust_row(a)});
        const auto files = make_files({1000});
        const std::string sid = relay.allocate();
        ASSERT_TRUE(a_handle->join_relay_inbound(relay.endpoint(), sid, kCredential, {}, 0));
        ASSERT_TRUE(b_handle->relay_send(relay.endpoint(), sid, kCredential, {}, files, a.id));
        if (c.proved) {
            // The batch waits for A's user: nothing takes it meanwhile.
            ASSERT_TRUE(eventually([&] { return !a.hub->pending_offers().empty(); }));
            EXPECT_EQ(a.hub->take_provisional_proved(), std::vector<std::string>{b.id});
            EXPECT_FALSE(a.hub->is_trusted_id(b.id));
            EXPECT_TRUE(a_handle->reject_offer(std::nullopt));
        } else {
            ASSERT_TRUE(eventually([&] { return sink.contains(c.refused_with); }));
            EXPECT_TRUE(a.hub->take_provisional_proved().empty());
            EXPECT_TRUE(a.hub->pending_offers().empty());
        }
        EXPECT_TRUE(eventually([&] { return b.hub->find_sessions(std::nullopt).empty(); }));
        EXPECT_TRUE(eventually([&] { return a.hub->find_sessions(std::nullopt).empty(); }));
        a.hub->set_provisional_bindings({});
        a.hub->set_phase(TransferPhase::Idle);
        b.hub->set_phase(TransferPhase::Idle);
    }
}

// A holder of the QR text who joins and says nothing holds one pass only:
// the pipe is left and the session joined again. One who answers without
// an id, or guesses codes, ends nothing while the code is shown and counts
// nothing; three wrong codes end the offer, and the task's end is posted
// for the engine, which then stops showing the code.
TEST_F(RelayHubs, ACrossnetOfferIsNotHeldBySilenceAnEmptyIdOrGuesses) {
    platform::FakeClock clock(1'700'000'000);
    const Peer shower = make_peer(0x6c, dir.path(), clock);
    log::ScopedTestSink sink;
    const std::string sid = relay.allocate();
    const auto generation = shower.hub->open_pairing();
    const auto gate = relay_gate(shower);
    BackgroundTask task(crossnet_pairing_task(shower.hub, relay.endpoint(), sid, kCredential, {},
                                              pairing_offer(shower, "123456"), generation, gate,
                                              short_timing()));
    const EndsPairing ends(shower, generation);
    std::string got;
    BackgroundTask silent(
        [](std::string endpoint, std::string session, std::string* out) -> asio::awaitable<void> {
            *out = co_await answer_offer(endpoint, session, std::nullopt, "");
        }(relay.endpoint(), sid, &got));
    ASSERT_TRUE(
        eventually([&] { return shower.hub->last_error().starts_with("relay_offer_sent"); }));
    ASSERT_TRUE(eventually([&] {
        clock.advance(1s);
        return sink.contains("crossnet pairing pipe silent; rejoining");
    }));
    EXPECT_FALSE(task.ended());
    EXPECT_EQ(shower.hub->crossnet_pairing_ended.load(), 0u);

    ASSERT_TRUE(eventually([&] { return silent.ended(); }));
    const auto answer = [&](const std::string& text) {
        EXPECT_EQ(scanner_answers(relay, sid, proto::FrameType::PairingAck, text),
                  pairing_offer(shower, "123456"));
    };
    answer("CRVNPA|local|" + shower.id + "|123456");
    ASSERT_TRUE(
        eventually([&] { return sink.contains("crossnet pairing ack dropped: no sender id"); }));
    EXPECT_FALSE(shower.hub->has_pairing_ack());
    EXPECT_TRUE(gate->matches("123456"));
    EXPECT_FALSE(task.ended());
    for (const char* wrong : {"000001", "000002", "000003"}) {
        answer("CRVNPA|guesser|" + shower.id + "|" + wrong);
    }
    ASSERT_TRUE(eventually([&] { return task.ended(); }));
    EXPECT_TRUE(sink.contains("crossnet pairing ended: too many wrong codes"));
    EXPECT_FALSE(shower.hub->has_pairing_ack());
    EXPECT_EQ(shower.hub->crossnet_pairing_ended.load(), generation);
}

// Two minutes after the start the wait ends wherever it is: on the pipe, in
// a join, or between joins; nothing is posted.
TEST_F(RelayHubs, CrossnetWaitExpiresOnThePipeInAJoinAndBetweenJoins) {
    SilentRelay silent;
    const std::string sid = relay.allocate();
    struct Case {
        const char* name;
        std::string endpoint;
        std::string session;
        std::vector<std::string> expired;  // one of these
    };
    const Case cases[] = {
        {"on the pipe", relay.endpoint(), sid, {"crossnet pairing wait expired on relay pipe"}},
        {"in a join", silent.endpoint(), "sid", {"crossnet pairing wait expired (join)"}},
        {"between joins",
         "127.0.0.1:1",
         "sid",
         {"crossnet pairing wait expired", "crossnet pairing wait expired (join)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::FakeClock clock(1'700'000'000);
        const Peer shower = make_peer(0x6b, dir.path(), clock);
        log::ScopedTestSink sink;
        const auto generation = shower.hub->open_pairing();
        // One pass may hold the pipe for the whole wait here, and the silent
        // relay's join for as long: the wait's end is the fake clock's.
        auto timing = short_timing();
        timing.pairing_pass_wait = 121s;
        timing.relay.reply = 121s;
        BackgroundTask task(crossnet_pairing_task(shower.hub, c.endpoint, c.session, kCredential,
                                                  {}, pairing_offer(shower, "123456"), generation,
                                                  relay_gate(shower), timing));
        std::optional<BackgroundTask> scanner;
        std::string got;
        if (c.endpoint == relay.endpoint()) {
            // Arguments, not captures: the lambda is gone once the coroutine
            // is made, its frame keeps only its parameters.
            scanner.emplace([](std::string endpoint, std::string session,
                               std::string* out) -> asio::awaitable<void> {
                *out = co_await answer_offer(endpoint, session, std::nullopt, "");
            }(relay.endpoint(), sid, &got));
            ASSERT_TRUE(eventually(
                [&] { return shower.hub->last_error().starts_with("relay_offer_sent"); }));
        } else if (c.endpoint == silent.endpoint()) {
            // Inside the join once the relay holds its connection.
            ASSERT_TRUE(eventually([&] { return silent.accepted() >= 1; }));
        } else {
            ASSERT_TRUE(eventually(
                [&] { return sink.contains("crossnet pairing join failed; retrying"); }));
        }
        const std::string posted = shower.hub->last_error();
        EXPECT_FALSE(task.ended());
        clock.advance(119s);
        EXPECT_FALSE(task.ended());
        clock.advance(1s);
        ASSERT_TRUE(eventually([&] { return task.ended(); }));
        const bool expired = std::any_of(c.expired.begin(), c.expired.end(),
                                         [&](const auto& m) { return sink.contains(m); });
        EXPECT_TRUE(expired);
        if (c.endpoint == "127.0.0.1:1") {
            // Joins that keep failing go on marking their own attempts
            // until the wait ends; nothing else is posted.
            const std::string last = shower.hub->last_error();
            EXPECT_TRUE(last.starts_with("relay_join_fail") ||
                        last.starts_with("relay_pairing_wait"))
                << last;
        } else {
            EXPECT_EQ(shower.hub->last_error(), posted);
        }
        EXPECT_FALSE(shower.hub->has_pairing_ack());
        scanner.reset();
        if (c.endpoint == relay.endpoint()) {
            EXPECT_EQ(got, pairing_offer(shower, "123456"));
        }
    }
}

TEST(RelayAck, SenderAndSasAsTheWaitingSideReadsThem) {
    struct Case {
        std::string text;
        std::string from;
        std::string sas;
        bool answers_probe;
    };
    const Case cases[] = {
        {"CRVNPA|dev-b|dev-a|123456", "dev-b", "123456", false},
        {"CRVNPA|dev-b|dev-a|123456|P", "dev-b", "123456", true},
        {"CRVNPA|dev-b|dev-a|123456|p", "dev-b", "123456", false},
        {"CRVNPA|dev-b|dev-a|123456|P|more", "dev-b", "123456", true},
        {"  CRVNPA|local|dev-a|123456\n", "", "123456", false},
        {"CRVNPA|dev-b|dev-a", "dev-b", "", false},
        {"CRVNPA", "", "", false},
        {"", "", "", false},
    };
    for (const auto& c : cases) {
        const auto ack = read_relay_ack(
            std::span(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
        EXPECT_EQ(ack.from, c.from) << c.text;
        EXPECT_EQ(ack.sas, c.sas) << c.text;
        EXPECT_EQ(ack.answers_probe, c.answers_probe) << c.text;
    }
    const std::uint8_t bad[] = {'C', 'R', '|', 0xff, '|', 'x', '|', '1'};
    EXPECT_EQ(read_relay_ack(bad).from, "");
}

}  // namespace
}  // namespace crvn::transfer_hub::testing
