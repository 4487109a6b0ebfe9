// The driver harness itself: a driver that has died fails the test's
// commands, it never takes the test process down with it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "driver_process.h"

namespace crvn::hub_driver {
namespace {

TEST(DriverProcess, ACommandToADriverThatHasEndedFailsWithoutAReply) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("crvn-driver-harness-" + std::to_string(::getpid()));
    DriverConfig config;
    // Ends at once: no "ready" line, and nothing reads its input any more.
    config.program = "/bin/true";
    config.data = dir / "dev";
    DriverProcess driver(config);
    EXPECT_FALSE(driver.ready());
    std::string error;
    EXPECT_FALSE(driver.command("status", &error));
    EXPECT_EQ(error, "no reply");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace crvn::hub_driver
