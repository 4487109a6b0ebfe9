// Transfer sessions between two running hubs on loopback: a whole batch
// through the send queue, declines, refused peers, a connection lost
// mid-batch, a cancel between two files, either hub stopped mid-transfer
// and started again, and the relay route's identity rules.

#include <crvn/crypto/hash.h>
#include <crvn/partial_file/partial_file.h>
#include <crvn/session/task_snapshot.h>
#include <crvn/store/task_store.h>
#include <crvn/tcp_transfer/receiver.h>
#include <crvn/tcp_transfer/source_file.h>
#include <crvn/test_support/let_in.h>
#include <crvn/test_support/slow_disk.h>
#include <crvn/test_support/stalled_source.h>
#include <crvn/transfer_hub/hub_tasks.h>
#include <crvn/transfer_hub/inbound_session.h>
#include <sys/stat.h>

#include <asio/post.hpp>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "session_fixture.h"

namespace crvn::transfer_hub::testing {
namespace {

using test_support::Stall;
using test_support::StalledSource;

std::size_t count_messages(const log::ScopedTestSink& sink, std::string_view message) {
    std::size_t n = 0;
    for (const auto& record : sink.records()) {
        n += record.message == message ? 1 : 0;
    }
    return n;
}

std::uint32_t chunks_of(std::uint64_t size) {
    return static_cast<std::uint32_t>((size + proto::kChunkSize - 1) / proto::kChunkSize);
}

std::vector<task::TaskSnapshot> stored_tasks(const HubShared& hub) {
    return hub.task_store()->read([](const task_store::TaskStore& s) { return s.tasks(); });
}

TEST_F(TwoHubs, AQueuedBatchArrivesWholeAndBothSidesComplete) {
    const auto items = make_files({3 << 20, 1 << 20, 12345});
    OfferAnswerer answerer(*b_handle, true);
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));

    ASSERT_TRUE(eventually([&] {
        return a.hub->phase() == TransferPhase::Completed &&
               b.hub->phase() == TransferPhase::Completed && b_idle() &&
               a.hub->find_sessions(std::nullopt).empty();
    }));
    EXPECT_EQ(answerer.answered(), 1);  // one decision covers the batch
    for (const auto& item : items) {
        const auto landed = b.inbox / fs::path(item.path).filename();
        ASSERT_TRUE(fs::exists(landed)) << landed;
        EXPECT_EQ(file_digest(landed), file_digest(item.path));
    }
    // The receiver's lists name what arrived, in order.
    const auto paths = b.hub->session_paths();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(fs::path(paths[2]).filename(), "file2.bin");
    EXPECT_EQ(b.hub->file_count.load(), 3u);
    EXPECT_EQ(b.hub->bytes_done.load(), (3u << 20) + (1u << 20) + 12345u);

    const auto tasks = stored_tasks(*a.hub);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].state, "succeeded");
    EXPECT_EQ(tasks[0].peer_id, b.id);
    EXPECT_EQ(tasks[0].files.size(), 3u);
    EXPECT_FALSE(a.hub->has_queue_worker(b.id));
}

// A receiver whose disk takes long over every flush still takes the whole
// batch in one attempt: its flushes run beside the stream, and the sender
// waits for it instead of declaring it gone. Each file lands intact, no
// chunk goes out twice and nothing is retried.
TEST_F(TwoHubs, ASlowDiskOnTheReceiverSetsThePaceAndTheBatchArrivesInOneAttempt) {
    using namespace std::chrono_literals;
    const std::vector<std::size_t> sizes = {2 * tcp_transfer::kBitmapSaveInterval + 70000, 1 << 20,
                                            12345};
    const auto items = make_files(sizes);
    std::uint64_t chunks = 0;
    for (const auto size : sizes) {
        chunks += chunks_of(size);
    }
    std::size_t round = 0;
    for (const auto delay : {0ms, 300ms, 1000ms, 3000ms}) {
        SCOPED_TRACE("each flush takes " + std::to_string(delay.count()) + " ms longer");
        ++round;
        b_handle->shutdown();
        b_handle.reset();
        fs::remove_all(b.inbox);
        b.hub->disk_sync = test_support::slow_disk(delay);
        start_b();
        log::ScopedTestSink sink;
        OfferAnswerer answerer(*b_handle, true);
        const auto frames_before = a.hub->transfer_counters().data_frames_sent.load();

        ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));

        ASSERT_TRUE(eventually([&] {
            const auto tasks = stored_tasks(*a.hub);
            const bool ended = !tasks.empty() && (tasks.back().state == "succeeded" ||
                                                  tasks.back().state == "failed" ||
                                                  tasks.back().state == "cancelled");
            return tasks.size() == round && ended && !a.hub->has_queue_worker(b.id) && b_idle();
        }));
        EXPECT_EQ(stored_tasks(*a.hub).back().state, "succeeded");
        EXPECT_EQ(b.hub->phase(), TransferPhase::Completed);
        for (const auto& item : items) {
            const auto landed = b.inbox / fs::path(item.path).filename();
            ASSERT_TRUE(fs::exists(landed)) << landed;
            EXPECT_EQ(file_digest(landed), file_digest(item.path));
            EXPECT_FALSE(fs::exists(partial_file::bitmap_path(landed)));
            EXPECT_FALSE(fs::exists(partial_file::resume_path(landed)));
        }
        EXPECT_EQ(a.hub->transfer_counters().data_frames_sent.load() - frames_before, chunks);
        EXPECT_FALSE(sink.contains("outbound transfer failed; retrying (zero progress included)"));
        EXPECT_FALSE(sink.contains("outbound transfer failed (queue)"));
    }
}

// A receiver whose disk writes slowly, at rates from far below the
// network's to near it, takes the whole batch in one attempt: each file
// lands intact, no chunk goes out twice, nothing is retried, and no Ack
// waits for that disk near the sender's idle limit. The disk is modelled on
// a fake clock, so the waits are what such a disk would make them.
TEST_F(TwoHubs, ADiskThatWritesSlowlySetsThePaceAndTheBatchArrivesInOneAttempt) {
    const std::vector<std::size_t> sizes = {5 * tcp_transfer::kBitmapSaveInterval + 70000, 1 << 20,
                                            12345};
    const auto items = make_files(sizes);
    std::uint64_t chunks = 0;
    for (const auto size : sizes) {
        chunks += chunks_of(size);
    }
    std::size_t round = 0;
    for (const double rate : {0.5e6, 1.5e6, 5e6, 20e6}) {
        SCOPED_TRACE("the disk writes " + std::to_string(rate / 1e6) + " MB/s");
        ++round;
        platform::FakeClock disk_clock;
        b_handle->shutdown();
        b_handle.reset();
        fs::remove_all(b.inbox);
        b.hub->disk_sync = test_support::modelled_disk(disk_clock, rate);
        b.hub->disk_clock = &disk_clock;
        b.hub->transfer_counters().longest_ack_hold_ns.store(0);
        start_b();
        log::ScopedTestSink sink;
        OfferAnswerer answerer(*b_handle, true);
        const auto frames_before = a.hub->transfer_counters().data_frames_sent.load();

        ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));

        ASSERT_TRUE(eventually([&] {
            const auto tasks = stored_tasks(*a.hub);
            const bool ended = !tasks.empty() && (tasks.back().state == "succeeded" ||
                                                  tasks.back().state == "failed" ||
                                                  tasks.back().state == "cancelled");
            return tasks.size() == round && ended && !a.hub->has_queue_worker(b.id) && b_idle();
        }));
        // The modelled disk's clock goes with this round: no receive uses it
        // once the hub has stopped.
        b_handle->shutdown();
        b_handle.reset();
        b.hub->disk_sync = {};
        b.hub->disk_clock = nullptr;
        start_b();
        EXPECT_EQ(stored_tasks(*a.hub).back().state, "succeeded");
        for (const auto& item : items) {
            const auto landed = b.inbox / fs::path(item.path).filename();
            ASSERT_TRUE(fs::exists(landed)) << landed;
            EXPECT_EQ(file_digest(landed), file_digest(item.path));
            EXPECT_FALSE(fs::exists(partial_file::bitmap_path(landed)));
            EXPECT_FALSE(fs::exists(partial_file::resume_path(landed)));
        }
        EXPECT_EQ(a.hub->transfer_counters().data_frames_sent.load() - frames_before, chunks);
        EXPECT_LT(std::chrono::nanoseconds(b.hub->transfer_counters().longest_ack_hold_ns.load()),
                  tcp_transfer::kIdleTimeout * 3 / 4)
            << "at 0.5 MB/s one save interval and the chunks read ahead of it take about 21 s";
        EXPECT_FALSE(sink.contains("outbound transfer failed; retrying (zero progress included)"));
        EXPECT_FALSE(sink.contains("outbound transfer failed (queue)"));
    }
}

TEST_F(TwoHubs, ADeclineCancelsBothSidesAndIsNotTriedAgain) {
    log::ScopedTestSink sink;
    const auto items = make_files({1 << 20, 1000});
    OfferAnswerer answerer(*b_handle, false);
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));

    ASSERT_TRUE(eventually([&] {
        return a.hub->find_sessions(std::nullopt).empty() && !a.hub->has_queue_worker(b.id) &&
               b_ended(TransferPhase::Canceled);
    }));
    EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
    const auto final = sink.find("outbound transfer failed (queue)");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->field("error"), "peer rejected");
    EXPECT_EQ(final->field("attempts"), "1");
    EXPECT_EQ(count_messages(sink, "outbound transfer failed; retrying (zero progress included)"),
              0u);
    EXPECT_FALSE(fs::exists(b.inbox / "file0.bin"));
}

// The wire has no word for a receiver's cancel: the sender sees its
// connection end and its queue offers the batch again. The receiver declines
// that offer at once, without asking its user again, so the batch ends for
// good on both sides as canceled. Another batch of the same sender is asked
// about as ever.
TEST_F(TwoHubs, AReceiversCancelEndsTheBatchForGoodOnBothSides) {
    log::ScopedTestSink sink;
    const auto items = make_files({48 << 20});
    OfferAnswerer answerer(*b_handle, true);
    // The file's second open (the next attempt's) holds until let go.
    auto stall = std::make_shared<Stall>();
    auto opens = std::make_shared<std::atomic<int>>(0);
    a.hub->source_opener = [stall, opens, held = fs::path(items[0].path)](const fs::path& path) {
        if (path == held && opens->fetch_add(1) == 1) {
            stall->hold();
        }
        return tcp_transfer::open_source(path);
    };
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));

    ASSERT_TRUE(eventually([&] {
        return b.hub->phase() == TransferPhase::Transferring && b.hub->bytes_done.load() > 0;
    }));
    const auto receiving = b.hub->find_sessions(std::nullopt);
    ASSERT_EQ(receiving.size(), 1u);
    b.hub->cancel_sessions(receiving[0]->id());

    // The next attempt is let in and held before its offer: the receiver
    // shows no new batch meanwhile, and still none once it has declined it.
    ASSERT_TRUE(eventually([&] { return stall->entered.load(); }));
    EXPECT_EQ(b.hub->phase(), TransferPhase::Canceled);
    EXPECT_TRUE(b.hub->find_sessions(std::nullopt).empty());
    stall->release.set_value();
    ASSERT_TRUE(eventually([&] {
        return a.hub->find_sessions(std::nullopt).empty() && !a.hub->has_queue_worker(b.id) &&
               b_ended(TransferPhase::Canceled);
    }));
    EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
    EXPECT_EQ(answerer.answered(), 1);  // the user was asked once
    EXPECT_TRUE(sink.contains("inbound offer of a batch canceled here declined"));
    const auto final = sink.find("outbound transfer failed (queue)");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->field("error"), "peer rejected");

    // A different batch from the same sender is offered to the user.
    const auto other = make_files({1000});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, other, b.id));
    ASSERT_TRUE(eventually([&] {
        return a.hub->phase() == TransferPhase::Completed && b_ended(TransferPhase::Completed);
    }));
    EXPECT_EQ(answerer.answered(), 2);
    a.hub->source_opener = nullptr;
}

// A receiver that forgot this device closes a transfer connection without a
// word. A send made on a remembered "trusted" answer asks again on its next
// attempt, and ends as refused by a receiver that no longer trusts us rather
// than failing three times for no reason shown.
TEST_F(TwoHubs, ASendOnARememberedAnswerAsksAgainOnceTheReceiverForgotUs) {
    log::ScopedTestSink sink;
    set_trust(b, {});
    a.hub->set_probe_verdict(b.id, TrustVerdict::Trusted);
    const auto items = make_files({1000});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));

    ASSERT_TRUE(eventually([&] {
        return sink.contains("outbound transfer failed (queue)") &&
               a.hub->find_sessions(std::nullopt).empty() && !a.hub->has_queue_worker(b.id);
    }));
    EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
    const auto final = sink.find("outbound transfer failed (queue)");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->field("error"), "E_REMOTE_UNTRUSTED");
    EXPECT_EQ(final->field("attempts"), "2");
    EXPECT_EQ(a.hub->shown_probe_verdict(b.id), TrustVerdict::Untrusted);
}

TEST_F(TwoHubs, TheReceiverRefusesPeersItDoesNotHoldAsTrustedAndBound) {
    struct Case {
        const char* what;
        std::vector<trust_store::TrustRecord> b_rows;
        const char* b_log;
    };
    const std::vector<Case> cases = {
        {"untrusted", {}, "inbound transfer rejected: no authenticated trust probe"},
        {"revoked",
         {trust_row(a, true)},
         "inbound transfer rejected: no authenticated trust probe"},
        {"no binding",
         {trust_row(a, false, false)},
         "inbound transfer rejected: peer has no SAS binding (legacy trust row)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::ScopedTestSink sink;
        set_trust(b, c.b_rows);
        // Admission needs some trusted device; keep one that is not A.
        b.hub->has_trusted_peers.store(true);
        // What an earlier batch left on show stays: a refused peer speaks
        // for nothing of the hub.
        b.hub->set_phase(TransferPhase::Completed);
        b.hub->push_session_path(std::string("earlier.bin"));
        const auto items = make_files({4096});
        auto session = TransferSession::create(b.id, false);
        const auto result = send_direct(items, session);
        ASSERT_FALSE(result);
        EXPECT_TRUE(eventually([&] { return sink.contains(c.b_log); }));
        // B's listener frees the connection's admission before it logs the
        // failure; the next case's connection must not find B still busy.
        EXPECT_TRUE(eventually([&] { return sink.contains("inbound transfer failed"); }));
        EXPECT_FALSE(sink.contains("inbound offer pending (P-09)"));
        EXPECT_TRUE(b_idle());
        EXPECT_EQ(b.hub->phase(), TransferPhase::Completed);
        EXPECT_EQ(b.hub->session_paths(), std::vector<std::string>{"earlier.bin"});
        EXPECT_FALSE(fs::exists(b.inbox / "file0.bin"));
        b.hub->clear_session_lists();
    }
}

// A dialler at the address of a trusted device, whose probe B's own trust
// probe answers, that cannot prove it is that device: the handshake fails
// and the hub's state is untouched. The same dialler with A's key gets as
// far as a session; gone before it offered anything, it leaves no batch to
// fail either, and the hub still shows the one before.
TEST_F(TwoHubs, OnlyAnAuthenticatedSessionChangesTheReceiversHubState) {
    Peer impostor = make_peer(9, dir.path());
    set_trust(impostor, {trust_row(b)});
    struct Case {
        const char* what;
        Peer* from;
        std::uint64_t break_after;
        const char* b_log;
    };
    // KeyExchange and AuthVerify frames of a Sigma handshake, header and payload.
    constexpr std::uint64_t kHandshakeBytes = (31 + 65) + (31 + 64);
    const Case cases[] = {
        {"impostor", &impostor, UINT64_MAX, "peer public key disagrees with the trusted record"},
        {"authenticated, then gone", &a, kHandshakeBytes,
         "encrypted channel established; full-frame encryption enabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log::ScopedTestSink sink;
        b.hub->set_phase(TransferPhase::Completed);
        b.hub->push_session_path(std::string("earlier.bin"));
        auto session = TransferSession::create(b.id, false);
        const auto result =
            send_direct(make_files({4096}), session, nullptr, c.break_after, c.from->hub);
        ASSERT_FALSE(result);
        EXPECT_TRUE(eventually([&] { return sink.contains(c.b_log); }));
        // B's listener frees the connection's admission before it logs the
        // failure; the next case's connection must not find B still busy.
        EXPECT_TRUE(eventually([&] { return sink.contains("inbound transfer failed"); }));
        EXPECT_EQ(b.hub->phase(), TransferPhase::Completed);
        EXPECT_EQ(b.hub->session_paths(), std::vector<std::string>{"earlier.bin"});
        EXPECT_TRUE(b_idle());
        b.hub->clear_session_lists();
    }
}

TEST_F(TwoHubs, ASenderWithoutTheReceiversBindingRefusesBeforeAnyFrame) {
    log::ScopedTestSink sink;
    set_trust(a, {trust_row(b, false, false)});
    std::vector<proto::FrameType> written;
    auto session = TransferSession::create(b.id, false);
    const auto result = send_direct(make_files({10}), session,
                                    [&](proto::FrameType type) { written.push_back(type); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), rebind_required_text());
    EXPECT_EQ(session->phase(), TransferPhase::Canceled);
    EXPECT_TRUE(written.empty());
    EXPECT_TRUE(
        sink.contains("outbound transfer refused: peer has no SAS binding (legacy trust row)"));
}

TEST_F(TwoHubs, AConnectionLostMidBatchFailsItAndTheNextAttemptResumes) {
    // The second file is cut well after its first 8 MiB bitmap save, even
    // with a full window of Data frames still unacknowledged.
    const auto items = make_files({1 << 20, 40 << 20});
    OfferAnswerer answerer(*b_handle, true);

    const auto resumed_before = b.hub->transfer_counters().chunks_resumed.load();
    auto first = TransferSession::create(b.id, false);
    const auto cut = send_direct(items, first, nullptr, (1u << 20) + (28u << 20));
    ASSERT_FALSE(cut);
    EXPECT_EQ(first->phase(), TransferPhase::Failed);
    ASSERT_TRUE(eventually([&] { return b_idle(); }));
    EXPECT_EQ(b.hub->phase(), TransferPhase::Failed);
    EXPECT_TRUE(fs::exists(b.inbox / "file1.bin.crvn.partial"));

    const auto sent_before = a.hub->transfer_counters().data_frames_sent.load();
    auto second = TransferSession::create(b.id, false);
    const auto resumed = send_direct(items, second);
    ASSERT_TRUE(resumed) << resumed.error();
    ASSERT_TRUE(eventually([&] { return b_ended(TransferPhase::Completed); }));

    const auto held = b.hub->transfer_counters().chunks_resumed.load() - resumed_before;
    const auto sent = a.hub->transfer_counters().data_frames_sent.load() - sent_before;
    EXPECT_GE(held, 128u);  // at least the first 8 MiB
    // The first file, already here whole, is confirmed where it landed: no
    // byte of it comes again and no second copy is made. Of the second only
    // what the receiver lacked.
    EXPECT_EQ(sent, chunks_of(40 << 20) - held);
    EXPECT_EQ(b.hub->transfer_counters().files_already_held.load(), 1u);
    EXPECT_EQ(file_digest(b.inbox / "file1.bin"), file_digest(items[1].path));
    EXPECT_EQ(file_digest(b.inbox / "file0.bin"), file_digest(items[0].path));
    EXPECT_FALSE(fs::exists(b.inbox / "file0-1.bin"));
    // Both files are the batch's on the receiver, as on the sender.
    const auto paths = b.hub->session_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(fs::path(paths[0]).filename(), "file0.bin");
    EXPECT_EQ(fs::path(paths[1]).filename(), "file1.bin");
    EXPECT_EQ(b.hub->landed_files().size(), 0u);

    // Each session kept its own task record.
    std::set<std::uint64_t> ids;
    for (const auto& task : stored_tasks(*a.hub)) {
        ids.insert(task.id);
    }
    EXPECT_EQ(ids.size(), 2u);
}

TEST_F(TwoHubs, ACancelBetweenTwoFilesEndsTheBatch) {
    const auto items = make_files({200000, 200000, 200000});
    OfferAnswerer answerer(*b_handle, true);
    auto session = TransferSession::create(b.id, false);
    std::vector<proto::FrameType> written;
    const auto result = send_direct(items, session, [&](proto::FrameType type) {
        written.push_back(type);
        if (type == proto::FrameType::Complete) {
            session->cancel_flag()->store(true);  // the user, just as file 1 ends
        }
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "canceled");
    EXPECT_EQ(session->phase(), TransferPhase::Canceled);
    EXPECT_EQ(std::count(written.begin(), written.end(), proto::FrameType::FileOffer), 1);

    ASSERT_TRUE(eventually([&] { return b_idle(); }));
    EXPECT_TRUE(fs::exists(b.inbox / "file0.bin"));
    EXPECT_FALSE(fs::exists(b.inbox / "file1.bin"));
    // Three files were announced and one came: not a complete batch.
    EXPECT_EQ(b.hub->phase(), TransferPhase::Failed);
}

// The user's cancel (of this batch, or of all) that lands as the file's open
// returns, after the look for a cancel before it: the file's start clears
// the session's flag, and the batch must still end there, with nothing
// offered to the receiver.
TEST_F(TwoHubs, ACancelAsTheFileOpensIsNotWipedByTheFilesStart) {
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "cancel all" : "cancel of this batch");
        const auto items = make_files({200000, 3000});
        OfferAnswerer answerer(*b_handle, true);
        auto session = TransferSession::create(b.id, false);
        a.hub->source_opener = [&, first = fs::path(items[0].path)](const fs::path& path) {
            if (path == first) {
                a.hub->cancel_sessions(all ? std::nullopt
                                           : std::optional<std::string_view>(session->id()));
            }
            return tcp_transfer::open_source(path);
        };
        std::vector<proto::FrameType> written;
        const auto result =
            send_direct(items, session, [&](proto::FrameType type) { written.push_back(type); });
        a.hub->source_opener = nullptr;
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "canceled");
        EXPECT_EQ(session->phase(), TransferPhase::Canceled);
        EXPECT_EQ(std::count(written.begin(), written.end(), proto::FrameType::FileOffer), 0);
        ASSERT_TRUE(eventually([&] { return b_idle(); }));
        EXPECT_FALSE(fs::exists(b.inbox / "file0.bin"));
    }
}

// A file swapped for a named pipe after the send was asked for is skipped
// at its turn, never waited on: the files around it arrive, and a batch
// whose only file is a pipe ends at once, so the next send to the same peer
// goes out.
TEST_F(TwoHubs, AFileSwappedForAPipeIsSkippedAndNothingWaitsOnIt) {
    auto items = make_files({200000, 200000, 200000});
    fs::remove(items[1].path);
    ASSERT_EQ(::mkfifo(items[1].path.c_str(), 0600), 0);
    OfferAnswerer answerer(*b_handle, true);
    log::ScopedTestSink sink;
    auto session = TransferSession::create(b.id, false);
    const auto result = send_direct(items, session);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(session->phase(), TransferPhase::Completed);
    EXPECT_EQ(session->failed_files.load(), 1u);
    EXPECT_EQ(count_messages(sink, "batch file open failed; file skipped"), 1u);
    ASSERT_TRUE(eventually([&] { return b_idle(); }));
    EXPECT_TRUE(fs::exists(b.inbox / "file0.bin"));
    EXPECT_TRUE(fs::exists(b.inbox / "file2.bin"));

    auto only_pipe = TransferSession::create(b.id, false);
    const auto refused = send_direct({items[1]}, only_pipe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "open " + items[1].path + ": not a regular file (a named pipe)");
    EXPECT_EQ(only_pipe->phase(), TransferPhase::Failed);
}

// Files the sender cannot read when their turn comes are skipped, wherever
// they stand in the batch: the batch then ends with fewer files than its
// header announced, and both sides name the same ending (completed) and the
// same files, those that arrived whole.
TEST_F(TwoHubs, ABatchWithSkippedFilesEndsCompletedOnBothSidesWithTheSameFiles) {
    enum class Gone { Missing, Pipe, Folder };
    struct Case {
        const char* what;
        std::vector<std::size_t> skipped;
        Gone gone;
    };
    const Case cases[] = {
        {"last missing", {2}, Gone::Missing},        {"last a pipe", {2}, Gone::Pipe},
        {"last a folder", {2}, Gone::Folder},        {"middle missing", {1}, Gone::Missing},
        {"last two missing", {1, 2}, Gone::Missing},
    };
    OfferAnswerer answerer(*b_handle, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(b.inbox);
        auto items = make_files({200000, 70000, 3000});
        std::vector<std::string> sent;
        std::vector<std::string> received;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (std::count(c.skipped.begin(), c.skipped.end(), i) == 0) {
                sent.push_back(items[i].path);
                received.push_back((b.inbox / items[i].name).string());
                continue;
            }
            fs::remove(items[i].path);
            if (c.gone == Gone::Pipe) {
                ASSERT_EQ(::mkfifo(items[i].path.c_str(), 0600), 0);
            } else if (c.gone == Gone::Folder) {
                fs::create_directory(items[i].path);
            }
        }
        auto session = TransferSession::create(b.id, false);
        const auto result = send_direct(items, session);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(session->phase(), TransferPhase::Completed);
        EXPECT_EQ(session->failed_files.load(), c.skipped.size());
        EXPECT_EQ(a.hub->phase(), TransferPhase::Completed);
        EXPECT_EQ(a.hub->session_paths(), sent);

        ASSERT_TRUE(eventually([&] { return b_idle(); }));
        EXPECT_EQ(b.hub->phase(), TransferPhase::Completed);
        EXPECT_EQ(b.hub->session_paths(), received);
        EXPECT_EQ(b.hub->failed_file_count.load(), c.skipped.size());
        for (const auto& path : received) {
            EXPECT_TRUE(fs::exists(path)) << path;
            EXPECT_FALSE(fs::exists(partial_file::partial_path(path))) << path;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            fs::remove_all(items[i].path);
        }
    }
}

// The source's disk failing part-way through a file the sender streams
// from it: the receiver is then waiting for the rest of that file, and no
// frame on the wire takes a file back, so the batch cannot go on over this
// connection. Both sides end it failed (a later attempt resumes it), the
// files before it stay landed and listed on both, and nothing the receiver
// reads is taken for a next file.
TEST_F(TwoHubs, ASourceThatFailsPartWayThroughALaterFileFailsTheBatchOnBothSides) {
    auto items = make_files({200000, 0});
    // Streamed from the disk rather than read whole; sparse, so quick.
    const std::uint64_t big = tcp_transfer::kInMemoryLimit + 4 * proto::kChunkSize;
    fs::resize_file(items[1].path, big);
    auto session = TransferSession::create(b.id, false);
    OfferAnswerer answerer(*b_handle, true);
    int offers = 0;
    bool cut = false;
    const auto result = send_direct(items, session, [&](proto::FrameType type) {
        offers += type == proto::FrameType::FileOffer ? 1 : 0;
        if (offers == 2 && type == proto::FrameType::Data && !cut) {
            cut = true;  // the disk gives out: every later read comes short
            fs::resize_file(items[1].path, proto::kChunkSize);
        }
    });
    EXPECT_TRUE(cut);
    ASSERT_FALSE(result);
    EXPECT_EQ(session->phase(), TransferPhase::Failed);
    EXPECT_EQ(a.hub->session_paths(), std::vector<std::string>{items[0].path});
    ASSERT_TRUE(eventually([&] { return b_idle(); }));
    EXPECT_EQ(b.hub->phase(), TransferPhase::Failed);
    EXPECT_EQ(b.hub->session_paths(), std::vector<std::string>{(b.inbox / "file0.bin").string()});
    EXPECT_TRUE(fs::exists(b.inbox / "file0.bin"));
}

// The next file's read ahead (and its open) held up by its disk, as behind
// a slow or stalled mount: the user's cancel still ends the batch at once,
// and the jobs finish on their own later.
TEST_F(TwoHubs, ACancelEndsTheBatchWhileTheNextFileIsStillReadAhead) {
    const auto items = make_files({200000, 1000});
    OfferAnswerer answerer(*b_handle, true);
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    auto held = std::make_shared<std::atomic<int>>(0);
    a.hub->source_opener = [next = fs::path(items[1].path), released, held](const fs::path& path) {
        if (path == next) {
            held->fetch_add(1);
            released.wait();
        }
        return tcp_transfer::open_source(path);
    };
    const auto sent_before = a.hub->transfer_counters().files_sent.load();
    auto session = TransferSession::create(b.id, false);
    std::thread user([&] {
        // The first file is sent and the batch waits for the second.
        (void)eventually([&] {
            return held->load() == 2 &&
                   a.hub->transfer_counters().files_sent.load() == sent_before + 1;
        });
        session->cancel_flag()->store(true);
    });
    const auto result = send_direct(items, session);
    user.join();
    release.set_value();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "canceled");
    EXPECT_EQ(session->phase(), TransferPhase::Canceled);
    a.hub->source_opener = nullptr;
}

// However the file being sent holds the sender up (its open, its whole
// read, a chunk read part-way through a streamed file, the look at a file
// read ahead that tells whether it is still that version), the user's cancel
// ends the batch on both sides at once, and a new send to the same peer
// goes out while the held-up call still waits on its disk; the file closes
// once that call returns.
TEST_F(TwoHubs, ACancelEndsTheBatchWhateverTheFilesDiskHoldsUp) {
    const std::uint64_t streamed = tcp_transfer::kInMemoryLimit + 8 * proto::kChunkSize;
    struct Case {
        const char* what;
        std::vector<std::uint64_t> sizes;
        std::size_t stalled;  // the item whose disk holds up
        bool on_open;
        StalledSource::Holds holds;
        bool receiver_had_batch;
        StalledSource::HoldsStat holds_stat = {};
    };
    const auto any_read = [](std::size_t, std::uint64_t) { return true; };
    // Chunk reads (the digest reads larger blocks), a few chunks in.
    const auto chunk_part_way = [](std::size_t len, std::uint64_t offset) {
        return len == proto::kChunkSize && offset >= 4 * proto::kChunkSize;
    };
    const Case cases[] = {
        {"the first file's open", {200000}, 0, true, nullptr, false},
        {"a later file's open", {200000, 3000}, 1, true, nullptr, true},
        {"a small file's read", {200000}, 0, false, any_read, false},
        {"a streamed file's read part-way", {streamed}, 0, false, chunk_part_way, true},
        // The open's own look comes first; the read ahead opens the file
        // again and reads it before its second look.
        {"the look at a file read ahead",
         {200000, 3000},
         1,
         false,
         nullptr,
         true,
         [](int looks_before, bool read_before) { return looks_before == 1 && !read_before; }},
    };
    OfferAnswerer answerer(*b_handle, true);
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        fs::remove_all(b.inbox);
        std::vector<SendFileItem> items;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const auto path = dir / ("held" + std::to_string(round) + "-" + std::to_string(i));
            if (c.sizes[i] > tcp_transfer::kInMemoryLimit) {
                std::ofstream(path).close();
                fs::resize_file(path, c.sizes[i]);  // sparse, so quick
            } else {
                write_file(path, c.sizes[i], static_cast<std::uint32_t>(round + i));
            }
            items.push_back({path.string(), path.filename().string()});
        }
        if (c.holds_stat) {
            // Only a file left alone for a while is read ahead.
            ASSERT_TRUE(eventually(
                [&] { return test_support::settled_for_read_ahead(items[c.stalled].path); }));
        }
        log::ScopedTestSink sink;
        auto stall = std::make_shared<Stall>();
        a.hub->source_opener = test_support::stalled_opener(stall, items[c.stalled].path, c.on_open,
                                                            c.holds, c.holds_stat);

        const auto sent_before = a.hub->transfer_counters().files_sent.load();
        const TransferPhase b_before = b.hub->phase();
        const auto b_total_before = b.hub->total_bytes.load();
        ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
        // The files before the held one are sent first (the next file is
        // opened while one is sent).
        ASSERT_TRUE(eventually([&] {
            return stall->entered.load() &&
                   a.hub->transfer_counters().files_sent.load() == sent_before + c.stalled;
        }));
        // B has let the sender in (before its offer, when none came), and
        // is done with it once it logs the connection's end.
        ASSERT_TRUE(eventually([&] { return test_support::let_in_by_receiver(sink); }));
        a.hub->cancel_sessions(std::nullopt);
        ASSERT_TRUE(eventually([&] {
            return a.hub->find_sessions(std::nullopt).empty() && !a.hub->has_queue_worker(b.id);
        }));
        EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
        ASSERT_TRUE(
            eventually([&] { return b_idle() && sink.contains("inbound transfer failed"); }));
        if (c.receiver_had_batch) {
            // The wire has no word for the sender's cancel: the receiver
            // reads its sender gone.
            EXPECT_EQ(b.hub->phase(), TransferPhase::Failed);
        } else {
            // No offer came: the receiver had no batch to fail, and still
            // shows the one before with its figures.
            EXPECT_EQ(b.hub->phase(), b_before);
            EXPECT_EQ(b.hub->total_bytes.load(), b_total_before);
        }
        EXPECT_FALSE(stall->closed());  // the call still holds the file

        // Two files, so the second is opened and read ahead beside the
        // held calls.
        const auto next = dir / ("next" + std::to_string(round) + ".bin");
        const auto after = dir / ("after" + std::to_string(round) + ".bin");
        write_file(next, 70000, 7);
        write_file(after, 3000, 8);
        ASSERT_TRUE(a_handle->enqueue_send(
            "127.0.0.1", b_port, {{next.string(), "next.bin"}, {after.string(), "after.bin"}},
            b.id));
        ASSERT_TRUE(eventually([&] {
            return a.hub->phase() == TransferPhase::Completed &&
                   b.hub->phase() == TransferPhase::Completed && b_idle() &&
                   !a.hub->has_queue_worker(b.id);
        }));
        EXPECT_EQ(file_digest(b.inbox / "next.bin"), file_digest(next));
        EXPECT_EQ(file_digest(b.inbox / "after.bin"), file_digest(after));

        stall->release.set_value();
        EXPECT_TRUE(eventually([&] { return stall->closed(); }));
    }
    a.hub->source_opener = nullptr;
}

// A batch of empty files is as complete on the receiver as on the sender:
// no byte comes, but every file does.
TEST_F(TwoHubs, ABatchOfOnlyEmptyFilesCompletesOnBothSides) {
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}}) {
        SCOPED_TRACE(count);
        const auto items = make_files(std::vector<std::size_t>(count, 0));
        OfferAnswerer answerer(*b_handle, true);
        auto session = TransferSession::create(b.id, false);
        const auto result = send_direct(items, session);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(session->phase(), TransferPhase::Completed);
        ASSERT_TRUE(eventually([&] { return b_idle(); }));
        EXPECT_EQ(b.hub->phase(), TransferPhase::Completed);
        for (const auto& item : items) {
            const auto landed = b.inbox / item.name;
            EXPECT_TRUE(fs::exists(landed)) << landed;
            fs::remove(landed);
        }
    }
}

// While the second file of a batch moves, both sides list the first file and
// the second, the one under way, in the session and in the hub's copy the
// snapshot falls back on. However the batch ends, each side's list is then of
// the files delivered: a file still under way when it ends is listed by
// neither, not even at the moment this device's cancel lands.
TEST_F(TwoHubs, BothSidesListTheFileUnderWayWhileItMovesAndOnlyDeliveredOnesOnceEnded) {
    using Paths = std::vector<std::string>;
    enum class End { Completes, CanceledHere, ConnectionLost };
    struct Case {
        const char* what;
        End end;
        TransferPhase a_phase;
        TransferPhase b_phase;
    };
    const Case cases[] = {
        {"completes", End::Completes, TransferPhase::Completed, TransferPhase::Completed},
        {"canceled here", End::CanceledHere, TransferPhase::Canceled, TransferPhase::Failed},
        {"connection lost", End::ConnectionLost, TransferPhase::Failed, TransferPhase::Failed},
    };
    const auto items = make_files({4096, 2 << 20});
    const Paths sent_both = {items[0].path, items[1].path};
    const Paths received_both = {(b.inbox / "file0.bin").string(),
                                 (b.inbox / "file1.bin").string()};
    const auto session_paths = [](const HubShared& hub) {
        const auto sessions = hub.sessions_snapshot();
        return sessions.size() == 1 ? sessions[0].paths : Paths{"(not one session)"};
    };
    OfferAnswerer answerer(*b_handle, true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with nothing of either file held.
        for (const auto& name : {"file0.bin", "file1.bin"}) {
            const auto target = b.inbox / name;
            for (const auto& p :
                 {target, partial_file::partial_path(target), partial_file::bitmap_path(target),
                  partial_file::resume_path(target)}) {
                fs::remove(p);
            }
        }
        auto session = TransferSession::create(b.id, false);
        int offers = 0;
        bool sampled = false;
        const auto on_frame = [&](proto::FrameType type) {
            offers += type == proto::FrameType::FileOffer ? 1 : 0;
            if (sampled || offers != 2 || type != proto::FrameType::Data) {
                return;
            }
            sampled = true;
            const auto a_snap = session->snapshot();
            EXPECT_EQ(a_snap.phase, TransferPhase::Transferring);
            EXPECT_EQ(a_snap.paths, sent_both);
            EXPECT_EQ(a.hub->session_paths(), sent_both);
            EXPECT_TRUE(eventually([&] {
                return b.hub->phase() == TransferPhase::Transferring &&
                       session_paths(*b.hub) == received_both &&
                       b.hub->session_paths() == received_both;
            })) << "receiver lists "
                << ::testing::PrintToString(session_paths(*b.hub));
            if (c.end == End::CanceledHere) {
                a.hub->cancel_sessions(session->id());
                const auto canceled = session->snapshot();
                EXPECT_EQ(canceled.phase, TransferPhase::Canceled);
                EXPECT_EQ(canceled.paths, Paths{items[0].path});
                EXPECT_EQ(a.hub->session_paths(), Paths{items[0].path});
            }
        };
        const std::uint64_t cut = c.end == End::ConnectionLost ? 4096 + (1u << 20) : UINT64_MAX;
        const auto result = send_direct(items, session, on_frame, cut);
        EXPECT_TRUE(sampled);
        EXPECT_EQ(bool(result), c.end == End::Completes);
        EXPECT_EQ(session->phase(), c.a_phase);
        ASSERT_TRUE(eventually([&] { return b_ended(c.b_phase); }))
            << static_cast<int>(b.hub->phase());

        const bool whole = c.end == End::Completes;
        EXPECT_EQ(session->paths(), whole ? sent_both : Paths{items[0].path});
        EXPECT_EQ(a.hub->session_paths(), whole ? sent_both : Paths{items[0].path});
        EXPECT_EQ(b.hub->session_paths(), whole ? received_both : Paths{received_both[0]});
        EXPECT_EQ(fs::exists(received_both[1]), whole);
    }
}

TEST_F(TwoHubs, StoppingTheSenderMidTransferLeavesNothingBehind) {
    const auto items = make_files({16 << 20, 1000});
    OfferAnswerer answerer(*b_handle, true);
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
    ASSERT_TRUE(eventually([&] { return b.hub->bytes_done.load() > 0; }));

    a_handle->shutdown();
    a_handle.reset();
    EXPECT_TRUE(a.hub->find_sessions(std::nullopt).empty());
    EXPECT_EQ(a.hub->busy_count(), 0u);
    EXPECT_FALSE(a.hub->has_queue_worker(b.id));
    EXPECT_FALSE(a.hub->probe_in_flight(b.id));
    EXPECT_FALSE(a.hub->handshake_probe_held(b.id));
    EXPECT_FALSE(a.hub->has_outbound_hold());
    ASSERT_TRUE(eventually([&] { return b_idle(); }));
    EXPECT_EQ(b.hub->phase(), TransferPhase::Failed);

    // Started again, the hub sends the batch when it is queued again.
    start_a();
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
    ASSERT_TRUE(eventually([&] {
        return a.hub->phase() == TransferPhase::Completed &&
               a.hub->find_sessions(std::nullopt).empty();
    }));
    EXPECT_EQ(file_digest(b.inbox / "file0.bin"), file_digest(items[0].path));
    EXPECT_EQ(file_digest(b.inbox / "file1.bin"), file_digest(items[1].path));
}

TEST_F(TwoHubs, StoppingTheReceiverMidTransferLeavesNothingBehind) {
    const auto items = make_files({16 << 20, 1000});
    OfferAnswerer answerer(*b_handle, true);
    b.hub->receive_pending.store(true);  // as a pull would have left it
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
    ASSERT_TRUE(eventually([&] { return b.hub->bytes_done.load() > 0; }));

    b_handle->shutdown();
    EXPECT_TRUE(b_idle());
    EXPECT_FALSE(b.hub->receive_pending.load());
    EXPECT_FALSE(b.hub->handshake_probe_held(a.id));
    EXPECT_FALSE(b.hub->probe_in_flight(a.id));

    // Back on the same port, the sender's next attempt goes through.
    auto restarted = start_hub(b_port, b.hub, loopback_hub());
    ASSERT_TRUE(restarted) << restarted.error();
    b_handle.emplace(std::move(*restarted));
    OfferAnswerer again(*b_handle, true);
    ASSERT_TRUE(eventually([&] {
        return a.hub->find_sessions(std::nullopt).empty() && !a.hub->has_queue_worker(b.id);
    }));
    EXPECT_EQ(a.hub->phase(), TransferPhase::Completed);
    EXPECT_EQ(file_digest(b.inbox / "file0.bin"), file_digest(items[0].path));
    EXPECT_EQ(file_digest(b.inbox / "file1.bin"), file_digest(items[1].path));
}

// The user's cancel reaches a sender that waits for the receiver's answer
// to its offer (which may take the receiver's user a long while).
TEST_F(TwoHubs, ACancelWhileTheOfferWaitsForTheReceiverEndsTheSend) {
    log::ScopedTestSink sink;
    const auto items = make_files({1 << 20});
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
    ASSERT_TRUE(eventually([&] { return b.hub->pending_offer().has_value(); }));

    a.hub->cancel_sessions(std::nullopt);
    ASSERT_TRUE(eventually([&] {
        return a.hub->find_sessions(std::nullopt).empty() && !a.hub->has_queue_worker(b.id);
    }));
    const auto final = sink.find("outbound transfer failed (queue)");
    ASSERT_TRUE(final);
    EXPECT_EQ(final->field("error"), "canceled");
    EXPECT_EQ(a.hub->phase(), TransferPhase::Canceled);
    // The receiver's offer goes with the connection.
    EXPECT_TRUE(eventually([&] { return b_idle(); }));
}

// A stop ends an inbound session at once whether the receiver paused it or
// the sender did (a silent connection), and keeps its side files for the
// resume.
TEST_F(TwoHubs, StoppingAReceiverWhoseTransferIsPausedReturnsAndKeepsTheSideFiles) {
    for (const bool receiver_paused : {true, false}) {
        SCOPED_TRACE(receiver_paused ? "paused by the receiver" : "paused by the sender");
        if (!b_handle) {
            start_b();
        }
        const auto items = make_files({24 << 20});
        OfferAnswerer answerer(*b_handle, true);
        ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
        auto moving = [](const HubShared& hub) {
            const auto sessions = hub.find_sessions(std::nullopt);
            return sessions.size() == 1 && sessions[0]->phase() == TransferPhase::Transferring &&
                   sessions[0]->bytes_done.load() > (1u << 20);
        };
        ASSERT_TRUE(eventually([&] { return moving(*a.hub) && moving(*b.hub); }));
        HubShared& pausing = receiver_paused ? *b.hub : *a.hub;
        ASSERT_TRUE(pausing.pause_sessions(std::nullopt));

        auto stopped = std::async(std::launch::async, [&] { b_handle->shutdown(); });
        const bool returned =
            eventually([&] { return stopped.wait_for(0s) == std::future_status::ready; });
        if (!returned) {
            pausing.resume_sessions(std::nullopt);  // let the broken stop finish
        }
        stopped.get();
        EXPECT_TRUE(returned);
        b_handle.reset();
        EXPECT_TRUE(b_idle());
        EXPECT_TRUE(fs::exists(b.inbox / "file0.bin.crvn.partial"));
        EXPECT_TRUE(fs::exists(b.inbox / "file0.bin.crvn.bitmap"));
        EXPECT_FALSE(fs::exists(b.inbox / "file0.bin"));

        // The next case starts from a fresh sender.
        a_handle->shutdown();
        a_handle.reset();
        start_a();
        partial_file::remove_all(b.inbox / "file0.bin");
    }
}

// A file that appears at the target while the data arrives sends the data to
// a numbered name, and that is the name the receiver reports.
TEST_F(TwoHubs, TheReceiverReportsThePathTheDataReallyLandedAt) {
    const auto items = make_files({300000});
    OfferAnswerer answerer(*b_handle, true);
    auto session = TransferSession::create(b.id, false);
    bool planted = false;
    const auto result = send_direct(items, session, [&](proto::FrameType type) {
        if (type == proto::FrameType::Data && !planted) {
            planted = true;
            write_file(b.inbox / "file0.bin", 10, 999);  // another file, meanwhile
        }
    });
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(eventually([&] { return b_ended(TransferPhase::Completed); }));

    EXPECT_EQ(fs::file_size(b.inbox / "file0.bin"), 10u);
    EXPECT_EQ(file_digest(b.inbox / "file0-1.bin"), file_digest(items[0].path));
    const auto paths = b.hub->session_paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(fs::path(paths[0]), b.inbox / "file0-1.bin");
    EXPECT_EQ(b.hub->current_path(), b.inbox / "file0-1.bin");
}

// Files named like the side files of another file in the same batch all
// arrive, and none is removed when that other file arrives.
TEST_F(TwoHubs, FilesNamedLikeAnotherFilesSideFilesAllArrive) {
    const std::vector<std::string> names = {"x.bin.crvn.partial", "x.bin.crvn.bitmap",
                                            "x.bin.crvn.resume", "x.bin"};
    std::vector<SendFileItem> items;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto path = dir / ("source" + std::to_string(i));
        write_file(path, 70000 + i, static_cast<std::uint32_t>(300 + i));
        items.push_back({path.string(), names[i]});
    }
    OfferAnswerer answerer(*b_handle, true);
    auto session = TransferSession::create(b.id, false);
    const auto result = send_direct(items, session);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(eventually([&] { return b_ended(TransferPhase::Completed); }));

    const auto paths = b.hub->session_paths();
    ASSERT_EQ(paths.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        ASSERT_TRUE(fs::exists(paths[i]));
        EXPECT_EQ(file_digest(paths[i]), file_digest(items[i].path));
    }
    EXPECT_EQ(fs::path(paths.back()), b.inbox / "x.bin");
}

// Many small files, some under one name, committed while the next ones
// arrive: every one lands, the repeated names numbered in the order sent, the
// lists name each where it landed, in order, and no side file is left.
TEST_F(TwoHubs, ManySmallFilesAndRepeatedNamesLandInTheOrderSent) {
    std::vector<SendFileItem> items;
    std::vector<std::string> want;
    for (std::size_t i = 0; i < 60; ++i) {
        const auto path = dir / ("small" + std::to_string(i));
        write_file(path, i % 7 == 0 ? 0 : 100 + 997 * i, static_cast<std::uint32_t>(500 + i));
        // Three in a row (the first is still being committed when the next
        // arrives) and one much later.
        const int copy = i >= 3 && i <= 5 ? static_cast<int>(i - 3) : i == 40 ? 3 : -1;
        const std::string name = copy >= 0 ? "same.txt" : "s" + std::to_string(i) + ".bin";
        items.push_back({path.string(), name});
        want.push_back(copy > 0 ? "same-" + std::to_string(copy) + ".txt" : name);
    }
    OfferAnswerer answerer(*b_handle, true);
    auto session = TransferSession::create(b.id, false);
    const auto result = send_direct(items, session);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(eventually([&] { return b_ended(TransferPhase::Completed); }));

    const auto paths = b.hub->session_paths();
    ASSERT_EQ(paths.size(), items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(fs::path(paths[i]), b.inbox / want[i]);
        EXPECT_EQ(file_digest(paths[i]), file_digest(items[i].path));
    }
    std::size_t in_inbox = 0;
    for (const auto& entry : fs::directory_iterator(b.inbox)) {
        EXPECT_EQ(entry.path().native().find(".crvn."), std::string::npos) << entry.path();
        ++in_inbox;
    }
    EXPECT_EQ(in_inbox, items.size());
}

// A file whose final check fails ends the batch with "content hash" even
// when the files after it are already arriving: the files before it stay
// landed and listed, and the bad one leaves nothing behind.
TEST_F(TwoHubs, AFileFailingItsFinalCheckMidBatchFailsTheBatchAndKeepsTheOnesBefore) {
    const auto items = make_files({5000, 6000, 7000, 8000, 9000, 10000});
    constexpr std::size_t kBad = 2;
    OfferAnswerer answerer(*b_handle, true);
    auto session = TransferSession::create(b.id, false);
    std::size_t completes = 0;
    // Every chunk of a file is acknowledged, so written, before its
    // Complete leaves: spoiling the partial file then changes what the
    // receiver's final digest reads.
    const auto bad_partial =
        partial_file::partial_path(b.inbox / ("file" + std::to_string(kBad) + ".bin"));
    (void)send_direct(items, session, [&](proto::FrameType type) {
        if (type == proto::FrameType::Complete && completes++ == kBad) {
            std::fstream(bad_partial, std::ios::in | std::ios::out | std::ios::binary) << "spoilt";
        }
    });
    // The session sets the phase; the listener's task records the failure
    // text after it, once the session has ended.
    ASSERT_TRUE(eventually([&] {
        return b_ended(TransferPhase::Failed) &&
               b.hub->last_error().find("err=content hash") != std::string::npos;
    })) << b.hub->last_error();

    const auto paths = b.hub->session_paths();
    ASSERT_GE(paths.size(), kBad);
    for (std::size_t i = 0; i < kBad; ++i) {
        EXPECT_EQ(fs::path(paths[i]), b.inbox / ("file" + std::to_string(i) + ".bin"));
        EXPECT_EQ(file_digest(paths[i]), file_digest(items[i].path));
    }
    const auto bad = b.inbox / ("file" + std::to_string(kBad) + ".bin");
    EXPECT_FALSE(fs::exists(bad));
    EXPECT_FALSE(fs::exists(bad_partial));
    EXPECT_FALSE(fs::exists(partial_file::bitmap_path(bad)));
    EXPECT_FALSE(fs::exists(partial_file::resume_path(bad)));
}

// A receiver stopped after the last chunk but before its final check holds
// the whole file, and its sender counts it as delivered: the hub finishes
// it by itself when it starts.
TEST_F(TwoHubs, AFullyHeldFileIsFinishedWhenTheHubStarts) {
    b_handle->shutdown();
    b_handle.reset();
    const auto source = write_file(dir / "held-source.bin", 200000, 41);
    const auto target = b.inbox / "held.bin";
    fs::create_directories(b.inbox);
    fs::copy_file(source, partial_file::partial_path(target));
    const auto bytes = pattern(200000, 41);
    const std::uint32_t count = chunks_of(bytes.size());
    auto bitmap = proto::ChunkBitmap::create(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        bitmap.set(i);
    }
    ASSERT_TRUE(partial_file::save_resume(target, crypto::sha256(bytes), bytes.size(), count));
    ASSERT_TRUE(partial_file::save_bitmap(target, bitmap));

    start_b();

    ASSERT_TRUE(fs::exists(target));
    EXPECT_EQ(file_digest(target), file_digest(source));
    EXPECT_FALSE(fs::exists(partial_file::partial_path(target)));
    EXPECT_FALSE(fs::exists(partial_file::bitmap_path(target)));
    EXPECT_FALSE(fs::exists(partial_file::resume_path(target)));
}

// The relay route authenticates by the KeyExchange identity alone.
TEST(RelayInbound, TheKeyExchangeDecidesWhoThePeerIs) {
    ScratchDir dir;
    Peer b = make_peer(2, dir.path());
    Peer a = make_peer(1, dir.path());
    Peer stranger = make_peer(9, dir.path());
    set_trust(b, {trust_row(a)});

    auto exchange = [](std::uint8_t mode, const Peer* who, std::size_t len) {
        std::vector<std::uint8_t> payload(len, 7);
        if (len == tcp_transfer::kKeyExchangeFullLen) {
            payload[0] = mode;
            const auto& key = who->key->public_key();
            std::copy(key.begin(), key.end(), payload.begin() + 33);
        }
        return payload;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> payload;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"legacy 32 bytes", exchange(0, nullptr, 32), "untrusted"},
        {"unknown mode", exchange(3, &a, 65), "auth mode: unknown auth mode"},
        {"odd length", exchange(0, nullptr, 40), "peer protocol version incompatible"},
        {"untrusted identity", exchange(2, &stranger, 65), "untrusted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A refused pipe leaves the hub's phase as it was.
        b.hub->set_phase(TransferPhase::Completed);
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        asio::ip::tcp::socket client(io);
        client.connect(acceptor.local_endpoint());
        auto server = acceptor.accept();
        frame::FramedChannel channel(std::make_unique<session::TcpStream>(std::move(server)),
                                     frame::kFixedSessionId);
        auto first = proto::Frame::create(2, proto::FrameType::KeyExchange, 0, 77, 0, 0, c.payload);
        ASSERT_TRUE(first);
        auto future = asio::co_spawn(
            io,
            run_inbound_session(std::move(channel), std::move(*first),
                                asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 1),
                                b.hub, std::nullopt, true),
            asio::use_future);
        io.run();
        const auto result = future.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), c.error);
        EXPECT_EQ(b.hub->phase(), TransferPhase::Completed);
        // Nothing was written back.
        std::uint8_t byte = 0;
        std::error_code ec;
        client.non_blocking(true);
        client.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_TRUE(ec) << "the peer got a reply";
    }
}

// An inbox whose path is not valid UTF-8 (a Linux file name is any bytes):
// the files land at the real path, byte for byte, and only the text the hub
// shows of it carries U+FFFD in place of the invalid sequences.
TEST_F(TwoHubs, AnInboxWithInvalidUtf8IsWrittenAsItIsAndShownWithReplacements) {
    const fs::path raw = dir / "inbox-\xff\xe6\x96-b";
    const std::string shown = (dir / "inbox-\xef\xbf\xbd\xef\xbf\xbd-b").string();
    b.hub->set_inbox_dir(raw);
    const auto items = make_files({70000, 0});
    OfferAnswerer answerer(*b_handle, true);
    ASSERT_TRUE(a_handle->enqueue_send("127.0.0.1", b_port, items, b.id));
    ASSERT_TRUE(eventually([&] {
        return a.hub->phase() == TransferPhase::Completed &&
               b.hub->phase() == TransferPhase::Completed && b_idle();
    }));

    for (const auto& item : items) {
        const auto landed = raw / fs::path(item.path).filename();
        ASSERT_TRUE(fs::exists(landed)) << landed;
        EXPECT_EQ(file_digest(landed), file_digest(item.path));
    }
    EXPECT_FALSE(fs::exists(shown));
    const auto paths = b.hub->session_paths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0], shown + "/file0.bin");
    EXPECT_EQ(paths[1], shown + "/file1.bin");
}

}  // namespace
}  // namespace crvn::transfer_hub::testing
