// A receiver killed outright the moment its sender reports a batch as sent:
// started again, it holds every file its sender counted as delivered.

#include "hub_e2e_fixture.h"

namespace crvn::hub_driver {
namespace {

using namespace std::chrono_literals;

TEST_F(HubE2E, AReceiverKilledAfterTheLastChunkHoldsEveryFileItsSenderCountsAsSent) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sizes;
        int runs;
    };
    // A tail of nearly one bitmap interval after the last periodic save; a
    // batch ending in a small file whose commit follows the Complete.
    const Case cases[] = {{"one large file", {(15u << 20) + 12345}, 20},
                          {"small files", {100000, 70000, 3000}, 10}};
    start(1);
    start(2);
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int completed = 0;
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            const auto files = make_files(
                c.sizes, std::string(c.sizes.size() > 1 ? "s" : "l") + std::to_string(run) + "-");
            const std::size_t a_from = dev(1).line_count();
            const std::size_t b_from = dev(2).line_count();
            ASSERT_TRUE(dev(1).command(send_command(2, files)));
            ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 60s, b_from));
            ASSERT_TRUE(dev(2).command("accept"));
            const std::string out_id = next_session(1, "out", a_from);
            ASSERT_FALSE(out_id.empty());
            const auto ended = session_end(1, out_id);
            // At once: whatever the receiver still had to do is lost.
            dev(2).kill_now();
            ASSERT_TRUE(ended);

            // Started again on its data folder, it finishes what it holds.
            start(2);
            if (*ended != "completed") {
                // Not counted as sent: a later send offers it again.
                continue;
            }
            ++completed;
            for (const auto& file : files) {
                const auto landed = inbox(2) / file.filename();
                ASSERT_TRUE(fs::exists(landed)) << file.filename() << " never finalized";
                EXPECT_EQ(digest_of(landed), digest_of(file)) << file.filename();
            }
        }
        EXPECT_GT(completed, 0);
    }
}

}  // namespace
}  // namespace crvn::hub_driver
