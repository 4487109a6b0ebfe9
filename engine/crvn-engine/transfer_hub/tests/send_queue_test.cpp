// The send queue's fallbacks on loopback: the reverse hold and the pull that
// serves it, a hold handed a stream from the wrong device, a newer hold
// replacing an older one, retries of a hold that times out, and the pull
// receive's refusals and limits.

#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/io_error_text.h>
#include <crvn/transfer_hub/pull_receive.h>
#include <crvn/transfer_hub/send_queue.h>

#include "session_fixture.h"

namespace crvn::transfer_hub::testing {
namespace {

// A port on 127.0.0.1 where nothing listens (connects are refused).
std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

std::vector<log::Record> records_of(const log::ScopedTestSink& sink, std::string_view message) {
    std::vector<log::Record> out;
    for (const auto& record : sink.records()) {
        if (record.message == message) {
            out.push_back(record);
        }
    }
    return out;
}

// One small file to a receiver named by a host name: nothing is dialled, so
// the send goes straight to the reverse hold.
QueuedBatch held_batch(const Peer& to, const std::filesystem::path& dir) {
    write_file(dir / "x.bin", 10, 1);
    QueuedBatch batch;
    batch.host = "receiver.invalid";
    batch.port = 39551;
    batch.peer_id = to.id;
    batch.files = {{(dir / "x.bin").string(), "x.bin"}};
    return batch;
}

// After each failed attempt: tried again or given up. Deferrals for want of
// a trust verdict count on their own, never toward the failed attempts, and
// are bounded too.
TEST(AttemptTally, DeferralsAndFailuresHaveTheirOwnBounds) {
    const SendFailure unconfirmed = SendFailure::trust_unconfirmed();
    const SendFailure lost = SendFailure::of(SendFailure::Kind::HoldTimeout);
    const SendFailure untrusted = SendFailure::of(SendFailure::Kind::RemoteUntrusted);
    struct Case {
        const char* name;
        std::vector<SendFailure> before;  // none of these gives up
        SendFailure last;
        bool canceled;
        bool gives_up;
    };
    const std::vector<SendFailure> many_deferrals(kMaxTrustDeferrals - 1, unconfirmed);
    std::vector<SendFailure> deferrals_and_one_failure = many_deferrals;
    deferrals_and_one_failure.push_back(lost);
    const Case cases[] = {
        {"one deferral is never final", {}, unconfirmed, false, false},
        {"deferrals do not use up the send attempts", many_deferrals, lost, false, false},
        {"deferrals and failures mixed", deferrals_and_one_failure, lost, false, false},
        {"the third failure ends it", {lost, unconfirmed, lost}, lost, false, true},
        {"a peer silent for ever ends it", many_deferrals, unconfirmed, false, true},
        {"a final kind ends it at once", {}, untrusted, false, true},
        {"a cancel ends a deferral", {}, unconfirmed, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AttemptTally tally;
        for (const auto& failure : c.before) {
            ASSERT_FALSE(tally.give_up_after(failure, false));
        }
        EXPECT_EQ(tally.give_up_after(c.last, c.canceled), c.gives_up);
    }
}

TEST_F(TwoHubs, AHeldBatchIsPulledByItsReceiver) {
    log::ScopedTestSink sink;
    const auto items = make_files({2 << 20, 5000});
    OfferAnswerer answerer(*b_handle, true);
    // B's listener cannot be reached from A.
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", closed_port(), items, b.id));

    ASSERT_TRUE(eventually([&] { return a.hub->outbound_xfer_pack().has_value(); }));
    const auto pack = *a.hub->outbound_xfer_pack();
    EXPECT_EQ(pack, (OutboundXferPack{b.id, (2u << 20) + 5000u, 2, "2 files \u00b7 file0.bin"}));
    EXPECT_EQ(a.hub->outbound_hold_peer(), b.id);

    // B learns of it and pulls (the engine does this from the advertisement),
    // here by a host name: B's own probe must still reach A.
    ASSERT_TRUE(b_handle->request_pull_receive("localhost", a_port, a.id));
    ASSERT_TRUE(eventually([&] {
        return a.hub->find_sessions(std::nullopt).empty() && b_idle() &&
               b.hub->phase() == TransferPhase::Completed &&
               a.hub->phase() == TransferPhase::Completed;
    }));
    EXPECT_TRUE(sink.contains("inbound TCP claimed by outbound send hold (silent)"));
    EXPECT_FALSE(a.hub->outbound_xfer_pack());
    EXPECT_FALSE(a.hub->has_outbound_hold());
    EXPECT_FALSE(b.hub->receive_pending.load());
    for (const auto& item : items) {
        EXPECT_EQ(file_digest(b.inbox / fs::path(item.path).filename()), file_digest(item.path));
    }
}

TEST_F(TwoHubs, AHoldHandedAStreamFromAnotherDeviceSendsItNothing) {
    log::ScopedTestSink sink;
    // C is a device A trusts, but the hold is for B.
    Peer c = make_peer(3, dir.path());
    set_trust(a, {trust_row(b), trust_row(c)});
    set_trust(c, {trust_row(a)});
    set_peer_at(c, a, a_port);
    auto c_started = start_hub(0, c.hub, loopback_hub());
    ASSERT_TRUE(c_started);
    HubHandle c_handle = std::move(*c_started);
    OfferAnswerer c_answerer(c_handle, true);

    const auto items = make_files({1 << 20});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", closed_port(), items, b.id));
    ASSERT_TRUE(eventually([&] { return a.hub->has_outbound_hold(); }));

    // C dials back and stays silent; A's listener hands it to the hold (the
    // address alone cannot tell C from B here).
    ASSERT_TRUE(c_handle.request_pull_receive("127.0.0.1", a_port, a.id));
    ASSERT_TRUE(eventually([&] { return sink.contains("reverse transfer connection failed"); }));
    ASSERT_TRUE(eventually([&] {
        return sink.contains("outbound transfer failed; retrying (zero progress included)");
    }));
    const auto retry =
        records_of(sink, "outbound transfer failed; retrying (zero progress included)");
    EXPECT_EQ(retry.front().field("error"),
              "identity mismatch: peer public key differs from the trusted record");
    EXPECT_EQ(c_answerer.answered(), 0);
    EXPECT_TRUE(!fs::exists(c.inbox) || fs::is_empty(c.inbox));
    c_handle.shutdown();
}

TEST_F(TwoHubs, ANewerHoldClosesTheOlderOneOnly) {
    log::ScopedTestSink sink;
    Peer c = make_peer(3, dir.path());
    set_trust(a, {trust_row(b), trust_row(c)});
    const auto items = make_files({1000});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", closed_port(), items, b.id));
    ASSERT_TRUE(eventually([&] { return a.hub->outbound_hold_peer() == b.id; }));
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", closed_port(), items, c.id));

    ASSERT_TRUE(eventually([&] { return sink.contains("outbound transfer failed (queue)"); }));
    const auto final = sink.find("outbound transfer failed (queue)");
    EXPECT_EQ(final->field("error"), "xfer hold canceled");
    EXPECT_EQ(final->field("attempts"), "1");
    // The hold that replaced it goes on waiting, advertised. Its task
    // advertises it after installing it, and the older task may report its
    // end, on another worker, in between.
    EXPECT_EQ(a.hub->outbound_hold_peer(), c.id);
    EXPECT_TRUE(eventually([&] {
        const auto pack = a.hub->outbound_xfer_pack();
        return pack && pack->to == c.id;
    }));
    EXPECT_EQ(a.hub->outbound_hold_peer(), c.id);
}

TEST(SendQueue, AHoldThatTimesOutIsTriedThreeTimesThenGivenUp) {
    log::ScopedTestSink sink;
    ScratchDir dir;
    platform::FakeClock clock;
    Peer a = make_peer(1, dir.path(), clock);
    Peer b = make_peer(2, dir.path(), clock);
    set_trust(a, {trust_row(b)});
    const auto worker_for = a.hub->enqueue_send(held_batch(b, dir.path()));
    ASSERT_EQ(worker_for, b.id);

    QueueTiming timing;
    timing.clock_poll = std::chrono::milliseconds(1);
    {
        ClockPump pump(clock, std::chrono::seconds(1));
        asio::io_context io;
        auto done =
            asio::co_spawn(io, outbound_queue_worker(a.hub, b.id, timing), asio::use_future);
        io.run();
        done.get();
    }
    const auto retries =
        records_of(sink, "outbound transfer failed; retrying (zero progress included)");
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_EQ(retries[0].field("attempt"), "1");
    EXPECT_EQ(retries[1].field("attempt"), "2");
    EXPECT_EQ(retries[0].field("partial"), "false");
    EXPECT_EQ(records_of(sink, "direct dial failed; reverse hold for peer pull").size(), 3u);
    const auto final = sink.find("outbound transfer failed (queue)");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->field("attempts"), "3");
    EXPECT_EQ(final->field("error"),
              "xfer hold timeout \u2014 peer did not pull (receiver cannot reach us)");
    EXPECT_EQ(sink.find("direct dial failed; reverse hold for peer pull")->field("error"),
              "send dial: host is not LAN IPv4/IPv6 (receiver.invalid)");
    EXPECT_FALSE(a.hub->has_queue_worker(b.id));
    EXPECT_FALSE(a.hub->has_outbound_hold());
    EXPECT_FALSE(a.hub->outbound_xfer_pack());
    EXPECT_TRUE(a.hub->find_sessions(std::nullopt).empty());
    EXPECT_EQ(a.hub->phase(), TransferPhase::Failed);
}

// A send canceled while it waits for its receiver to dial back ends then,
// not when its hold would have run out, and a cancel during the delay
// before its next attempt ends it there: neither starts the batch again,
// and the peer's queue is free for the next batch at once.
TEST(SendQueue, ACanceledHeldSendEndsWithoutAnotherAttempt) {
    struct Case {
        const char* what;
        bool during_delay;
    };
    for (const Case& c : {Case{"while held", false}, Case{"before the next attempt", true}}) {
        SCOPED_TRACE(c.what);
        log::ScopedTestSink sink;
        ScratchDir dir;
        platform::FakeClock clock;
        Peer a = make_peer(1, dir.path(), clock);
        Peer b = make_peer(2, dir.path(), clock);
        set_trust(a, {trust_row(b)});
        ASSERT_EQ(a.hub->enqueue_send(held_batch(b, dir.path())), b.id);

        QueueTiming timing;
        timing.clock_poll = std::chrono::milliseconds(1);
        // Only a moved clock ends a hold or a delay: a short hold, and a
        // delay no pump reaches by itself.
        timing.hold_wait = std::chrono::seconds(1);
        timing.retry_delay = std::chrono::hours(1000);
        asio::io_context io;
        auto done =
            asio::co_spawn(io, outbound_queue_worker(a.hub, b.id, timing), asio::use_future);
        std::thread runner([&] { io.run(); });
        // The worker's thread is joined whatever a check finds.
        if (c.during_delay) {
            ClockPump pump(clock, std::chrono::milliseconds(200));
            EXPECT_TRUE(eventually([&] {
                return sink.contains("outbound transfer failed; retrying (zero progress included)");
            }));
        } else {
            EXPECT_TRUE(eventually([&] { return a.hub->outbound_xfer_pack().has_value(); }));
        }
        a.hub->cancel_sessions(std::nullopt);
        bool ended = false;
        {
            // Past the delay, and past any hold a further attempt would make.
            std::optional<ClockPump> pump;
            if (c.during_delay) {
                pump.emplace(clock, std::chrono::hours(1001));
            }
            ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
        if (!ended) {
            io.stop();
        }
        runner.join();
        ASSERT_TRUE(ended) << "the canceled send went on waiting";
        done.get();
        EXPECT_EQ(records_of(sink, "direct dial failed; reverse hold for peer pull").size(), 1u);
        const auto final = sink.find("outbound transfer failed (queue)");
        ASSERT_TRUE(final);
        EXPECT_EQ(final->field("attempts"), "1");
        EXPECT_FALSE(a.hub->has_outbound_hold());
        EXPECT_FALSE(a.hub->outbound_xfer_pack());
        EXPECT_TRUE(a.hub->find_sessions(std::nullopt).empty());
        EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
    }
}

// A batch its worker has taken off the queue but holds at the transfer
// limit has no session yet. The user's cancel (of that batch, or of all)
// still ends it there: it never dials or holds, it goes without a session,
// as a queued batch does, and the batch behind it does not wait for it.
TEST(SendQueue, ABatchHeldAtTheTransferLimitIsCanceledThere) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "cancel all" : "cancel of that batch");
        log::ScopedTestSink sink;
        ScratchDir dir;
        platform::FakeClock clock;
        Peer a = make_peer(1, dir.path(), clock);
        Peer b = make_peer(2, dir.path(), clock);
        set_trust(a, {trust_row(b)});
        a.hub->transfer_limit.store(1);
        // Another transfer holds the only place.
        auto other = TransferSession::create("another-peer", false, clock);
        other->set_phase(TransferPhase::Transferring);
        std::optional<SessionRegistration> other_registered;
        other_registered.emplace(a.hub, other);

        const QueuedBatch first = held_batch(b, dir.path());
        QueuedBatch second = first;
        write_file(dir.path() / "y.bin", 10, 2);
        second.files = {{(dir.path() / "y.bin").string(), "y.bin"}};
        ASSERT_EQ(a.hub->enqueue_send(first), b.id);
        ASSERT_FALSE(a.hub->enqueue_send(second));
        const std::string first_id = a.hub->queued_batches().at(0).session_id;

        QueueTiming timing;
        timing.clock_poll = std::chrono::milliseconds(1);
        // A hold ends only by the cancel, however long the test takes.
        timing.hold_wait = std::chrono::hours(1000);
        asio::io_context io;
        auto done =
            asio::co_spawn(io, outbound_queue_worker(a.hub, b.id, timing), asio::use_future);
        std::thread runner([&] { io.run(); });
        bool ended = false;
        {
            // Moves the waits for a place along.
            ClockPump pump(clock, std::chrono::milliseconds(100));
            // The first batch has left the queue and waits for a place.
            EXPECT_TRUE(eventually([&] { return a.hub->queued_batches().size() == 1; }));
            if (all) {
                a.hub->cancel_sessions(std::nullopt);
            } else {
                EXPECT_TRUE(a.hub->is_send_taken(first_id));
                a.hub->cancel_sessions(first_id);
                other_registered.reset();  // the place comes free
                EXPECT_TRUE(eventually([&] {
                    const auto pack = a.hub->outbound_xfer_pack();
                    return pack && pack->name == "y.bin";
                }));
                a.hub->cancel_sessions(std::nullopt);
            }
            ended = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        }
        if (!ended) {
            io.stop();
        }
        runner.join();
        ASSERT_TRUE(ended) << "the worker went on with a canceled batch";
        done.get();
        EXPECT_TRUE(sink.contains("outbound batch canceled before it started"));
        // Only the second batch, and only when it was not canceled too, ever
        // looked for its receiver.
        EXPECT_EQ(records_of(sink, "direct dial failed; reverse hold for peer pull").size(),
                  all ? 0u : 1u);
        EXPECT_FALSE(a.hub->is_send_taken(first_id));
        EXPECT_TRUE(a.hub->queued_batches().empty());
        EXPECT_EQ(a.hub->queued_file_count.load(), 0u);
        for (const auto& session : a.hub->find_sessions(std::nullopt)) {
            EXPECT_NE(session->peer_id(), b.id);
        }
        EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
    }
}

// A batch canceled by its id while it waits in the queue leaves it: the
// worker never takes it, and the queue's counts drop by it.
TEST(SendQueue, ABatchCanceledByItsIdLeavesTheQueue) {
    ScratchDir dir;
    Peer a = make_peer(1, dir.path());
    Peer b = make_peer(2, dir.path());
    QueuedBatch batch = held_batch(b, dir.path());
    batch.total_bytes = 10;
    ASSERT_EQ(a.hub->enqueue_send(batch), b.id);
    const std::string id = a.hub->queued_batches().at(0).session_id;
    a.hub->cancel_sessions(id);
    EXPECT_TRUE(a.hub->queued_batches().empty());
    EXPECT_TRUE(a.hub->queued_names().empty());
    EXPECT_EQ(a.hub->queued_file_count.load(), 0u);
    EXPECT_EQ(a.hub->queued_bytes.load(), 0u);
    EXPECT_FALSE(a.hub->has_queued(b.id));
    EXPECT_FALSE(a.hub->take_send(b.id));
}

TEST(PullReceive, RefusalsClearThePendingFlagAndFailOnlyAPreparingPhase) {
    ScratchDir dir;
    platform::FakeClock clock;
    // A sender that accepts and never says anything.
    asio::io_context silent_io;
    asio::ip::tcp::acceptor silent(silent_io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t silent_port = silent.local_endpoint().port();

    struct Case {
        const char* what;
        std::function<void(Peer&)> setup;
        std::uint16_t port;
        std::string error;
        TransferPhase phase_before;
        TransferPhase phase_after;
    };
    const std::uint16_t refused = closed_port();
    const std::vector<Case> cases = {
        {"three transfers active",
         [](Peer& p) {
             for (int i = 0; i < 3; ++i) {
                 auto s = TransferSession::create("other-" + std::to_string(i), false);
                 s->set_phase(TransferPhase::Transferring);
                 p.hub->register_session(s);
             }
         },
         refused, "busy", TransferPhase::Preparing, TransferPhase::Failed},
        {"sender already has a session here",
         [](Peer& p) {
             auto s = TransferSession::create("sender-id", true);
             s->set_phase(TransferPhase::Preparing);
             p.hub->register_session(s);
         },
         refused, "busy", TransferPhase::Transferring, TransferPhase::Transferring},
        {"no trusted device", [](Peer& p) { p.hub->has_trusted_peers.store(false); }, refused,
         "untrusted", TransferPhase::Preparing, TransferPhase::Failed},
        {"connect refused", [](Peer&) {}, refused,
         "pull dial 127.0.0.1:" + std::to_string(refused) + ": " +
             io_error_text(std::error_code(asio::error::connection_refused)),
         TransferPhase::Idle, TransferPhase::Idle},
        {"sender silent", [](Peer&) {}, silent_port, "pull handshake timeout",
         TransferPhase::Preparing, TransferPhase::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::ScopedTestSink sink;
        Peer b = make_peer(2, dir.path(), clock);
        b.hub->has_trusted_peers.store(true);
        c.setup(b);
        b.hub->set_phase(c.phase_before);
        b.hub->receive_pending.store(true);
        PullTiming timing;
        timing.session.clock_poll = std::chrono::milliseconds(1);
        {
            ClockPump pump(clock, std::chrono::milliseconds(100));
            asio::io_context io;
            auto done = asio::co_spawn(
                io, pull_receive_task("127.0.0.1", "sender-id", b.hub, c.port, timing),
                asio::use_future);
            io.run();
            done.get();
        }
        EXPECT_FALSE(b.hub->receive_pending.load());
        const auto failed = sink.find("reverse transfer connection failed");
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->field("event"), "pull_receive_failed");
        EXPECT_EQ(failed->field("error"), c.error);
        EXPECT_EQ(b.hub->phase(), c.phase_after);
    }
    // Only the silent sender's case dialled at all.
    silent.non_blocking(true);
    std::error_code ec;
    auto first = silent.accept(ec);
    EXPECT_FALSE(ec);
    auto second = silent.accept(ec);
    EXPECT_EQ(ec, asio::error::would_block);
}

}  // namespace
}  // namespace crvn::transfer_hub::testing
