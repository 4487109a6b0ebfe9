// Two (or three) devices, each a crvn_hub_driver process in a network
// namespace of its own, talking over a private bridge: whole batches,
// declines, refused senders, the transfer limit, a sender killed and
// started again, the reverse hold and pull, pairing over TCP, and a hub
// stopped and started during a transfer. Needs root (ip netns); every wait
// is on an output line with a deadline.

#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver_process.h"

namespace crvn::hub_driver {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 39551;
const std::string kBinding(64, 'b');

std::string seed_hex(int device) {
    return std::string(64, static_cast<char>('0' + device));
}

std::string digest_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    crypto::Sha256 sha;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        sha.update({reinterpret_cast<const std::uint8_t*>(block.data()), n});
    }
    return crypto::to_hex(sha.finish());
}

fs::path make_file(const fs::path& path, std::size_t size, std::uint32_t seed) {
    std::vector<char> bytes(size);
    std::mt19937 gen(seed);
    for (auto& b : bytes) {
        b = static_cast<char>(gen());
    }
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
}

// The phases one session went through, in order, as its device printed them.
std::vector<std::string> phases_of(const std::vector<std::string>& lines, const std::string& id) {
    std::vector<std::string> phases;
    for (const auto& line : lines) {
        if (line.rfind("session ", 0) != 0 && line.rfind("session_end ", 0) != 0) {
            continue;
        }
        const auto f = fields_of(line);
        if (f.count("id") && f.at("id") == id && f.count("phase") &&
            (phases.empty() || phases.back() != f.at("phase"))) {
            phases.push_back(f.at("phase"));
        }
    }
    return phases;
}

bool any_since(const DriverProcess& device, std::size_t from, const std::string& prefix) {
    const auto lines = device.lines();
    for (std::size_t i = from; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class HubE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make network namespaces";
        }
        static int counter = 0;
        name_ = "h8" + std::to_string(::getpid() % 100000) + std::to_string(counter++ % 10);
        hosts_ = std::make_unique<NetnsHosts>(CRVN_NETNS_SCRIPT, name_, host_count(), 61);
        if (!hosts_->error().empty()) {
            GTEST_SKIP() << "ip netns failed: " << hosts_->error();
        }
        dir_ = fs::temp_directory_path() / ("crvn-e2e-" + name_);
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "files");
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& [i, device] : devices_) {
                const auto lines = device->lines();
                const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
                for (std::size_t k = from; k < lines.size(); ++k) {
                    std::cerr << "dev" << i << "| " << lines[k] << "\n";
                }
            }
        }
        devices_.clear();
        hosts_.reset();
        if (HasFailure()) {
            // The drivers' data folders and stderr files, for a look afterwards.
            std::cerr << "kept " << dir_ << "\n";
            return;
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    virtual int host_count() const { return 2; }

    DriverProcess& start(int i) {
        DriverConfig config;
        config.program = CRVN_HUB_DRIVER;
        config.netns = hosts_->host(i);
        config.seed_hex = seed_hex(i);
        config.data = dir_ / ("dev" + std::to_string(i));
        config.port = kPort;
        auto& slot = devices_[i];
        slot.reset();
        slot = std::make_unique<DriverProcess>(config);
        EXPECT_TRUE(slot->ready()) << "device " << i << " did not start";
        return *slot;
    }
    DriverProcess& dev(int i) { return *devices_.at(i); }
    std::string addr(int i) const { return hosts_->address(i); }
    std::string where(int i) const { return addr(i) + " " + std::to_string(kPort); }
    fs::path inbox(int i) const { return dir_ / ("dev" + std::to_string(i)) / "inbox"; }

    // `self` trusts `peer` (with the shared binding) and knows its address.
    void trust(int self, int peer, bool with_binding = true) {
        ASSERT_TRUE(dev(self).command("trust " + dev(peer).id() + " " + dev(peer).pubkey() + " " +
                                      (with_binding ? kBinding : "-")));
        ASSERT_TRUE(dev(self).command("peer " + dev(peer).id() + " " + where(peer)));
    }
    void pair_up(int a, int b) {
        trust(a, b);
        trust(b, a);
    }
    // What the engine's device listing does before a send: a fresh verdict.
    // A peer still taking its trust rows answers "unknown" (never cached), so
    // that verdict is asked again until the deadline.
    std::string probe(int self, int peer) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const std::size_t from = dev(self).line_count();
            EXPECT_TRUE(dev(self).command("probe " + dev(peer).id() + " " + where(peer)));
            const auto verdict = dev(self).wait_for_prefix("verdict " + dev(peer).id(), 20s, from);
            const std::string answer = verdict ? verdict->substr(verdict->rfind(' ') + 1) : "none";
            if (answer != "unknown" || std::chrono::steady_clock::now() >= deadline) {
                return answer;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string send_command(int peer, const std::vector<fs::path>& files) {
        std::string cmd = "send " + dev(peer).id() + " " + where(peer);
        for (const auto& f : files) {
            cmd += " " + f.string();
        }
        return cmd;
    }
    std::vector<fs::path> make_files(const std::vector<std::size_t>& sizes,
                                     const std::string& prefix = "f") {
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            files.push_back(make_file(dir_ / "files" / (prefix + std::to_string(i) + ".bin"),
                                      sizes[i], static_cast<std::uint32_t>(i + 7)));
        }
        return files;
    }
    // The id of the next session a device starts, from line `from` on.
    std::string next_session(int i, const std::string& dir, std::size_t from,
                             std::chrono::seconds limit = 60s) {
        const auto line = dev(i).wait_for(
            [&](const std::string& l) {
                if (l.rfind("session ", 0) != 0) {
                    return false;
                }
                auto f = fields_of(l);
                return f["dir"] == dir && f["phase"] == "preparing";
            },
            limit, from);
        return line ? fields_of(*line)["id"] : std::string();
    }
    std::optional<std::string> session_end(int i, const std::string& id,
                                           std::chrono::seconds limit = 120s) {
        const auto line = dev(i).wait_for(
            [&](const std::string& l) {
                return l.rfind("session_end ", 0) == 0 && fields_of(l)["id"] == id;
            },
            limit);
        return line ? std::optional<std::string>(fields_of(*line)["phase"]) : std::nullopt;
    }
    std::map<std::string, std::string> stats(int i) {
        const std::size_t from = dev(i).line_count();
        dev(i).send("stats");
        const auto line = dev(i).wait_for_prefix("stats ", 10s, from);
        return line ? fields_of(*line) : std::map<std::string, std::string>{};
    }
    std::uint64_t stat(int i, const std::string& key) {
        const auto s = stats(i);
        return s.count(key) ? std::stoull(s.at(key)) : 0;
    }

    std::string name_;
    std::unique_ptr<NetnsHosts> hosts_;
    fs::path dir_;
    std::map<int, std::unique_ptr<DriverProcess>> devices_;
};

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

class HubE2EThree : public HubE2E {
  protected:
    int host_count() const override { return 3; }
};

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
    EXPECT_TRUE(dev(1).wait_for_prefix(
        "log WARN crvn_engine::transfer_hub: pairing ack tcp dropped: sas mismatch or no session",
        30s, a_from));
    const std::size_t wrong_code = dev(1).line_count();
    ASSERT_TRUE(dev(2).command(to_a + b_id + " " + a_id + " WRONG1"));
    EXPECT_TRUE(dev(1).wait_for_prefix(
        "log WARN crvn_engine::transfer_hub: pairing ack tcp dropped: sas mismatch or no session",
        30s, wrong_code));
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
