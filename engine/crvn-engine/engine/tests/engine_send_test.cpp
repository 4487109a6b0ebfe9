// Sends between two engines on loopback, straight or through an in-process
// relay, read as the window reads them: the snapshot document the export
// hands out.
#include <crvn/tcp_transfer/sender.h>
#include <crvn/test_support/let_in.h>
#include <crvn/test_support/stalled_source.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "net_services.h"

namespace crvn::engine {
namespace {

using nlohmann::json;
using test_support::Stall;
using test_support::StalledSource;

json snapshot_of(const Engine& e) {
    return json::parse(snapshot_to_json(e.transfer_snapshot()));
}

// The headline or any session still says the batch moves.
bool reads_transferring(const json& snapshot) {
    if (snapshot["phase"] == "transferring")
        return true;
    for (const auto& s : snapshot["sessions"]) {
        if (s["phase"] == "transferring")
            return true;
    }
    return false;
}

// The headline names `phase` and no session is left: what the window shows
// once the batch is over.
bool ended_as(const json& snapshot, const std::string& phase) {
    return snapshot["phase"] == phase && snapshot["sessions"].empty();
}

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const fs::path& path, std::size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// Lets a held call go when the test leaves, whichever way it leaves.
struct ReleaseAtEnd {
    std::shared_ptr<Stall> stall;
    bool released = false;
    void release() {
        if (!released) {
            released = true;
            stall->release.set_value();
        }
    }
    ~ReleaseAtEnd() { release(); }
};

// How A reaches B: straight over loopback, or through a relay session B
// has joined (a new one for every batch, as the window asks for it).
enum class Route { Lan, Relay };

const char* route_name(Route route) {
    return route == Route::Lan ? "Lan" : "Relay";
}
void PrintTo(Route route, std::ostream* out) {
    *out << route_name(route);
}

class SendsBetweenEngines : public TwoEngines, public ::testing::WithParamInterface<Route> {
  protected:
    void SetUp() override {
        TwoEngines::SetUp();
        if (GetParam() == Route::Relay) {
            ::setenv("CRVN_RELAY_CREDENTIAL", kRelayCredential.c_str(), 1);
            relay_.emplace();
            relay_->start();
        }
    }
    void TearDown() override {
        TwoEngines::TearDown();
        relay_.reset();
        ::unsetenv("CRVN_RELAY_CREDENTIAL");
    }
    // Pairs A and B on loopback; on the relay route both then use the relay
    // (a fatal failure when either refuses it).
    void pair_on_route() {
        pair_two();
        if (HasFatalFailure() || !relay_)
            return;
        for (Engine* e : {a_, b_}) {
            ASSERT_TRUE(e->set_connected(R"({"relay":true})"));
            e->set_relay_endpoint(relay_->relay_endpoint());
        }
    }
    // A's send to B as the window asks for it: the items with the names
    // the engine gives them. On the LAN route A's queue worker for B is
    // first done with the batch before: one queued while it winds up waits
    // out the pause between batches on the hub's clock, which nothing moves
    // here.
    bool send_to_b(const std::vector<std::string>& paths) {
        if (!relay_) {
            if (!until({a_}, [&] { return !a_->hub_state()->has_queue_worker(b_id_); }))
                return false;
            std::vector<transfer_hub::SendFileItem> items;
            for (const auto& p : paths)
                items.push_back({p, ""});
            return a_->send_files_named(items, b_id_).has_value();
        }
        const auto sid = b_->allocate_relay_session();
        if (!sid || !b_->join_relay_session(*sid))
            return false;
        return a_->send_files_relay(*sid, paths, b_id_).has_value();
    }
    // What B logs once it is done with a connection that ended in failure.
    std::string receiver_failure_logged() const {
        return relay_ ? "relay inbound failed" : "inbound transfer failed";
    }
    // Polls both as the window does, answering B's offers with Accept.
    bool until_accepting(const std::function<bool()>& done) {
        return until(
            {a_, b_},
            [&] {
                if (!b_->hub_state()->pending_offers().empty())
                    (void)b_->accept_offer(std::nullopt);
                return done();
            },
            std::chrono::seconds(90));
    }
    std::optional<NetServices> relay_;
};

// A file whose disk holds the sender up (its open, a small file's read, a
// chunk read part-way through a streamed file, the look at a file read
// ahead) and the user cancels on A: A's document says canceled; B's says
// the batch failed where its offer had come (the wire has no word for the
// sender's cancel: B reads its sender gone), and where none had, still
// what it said before; neither says transferring, and a new send to B goes
// through while the held call still waits on its disk. The same over a
// relay, which passes A's going as an end of stream, not a reset.
TEST_P(SendsBetweenEngines, ACancelEndsTheBatchInBothDocumentsWhateverTheDiskHoldsUp) {
    pair_on_route();
    if (HasFatalFailure())
        return;
    const std::uint64_t streamed = tcp_transfer::kInMemoryLimit + 8 * proto::kChunkSize;
    const auto any_read = [](std::size_t, std::uint64_t) { return true; };
    const auto chunk_part_way = [](std::size_t len, std::uint64_t offset) {
        return len == proto::kChunkSize && offset >= 4 * proto::kChunkSize;
    };
    struct Case {
        const char* what;
        std::vector<std::uint64_t> sizes;
        std::size_t stalled;
        bool on_open;
        StalledSource::Holds holds;
        StalledSource::HoldsStat holds_stat;
        bool receiver_had_batch;
    };
    const Case cases[] = {
        {"the first file's open", {200000}, 0, true, nullptr, nullptr, false},
        {"a small file's read", {200000}, 0, false, any_read, nullptr, false},
        {"a later file's open", {200000, 3000}, 1, true, nullptr, nullptr, true},
        {"a streamed file's read part-way", {streamed}, 0, false, chunk_part_way, nullptr, true},
        {"the look at a file read ahead",
         {200000, 3000},
         1,
         false,
         nullptr,
         [](int looks_before, bool read_before) { return looks_before == 1 && !read_before; },
         true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++round;
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            const auto path = root_ / ("held" + std::to_string(round) + "-" + std::to_string(i));
            if (c.sizes[i] > tcp_transfer::kInMemoryLimit) {
                std::ofstream(path).close();
                fs::resize_file(path, c.sizes[i]);  // sparse, so quick
            } else {
                write_bytes(path, c.sizes[i], static_cast<char>('a' + round + i));
            }
            paths.push_back(path.string());
        }
        if (c.holds_stat) {
            // Only a file left alone for a while is read ahead.
            ASSERT_TRUE(until(
                {a_, b_}, [&] { return test_support::settled_for_read_ahead(paths[c.stalled]); }));
        }
        ReleaseAtEnd guard{std::make_shared<Stall>()};
        const auto& stall = guard.stall;
        a_->hub_state()->source_opener =
            test_support::stalled_opener(stall, paths[c.stalled], c.on_open, c.holds, c.holds_stat);

        const auto sent_before = a_->hub_state()->transfer_counters().files_sent.load();
        const json b_before = snapshot_of(*b_);
        log::ScopedTestSink sink;
        ASSERT_TRUE(send_to_b(paths));
        // B has let A in (before its offer, when none came), and is done with
        // the connection once it logs its end.
        ASSERT_TRUE(until_accepting([&] {
            return stall->entered.load() &&
                   a_->hub_state()->transfer_counters().files_sent.load() ==
                       sent_before + c.stalled &&
                   test_support::let_in_by_receiver(sink);
        }));
        ASSERT_TRUE(a_->cancel_transfer());
        json a_doc;
        json b_doc;
        EXPECT_TRUE(until_accepting([&] {
            a_doc = snapshot_of(*a_);
            b_doc = snapshot_of(*b_);
            return ended_as(a_doc, "canceled") && sink.contains(receiver_failure_logged()) &&
                   ended_as(b_doc, c.receiver_had_batch ? std::string("failed")
                                                        : b_before["phase"].get<std::string>());
        })) << "A: "
            << a_doc.dump() << "\nB: " << b_doc.dump();
        if (!c.receiver_had_batch) {
            EXPECT_EQ(b_doc["totalBytes"], b_before["totalBytes"]) << b_doc.dump();
            EXPECT_EQ(b_doc["sessionPaths"], b_before["sessionPaths"]) << b_doc.dump();
        }
        EXPECT_FALSE(reads_transferring(a_doc)) << a_doc.dump();
        EXPECT_FALSE(reads_transferring(b_doc)) << b_doc.dump();
        EXPECT_FALSE(stall->closed());  // the call still holds the file

        // Two files, so the second is opened and read ahead beside the held
        // calls.
        const auto next = root_ / ("next" + std::to_string(round) + ".bin");
        const auto after = root_ / ("after" + std::to_string(round) + ".bin");
        write_bytes(next, 70000, 'n');
        write_bytes(after, 3000, 'z');
        ASSERT_TRUE(send_to_b({next.string(), after.string()}));
        EXPECT_TRUE(until_accepting([&] {
            a_doc = snapshot_of(*a_);
            b_doc = snapshot_of(*b_);
            return ended_as(a_doc, "completed") && ended_as(b_doc, "completed");
        })) << "A: "
            << a_doc.dump() << "\nB: " << b_doc.dump();
        EXPECT_FALSE(stall->closed());
        const auto landed = b_doc["sessionPaths"].get<std::vector<std::string>>();
        ASSERT_EQ(landed.size(), 2u) << b_doc.dump();
        EXPECT_EQ(contents_of(landed[0]), contents_of(next));
        EXPECT_EQ(contents_of(landed[1]), contents_of(after));

        guard.release();
        EXPECT_TRUE(until({a_}, [&] { return stall->closed(); }));
        a_->hub_state()->source_opener = nullptr;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, SendsBetweenEngines, ::testing::Values(Route::Lan, Route::Relay),
                         [](const ::testing::TestParamInfo<Route>& info) {
                             return std::string(route_name(info.param));
                         });

}  // namespace
}  // namespace crvn::engine
