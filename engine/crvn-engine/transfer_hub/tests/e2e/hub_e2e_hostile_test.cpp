// A third host on the same LAN that floods a device's transfer port with
// connections that never authenticate: idle ones, and ones that send a Hello
// and then stall while the device's trust probe of them stalls as well. The
// device's trusted peer still sends to it, and a probe from it is answered.

#include "hub_e2e_fixture.h"

namespace crvn::hub_driver {
namespace {

using namespace std::chrono_literals;

class HubE2EHostile : public HubE2EThree {
  protected:
    // Host 3 floods device 2's port until it is destroyed.
    std::unique_ptr<DriverProcess> flood(int idle, int stalled) {
        DriverConfig config;
        config.netns = hosts_->host(3);
        config.data = dir_ / "hostile";
        config.argv = {"/usr/bin/python3", CRVN_HOSTILE_SCRIPT,    "--target", addr(2),
                       "--port",           std::to_string(kPort),  "--idle",   std::to_string(idle),
                       "--stalled",        std::to_string(stalled)};
        config.ready_prefix = "flooding ";
        return std::make_unique<DriverProcess>(config);
    }
};

TEST_F(HubE2EHostile, ATrustedPeerSendsThroughIdleAndStalledConnectionsOfAnotherHost) {
    struct Case {
        const char* name;
        int idle;
        int stalled;
    };
    // Idle ones would fill the listener's place for unauthenticated
    // connections; stalled ones, whose probe never comes back, its
    // admission slots.
    const Case cases[] = {{"500 idle", 500, 0}, {"stalled in the probe", 0, 20}};
    start(1);
    start(2);
    pair_up(1, 2);
    ASSERT_EQ(probe(1, 2), "trusted");
    int batch = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto hostile = flood(c.idle, c.stalled);
        ASSERT_TRUE(hostile->ready()) << "the hostile host did not start";
        for (int round = 0; round < 2; ++round, ++batch) {
            SCOPED_TRACE("round " + std::to_string(round));
            // The sender's own probe of the receiver is answered...
            ASSERT_EQ(probe(1, 2), "trusted");
            // ...and its batch is offered, accepted and received whole.
            const auto files = make_files({12 << 20, 300000}, "b" + std::to_string(batch) + "-");
            const std::size_t a_from = dev(1).line_count();
            const std::size_t b_from = dev(2).line_count();
            ASSERT_TRUE(dev(1).command(send_command(2, files)));
            ASSERT_TRUE(dev(2).wait_for_prefix("offer ", 30s, b_from)) << "no offer";
            ASSERT_TRUE(dev(2).command("accept"));
            const std::string out_id = next_session(1, "out", a_from);
            EXPECT_EQ(session_end(1, out_id, 60s), "completed");
            for (const auto& file : files) {
                EXPECT_EQ(digest_of(inbox(2) / file.filename()), digest_of(file)) << file;
            }
        }
        // The flood was kept up all along: its connections kept being
        // closed and made again.
        const auto held = hostile->wait_for_prefix("held ", 5s, hostile->line_count());
        ASSERT_TRUE(held);
        EXPECT_NE(fields_of(*held)["reopened"], "0") << *held;
    }
}

}  // namespace
}  // namespace crvn::hub_driver
