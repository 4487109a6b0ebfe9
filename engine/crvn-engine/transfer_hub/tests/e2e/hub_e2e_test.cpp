// Two (or three) devices, each a crvn_hub_driver process in a network
// namespace of its own, talking over a private bridge: whole batches,
// declines, refused senders, the transfer limit, a sender killed and
// started again, the reverse hold and pull, pairing over TCP, and a hub
// stopped and started during a transfer. Needs root (ip netns); every wait
// is on an output line with a deadline.

#include <cstdlib>

#include "hub_e2e_fixture.h"

namespace crvn::hub_driver {
namespace {

using namespace std::chrono_literals;

TEST_F(HubE2E, AnAcceptedBatchArrivesWholeAndBothSidesComplete) {
    start(1);
    start(2);
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    const auto files = make_files({6 << 20, 3 << 20, 100000});
    const std::size_t a_from = dev(1).line_count();
    const std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));

    const auto offer = dev(2).wait_for_prefix("offer ", 60s, b_from);
    ASSERT_TRUE(offer);
    const auto f = fields_of(*offer);
    EXPECT_EQ(f.at("peer"), dev(1).id());
    EXPECT_EQ(f.at("name"), "f0.bin");
    EXPECT_EQ(f.at("size"), std::to_string(6 << 20));
    const std::string out_id = next_session(1, "out", a_from);
    const std::string in_id = next_session(2, "in", b_from);
    ASSERT_FALSE(out_id.empty());
    ASSERT_FALSE(in_id.empty());
    ASSERT_TRUE(dev(2).command("accept"));

    EXPECT_EQ(session_end(1, out_id), "completed");
    EXPECT_EQ(session_end(2, in_id), "completed");
    const std::vector<std::string> expected = {"preparing", "transferring", "completed"};
    EXPECT_EQ(phases_of(dev(1).lines(), out_id), expected);
    EXPECT_EQ(phases_of(dev(2).lines(), in_id), expected);
    for (const auto& file : files) {
        EXPECT_EQ(digest_of(inbox(2) / file.filename()), digest_of(file)) << file;
    }
}

// A receiver whose every fsync and fdatasync takes 1.5 s longer, as on a
// slow or busy disk: the batch still arrives whole in one attempt, and the
// sender never takes the slow receiver for a stopped one.
TEST_F(HubE2E, AReceiverOnASlowDiskTakesTheBatchInOneAttempt) {
    start(1);
    // In a sanitizer build the runtime must come first among the loaded
    // libraries; the shim only wraps two calls and is loaded ahead of it.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    start(2, {std::string("LD_PRELOAD=") + CRVN_SLOW_FLUSH_SHIM, "CRVN_SLOW_FLUSH_MS=1500",
              std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") +
                  ":verify_asan_link_order=0"});
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    const auto files = make_files({24 << 20, 1 << 20, 100000}, "slow");
    const std::size_t a_from = dev(1).line_count();
    const std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    const std::string out_id = next_session(1, "out", a_from);
    const std::string in_id = next_session(2, "in", b_from);
    ASSERT_FALSE(out_id.empty());
    ASSERT_FALSE(in_id.empty());
    ASSERT_TRUE(dev(2).command("accept"));

    EXPECT_EQ(session_end(1, out_id, 300s), "completed");
    EXPECT_EQ(session_end(2, in_id, 300s), "completed");
    for (const auto& file : files) {
        EXPECT_EQ(digest_of(inbox(2) / file.filename()), digest_of(file)) << file;
        EXPECT_FALSE(fs::exists(inbox(2) / (file.filename().string() + ".crvn.bitmap")));
        EXPECT_FALSE(fs::exists(inbox(2) / (file.filename().string() + ".crvn.resume")));
    }
    const auto lines = dev(1).lines();
    for (std::size_t i = a_from; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].find("outbound transfer failed"), std::string::npos) << lines[i];
    }
    std::uint64_t chunks = 0;
    for (const auto& file : files) {
        chunks += (fs::file_size(file) + 65535) / 65536;
    }
    EXPECT_EQ(stat(1, "data_sent"), chunks);
}

TEST_F(HubE2E, ADeclinedBatchEndsCanceledOnBothSides) {
    start(1);
    start(2);
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    const auto files = make_files({1 << 20, 1000});
    const std::size_t a_from = dev(1).line_count();
    const std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    const std::string out_id = next_session(1, "out", a_from);
    const std::string in_id = next_session(2, "in", b_from);
    ASSERT_TRUE(dev(2).command("reject"));
    EXPECT_EQ(session_end(1, out_id), "canceled");
    EXPECT_EQ(session_end(2, in_id), "canceled");
    EXPECT_FALSE(fs::exists(inbox(2) / "f0.bin"));
    // Not tried again.
    EXPECT_TRUE(
        dev(1).wait_for_prefix("log WARN crvn_engine::transfer_hub: outbound transfer "
                               "failed (queue) error=peer rejected attempts=1",
                               30s, a_from));
}

TEST_F(HubE2EThree, UntrustedAndRevokedSendersAreRefused) {
    start(1);
    start(2);
    start(3);
    const auto files = make_files({200000});

    // B trusted A and then revoked it: A still holds a trusted verdict, but
    // B refuses the transfer itself.
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    ASSERT_TRUE(dev(2).command("revoke " + dev(1).id()));
    std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));
    EXPECT_TRUE(dev(2).wait_for_prefix(
        "log WARN crvn_engine::transfer_hub: inbound transfer rejected: no authenticated trust "
        "probe",
        60s, b_from));

    // B has never trusted C: C's probe hears so and C sends nothing.
    trust(3, 2);
    ASSERT_TRUE(dev(2).command("peer " + dev(3).id() + " " + where(3)));
    EXPECT_EQ(probe(3, 2), "untrusted");
    const std::size_t c_from = dev(3).line_count();
    ASSERT_TRUE(dev(3).command(send_command(2, files)));
    EXPECT_TRUE(
        dev(3).wait_for_prefix("log WARN crvn_engine::transfer_hub: outbound transfer "
                               "failed (queue) error=E_REMOTE_UNTRUSTED",
                               60s, c_from));

    EXPECT_FALSE(any_since(dev(2), 0, "offer "));
    EXPECT_FALSE(fs::exists(inbox(2) / "f0.bin"));
}

TEST_F(HubE2EThree, TheTransferLimitHoldsTheNextBatchBack) {
    start(1);
    start(2);
    start(3);
    pair_up(1, 2);
    pair_up(1, 3);
    ASSERT_EQ(probe(1, 2), "trusted");
    ASSERT_EQ(probe(1, 3), "trusted");
    ASSERT_TRUE(dev(1).command("limit 1"));
    const auto files = make_files({100000});
    const std::size_t b_from = dev(2).line_count();
    const std::size_t c_from = dev(3).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    ASSERT_EQ(probe(1, 3), "trusted");  // kept fresh while the batch waits
    ASSERT_TRUE(dev(1).command(send_command(3, files)));

    // A's worker for C takes the batch off the queue and then waits: while
    // B's offer is open, A's one transfer slot is taken.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (stats(1).at("queued") != "0") {
        ASSERT_LT(std::chrono::steady_clock::now(), until);
    }
    for (int look = 0; look < 50; ++look) {
        const auto s = stats(1);
        EXPECT_EQ(s.at("sessions"), "1");
        EXPECT_EQ(s.at("busy"), "1");
    }
    for (const auto& line : dev(3).lines()) {
        EXPECT_NE(line.rfind("offer ", 0), 0u) << line;
    }
    ASSERT_TRUE(dev(2).command("reject"));
    const auto c_offer = dev(3).wait_for_prefix("offer ", 60s, c_from);
    ASSERT_TRUE(c_offer);
    ASSERT_TRUE(dev(3).command("accept"));
    ASSERT_TRUE(dev(3).wait_for(
        [](const std::string& l) {
            return l.rfind("session_end ", 0) == 0 && fields_of(l)["phase"] == "completed";
        },
        60s, c_from));
    EXPECT_EQ(digest_of(inbox(3) / "f0.bin"), digest_of(files[0]));
}

TEST_F(HubE2E, ASenderKilledMidBatchResumesWithOnlyTheMissingChunks) {
    start(1);
    start(2);
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    const auto files = make_files({40 << 20, 2 << 20, 1 << 20});
    const std::uint64_t total_chunks = 640 + 32 + 16;
    const std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    const std::string first_in = next_session(2, "in", b_from);
    ASSERT_TRUE(dev(2).command("accept"));

    // Past the first bitmap saves of the first file, the sender dies.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (stat(2, "bytes_done") < (25u << 20)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no progress";
    }
    dev(1).kill_now();
    EXPECT_EQ(session_end(2, first_in), "failed");
    const std::uint64_t resumed_before = stat(2, "chunks_resumed");

    // Started again with its data folder, the sender queues the batch again.
    start(1);
    ASSERT_TRUE(dev(1).command("peer " + dev(2).id() + " " + where(2)));
    ASSERT_EQ(probe(1, 2), "trusted");
    const std::size_t b_again = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_again));
    const std::string second_in = next_session(2, "in", b_again);
    ASSERT_TRUE(dev(2).command("accept"));
    EXPECT_EQ(session_end(2, second_in), "completed");

    const std::uint64_t held = stat(2, "chunks_resumed") - resumed_before;
    EXPECT_GE(held, 128u);
    EXPECT_EQ(stat(1, "data_sent"), total_chunks - held);
    for (const auto& file : files) {
        EXPECT_EQ(digest_of(inbox(2) / file.filename()), digest_of(file)) << file;
    }
}

TEST_F(HubE2E, AReceiverThatCannotBeDialledPullsTheHeldBatch) {
    start(1);
    start(2);
    pair_up(1, 2);
    ASSERT_TRUE(hosts_->block(2, kPort));
    const auto files = make_files({3 << 20, 4000});
    const std::size_t a_from = dev(1).line_count();
    const std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));

    // A gives up dialling and holds the batch, advertised for B.
    const auto pack = dev(1).wait_for_prefix("pack to=", 90s, a_from);
    ASSERT_TRUE(pack);
    const auto f = fields_of(*pack);
    EXPECT_EQ(f.at("to"), dev(2).id());
    EXPECT_EQ(f.at("files"), "2");
    EXPECT_EQ(f.at("bytes"), std::to_string((3 << 20) + 4000));

    // B learns of it and pulls.
    ASSERT_TRUE(
        dev(2).command("pull " + addr(1) + " " + std::to_string(kPort) + " " + dev(1).id()));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    const std::string in_id = next_session(2, "in", b_from);
    ASSERT_TRUE(dev(2).command("accept"));
    EXPECT_EQ(session_end(2, in_id), "completed");
    EXPECT_TRUE(dev(1).wait_for_prefix("pack none", 30s, a_from));
    EXPECT_TRUE(
        dev(1).wait_for_prefix("log INFO crvn_engine::transfer_hub: inbound TCP claimed "
                               "by outbound send hold (silent)",
                               1s, a_from));
    for (const auto& file : files) {
        EXPECT_EQ(digest_of(inbox(2) / file.filename()), digest_of(file)) << file;
    }
}

TEST_F(HubE2E, PairingOverTcpAckRejectAndForgedAcks) {
    start(1);
    start(2);
    ASSERT_TRUE(dev(1).command("peer " + dev(2).id() + " " + where(2)));
    ASSERT_TRUE(dev(2).command("peer " + dev(1).id() + " " + where(1)));
    const std::string a_id = dev(1).id();
    const std::string b_id = dev(2).id();
    const std::string pair_to_b = "pair " + where(2) + " " + b_id + " ";

    // Parked and confirmed: the dialler gets its acknowledgement.
    std::size_t a_from = dev(1).line_count();
    std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(pair_to_b + "K7Q2ZX"));
    ASSERT_TRUE(dev(2).wait_for_prefix("pairing_offer from=" + a_id, 30s, b_from));
    ASSERT_TRUE(dev(2).command("pair_confirm"));
    EXPECT_TRUE(dev(1).wait_for_prefix("pairing_ack from=" + b_id, 30s, a_from));

    // Declined: the dialler hears the rejection.
    a_from = dev(1).line_count();
    b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(pair_to_b + "M3W8PD"));
    ASSERT_TRUE(dev(2).wait_for_prefix("pairing_offer from=" + a_id, 30s, b_from));
    ASSERT_TRUE(dev(2).command("pair_decline"));
    EXPECT_TRUE(dev(1).wait_for_prefix("pairing_reject from=" + b_id, 30s, a_from));
    ASSERT_TRUE(dev(1).command("pair_cancel"));
    EXPECT_FALSE(any_since(dev(1), a_from, "pairing_ack "));

    // An offer out, answered by acknowledgements that are not for it.
    a_from = dev(1).line_count();
    b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(pair_to_b + "T5V9RJ"));
    ASSERT_TRUE(dev(2).wait_for_prefix("pairing_offer from=" + a_id, 30s, b_from));
    const std::string someone_else(36, 'c');
    const std::string to_a = "ack " + where(1) + " ";
    ASSERT_TRUE(dev(2).command(to_a + b_id + " " + someone_else + " T5V9RJ"));
    EXPECT_TRUE(dev(1).wait_for_prefix(
        "log WARN crvn_engine::transfer_hub: pairing ack tcp dropped: wrong recipient", 30s,
        a_from));
    ASSERT_TRUE(dev(2).command(to_a + someone_else + " " + a_id + " T5V9RJ"));
    EXPECT_TRUE(
        dev(1).wait_for_prefix("pairing_text dropped: not from the offered peer", 30s, a_from));
    const std::size_t wrong_code = dev(1).line_count();
    ASSERT_TRUE(dev(2).command(to_a + b_id + " " + a_id + " WRONG1"));
    EXPECT_TRUE(dev(1).wait_for_prefix("pairing_text dropped: sas mismatch", 30s, wrong_code));
    EXPECT_FALSE(any_since(dev(1), a_from, "pairing_ack "));
    // The acknowledgement from the right device with the right code counts.
    ASSERT_TRUE(dev(2).command(to_a + b_id + " " + a_id + " T5V9RJ"));
    EXPECT_TRUE(dev(1).wait_for_prefix("pairing_ack from=" + b_id, 30s, a_from));

    // No code ever shows in a log line or a diagnostic text.
    for (const auto* device : {&dev(1), &dev(2)}) {
        for (const auto& line : device->lines()) {
            for (const char* sas : {"K7Q2ZX", "M3W8PD", "T5V9RJ"}) {
                EXPECT_EQ(line.find(sas), std::string::npos) << line;
            }
        }
    }
}

TEST_F(HubE2E, AHubStoppedAndStartedDuringATransferLeavesNothingStale) {
    start(1);
    start(2);
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    const auto files = make_files({30 << 20, 1000});
    std::size_t b_from = dev(2).line_count();
    ASSERT_TRUE(dev(1).command(send_command(2, files)));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    ASSERT_TRUE(dev(2).command("accept"));
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (stat(2, "bytes_done") < (4u << 20)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no progress";
    }

    ASSERT_TRUE(dev(2).command("stop"));
    const auto stopped = stats(2);
    EXPECT_EQ(stopped.at("busy"), "0");
    EXPECT_EQ(stopped.at("sessions"), "0");
    b_from = dev(2).line_count();
    ASSERT_TRUE(dev(2).command("start"));

    // The sender's next attempt finds B again and the batch completes.
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    const std::string resumed = next_session(2, "in", b_from);
    ASSERT_TRUE(dev(2).command("accept"));
    EXPECT_EQ(session_end(2, resumed), "completed");
    for (const auto& file : files) {
        EXPECT_EQ(digest_of(inbox(2) / file.filename()), digest_of(file)) << file;
    }

    // And a second transfer afterwards goes through as well.
    const auto more = make_files({500000}, "second");
    b_from = dev(2).line_count();
    ASSERT_EQ(probe(1, 2), "trusted");
    ASSERT_TRUE(dev(1).command(send_command(2, more)));
    ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
    const std::string second = next_session(2, "in", b_from);
    ASSERT_TRUE(dev(2).command("accept"));
    EXPECT_EQ(session_end(2, second), "completed");
    EXPECT_EQ(digest_of(inbox(2) / "second0.bin"), digest_of(more[0]));
    const auto after = stats(2);
    EXPECT_EQ(after.at("busy"), "0");
    EXPECT_EQ(after.at("sessions"), "0");
}

}  // namespace
}  // namespace crvn::hub_driver
