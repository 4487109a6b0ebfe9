// Sender and receiver as two processes over loopback TCP, after a real
// signed handshake: a large file end to end, and either side killed outright
// halfway and started again, resending no more than the bitmap's lag.

#include <crvn/partial_file/partial_file.h>
#include <crvn/tcp_transfer/receiver.h>
#include <gtest/gtest.h>

#include "peer_process.h"
#include "transfer_support.h"

namespace crvn::tcp_transfer {
namespace {

using namespace testing;

constexpr std::uint64_t kMiB = 1 << 20;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One receiving and one sending process; the receiver's port comes from its
// first line.
struct PeerPair {
    PeerPair(const PeerIdentities& ids, const fs::path& inbox, const fs::path& file,
             bool receiver_progress, bool sender_progress)
        : receiver(concat(
              {"--listen", "0", "--inbox", inbox.string()},
              concat(ids.receiver_args(), receiver_progress ? std::vector<std::string>{"--progress"}
                                                            : std::vector<std::string>{}))) {
        const auto port_line = receiver.line_starting("port=");
        port = port_line ? field(*port_line, "port") : "";
        sender.emplace(concat(
            {"--connect", "127.0.0.1:" + port, "--file", file.string()},
            concat(ids.sender_args(), sender_progress ? std::vector<std::string>{"--progress"}
                                                      : std::vector<std::string>{})));
    }

    PeerProcess receiver;
    std::string port;
    std::optional<PeerProcess> sender;
};

// Reads `peer`'s progress lines until they pass `bytes`; the figure that
// did, none when the output ended first.
std::optional<std::uint64_t> progress_passes(PeerProcess& peer, std::uint64_t bytes) {
    while (auto line = peer.next_line()) {
        if (line->rfind("progress ", 0) == 0) {
            const std::uint64_t seen = std::stoull(field(*line, "bytes"));
            if (seen >= bytes) {
                return seen;
            }
        }
    }
    return std::nullopt;
}

std::uint32_t held_chunks(const fs::path& target, std::uint32_t count) {
    const auto bitmap = partial_file::load_bitmap(target, count);
    return bitmap ? bitmap->count_set() : 0;
}

TEST(TwoProcesses, OneGibibyteArrivesWithTheSameDigest) {
    ScratchDir dir;
    const auto inbox = dir / "inbox";
    fs::create_directories(inbox);
    const auto source = dir / "big.bin";
    const std::uint64_t size = 1024 * kMiB;
    const auto digest = write_pattern_file(source, size, 77);
    const auto ids = PeerIdentities::fresh();

    PeerPair run(ids, inbox, source, false, false);
    ASSERT_FALSE(run.port.empty());
    const auto received = run.receiver.line_starting("received ");

    ASSERT_TRUE(received);
    if (field(*received, "result") != "ok") {
        // The receiver's error is often only the echo of the sender's.
        while (auto line = run.sender->next_line(std::chrono::seconds(5))) {
            std::cout << "sender: " << *line << "\n";
        }
    }
    EXPECT_EQ(field(*received, "result"), "ok") << *received;
    EXPECT_EQ(field(*received, "data_frames"), "16384");
    EXPECT_EQ(run.sender->wait(), 0);
    EXPECT_EQ(run.receiver.wait(), 0);
    EXPECT_EQ(fs::file_size(inbox / "big.bin"), size);
    EXPECT_EQ(digest_of(inbox / "big.bin"), digest);
    EXPECT_FALSE(any_side_file(inbox / "big.bin"));
}

TEST(TwoProcesses, EitherSideKilledHalfwayResumesWithTheMissingChunksOnly) {
    struct Case {
        const char* name;
        bool kill_receiver;
    };
    const Case cases[] = {{"the receiver is killed", true}, {"the sender is killed", false}};
    const std::uint64_t size = 200 * kMiB;
    const std::uint32_t count = chunk_count_of(size);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const auto inbox = dir / "inbox";
        fs::create_directories(inbox);
        const auto source = dir / "resume.bin";
        const auto digest = write_pattern_file(source, size, 78);
        const auto target = inbox / "resume.bin";
        const auto ids = PeerIdentities::fresh();

        std::uint32_t held = 0;
        {
            PeerPair run(ids, inbox, source, c.kill_receiver, !c.kill_receiver);
            ASSERT_FALSE(run.port.empty());
            PeerProcess& victim = c.kill_receiver ? run.receiver : *run.sender;
            const auto seen = progress_passes(victim, size / 2);
            ASSERT_TRUE(seen);
            victim.kill();
            EXPECT_EQ(victim.wait(), -1);
            // The survivor fails on the broken connection.
            PeerProcess& survivor = c.kill_receiver ? *run.sender : run.receiver;
            EXPECT_EQ(survivor.wait(), 1);
            ASSERT_TRUE(all_side_files(target));
            held = held_chunks(target, count);
            ASSERT_LT(held, count);
            // The bitmap on disk lags what had been acknowledged by at most
            // the unflushed limit, however busy the machine or slow the disk:
            // a resume sends again at most that plus the window in flight.
            EXPECT_GE(std::uint64_t{held} * kChunk + kUnflushedCeiling, *seen)
                << "held " << held << " chunks";
        }

        PeerPair again(ids, inbox, source, false, false);
        const auto received = again.receiver.line_starting("received ");
        ASSERT_TRUE(received);
        EXPECT_EQ(field(*received, "result"), "ok") << *received;
        EXPECT_EQ(field(*received, "chunks_held"), std::to_string(held));
        EXPECT_EQ(field(*received, "data_frames"), std::to_string(count - held));
        EXPECT_EQ(again.sender->wait(), 0);
        EXPECT_EQ(digest_of(target), digest);
        EXPECT_FALSE(any_side_file(target));
    }
}

}  // namespace
}  // namespace crvn::tcp_transfer
