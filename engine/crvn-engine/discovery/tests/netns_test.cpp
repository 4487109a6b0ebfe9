// Devices as crvn_discovery_driver processes, each in a network namespace of
// its own on one private bridge: beacons, DNS-SD with UDP 39552 dropped, an
// independent mDNS stack (python3-zeroconf) both ways and beside ours,
// second-hand gossip peers and their prune, and a pairing offer whose
// acknowledgement comes back while a third device's forged one is dropped.
// Needs root; every wait is on an output line with a deadline.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "driver_process.h"

namespace crvn::hub_driver {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DiscoveryNetns : public ::testing::Test {
  protected:
    void start_hosts(int count) {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to make network namespaces";
        }
        static std::atomic<int> counter{0};
        name_ = "dv" + std::to_string(::getpid() % 100000) + std::to_string(counter++ % 10);
        hosts_ = std::make_unique<NetnsHosts>(CRVN_NETNS_SCRIPT, name_, count, 62);
        if (!hosts_->error().empty()) {
            GTEST_SKIP() << "ip netns failed: " << hosts_->error();
        }
        dir_ = fs::temp_directory_path() / name_;
        fs::create_directories(dir_);
    }
    void TearDown() override {
        devices_.clear();
        hosts_.reset();
        if (!dir_.empty()) {
            fs::remove_all(dir_);
        }
    }
    DriverProcess& device(int i) {
        DriverConfig config;
        config.program = CRVN_DISCOVERY_DRIVER;
        config.netns = hosts_->host(i);
        config.seed_hex = "dev" + std::to_string(i);
        config.data = dir_ / ("d" + std::to_string(i));
        config.quiet = true;
        devices_.push_back(std::make_unique<DriverProcess>(config));
        EXPECT_TRUE(devices_.back()->ready()) << "device " << i << " did not start";
        return *devices_.back();
    }
    static std::optional<std::string> wait_seen(DriverProcess& d, const std::string& id,
                                                const std::string& extra,
                                                std::chrono::milliseconds limit) {
        return d.wait_for(
            [&](const std::string& line) {
                return line.starts_with("seen id=" + id + " ") &&
                       line.find(extra) != std::string::npos;
            },
            limit);
    }
    bool nft(int host, const std::string& rule) {
        const std::string ns = hosts_->host(host);
        run_command({"ip", "netns", "exec", ns, "nft", "add", "table", "inet", "crvn_test"});
        run_command({"ip", "netns", "exec", ns, "nft", "add", "chain", "inet", "crvn_test", "input",
                     "{ type filter hook input priority 0; }"});
        return run_command(
                   {"sh", "-c",
                    "ip netns exec " + ns + " nft add rule inet crvn_test input " + rule}) == 0;
    }

    std::string name_;
    fs::path dir_;
    std::unique_ptr<NetnsHosts> hosts_;
    std::vector<std::unique_ptr<DriverProcess>> devices_;
};

// A child process in a namespace (python3-zeroconf), killed on destruction.
class Probe {
  public:
    Probe(const std::string& netns, std::vector<std::string> args) {
        std::vector<std::string> argv{
            "ip", "netns", "exec", netns, "/usr/bin/python3", CRVN_ZEROCONF_PROBE};
        argv.insert(argv.end(), args.begin(), args.end());
        int in[2];
        if (::pipe(in) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::close(in[1]);
            std::vector<char*> raw;
            for (auto& a : argv) {
                raw.push_back(a.data());
            }
            raw.push_back(nullptr);
            ::execvp(raw[0], raw.data());
            ::_exit(127);
        }
        ::close(in[0]);
        stdin_ = in[1];
    }
    ~Probe() {
        if (stdin_ >= 0) {
            ::close(stdin_);
        }
        if (pid_ > 0) {
            int status = 0;
            for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
                ::usleep(100'000);  // waiting for the child to end, not a time rule
            }
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }
    // The exit status once it ended by itself.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

TEST_F(DiscoveryNetns, BeaconsFindEachOther) {
    start_hosts(2);
    auto& one = device(1);
    auto& two = device(2);
    EXPECT_TRUE(wait_seen(one, two.id(), "host=" + hosts_->address(2), 5s));
    EXPECT_TRUE(wait_seen(two, one.id(), "host=" + hosts_->address(1), 5s));
}

TEST_F(DiscoveryNetns, DnsSdCarriesDiscoveryWithoutUdpAndBesideAnotherStack) {
    start_hosts(3);
    ASSERT_TRUE(nft(1, "udp dport 39552 drop"));
    ASSERT_TRUE(nft(2, "udp dport 39552 drop"));
    auto& one = device(1);
    auto& two = device(2);
    // Another mDNS responder in device 2's namespace, registering its own instance.
    const std::string zc_id = "7e57ab1e-0000-4000-8000-000000000001";
    Probe other(hosts_->host(2), {"register", zc_id, "Zeroconf Peer", hosts_->address(2)});
    EXPECT_TRUE(wait_seen(one, two.id(), "via=mdns", 20s));
    EXPECT_TRUE(wait_seen(two, one.id(), "via=mdns", 20s));
    EXPECT_TRUE(wait_seen(one, zc_id, "name=Zeroconf Peer", 20s));
    // An independent browser in the third namespace sees ours with its TXT keys.
    Probe browser(hosts_->host(3), {"browse", one.id(), "20"});
    EXPECT_EQ(browser.wait(), 0);
}

TEST_F(DiscoveryNetns, GossipGivesSecondHandPeersThatPruneSooner) {
    start_hosts(3);
    // Device 3 hears only device 2, and neither 1 nor 2 hears device 3, so no
    // one forwards device 1's own beacons to device 3: only gossip tells of it.
    ASSERT_TRUE(nft(3, "ip saddr " + hosts_->address(1) + " drop"));
    ASSERT_TRUE(nft(2, "ip saddr " + hosts_->address(3) + " drop"));
    ASSERT_TRUE(nft(1, "ip saddr " + hosts_->address(3) + " drop"));
    auto& one = device(1);
    device(2);
    auto& three = device(3);
    ASSERT_TRUE(wait_seen(three, one.id(), "via=gossip second=1", 20s)) << [&] {
        std::string all;
        for (const auto& l : three.lines()) {
            all += l + "\n";
        }
        return all;
    }();
    const auto gone =
        three.wait_for([&](const std::string& line) { return line == "gone id=" + one.id(); }, 70s);
    EXPECT_TRUE(gone) << "a second-hand peer heard of once is pruned";
}

TEST_F(DiscoveryNetns, PairingOfferAndAcknowledgementWhileAForgedOneIsDropped) {
    start_hosts(3);
    auto& one = device(1);
    auto& two = device(2);
    auto& three = device(3);
    ASSERT_TRUE(wait_seen(one, two.id(), "host=", 5s));
    ASSERT_TRUE(one.command("offer " + two.id() + " 482913"));
    ASSERT_TRUE(two.wait_for_prefix("inbound from=" + one.id(), 5s));
    ASSERT_TRUE(three.command("forge-ack " + one.id() + " 482913 " + hosts_->address(1)));
    ASSERT_TRUE(two.command("ack"));
    const auto paired = one.wait_for_prefix("paired from=", 5s);
    ASSERT_TRUE(paired);
    EXPECT_EQ(*paired, "paired from=" + two.id());
    for (const auto& line : one.lines()) {
        EXPECT_NE(line, "paired from=" + three.id());
    }
}

}  // namespace
}  // namespace crvn::hub_driver
