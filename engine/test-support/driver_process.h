#pragma once
// Running crvn_hub_driver processes from a test or a benchmark: test hosts
// in network namespaces (tools/netns/netns.sh), a driver started inside one
// with `ip netns exec`, its output lines collected by a reader thread, and
// waits on those lines with a deadline (never a fixed sleep).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace crvn::hub_driver {

// The fields of an output line, "key=value" words after its first word
// (a value runs to the next space; "name=" is the rest of the line).
std::map<std::string, std::string> fields_of(const std::string& line);

// Runs a program and returns its exit status (-1 when it could not start).
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// Hosts NAME-1 .. NAME-N on 10.SUBNET.0.0/24; taken down on destruction.
class NetnsHosts {
  public:
    NetnsHosts(std::filesystem::path script, std::string name, int count, int subnet);
    ~NetnsHosts();
    NetnsHosts(const NetnsHosts&) = delete;
    NetnsHosts& operator=(const NetnsHosts&) = delete;

    // Empty when the hosts are up, else why not.
    const std::string& error() const { return error_; }
    std::string host(int i) const { return name_ + "-" + std::to_string(i); }
    std::string address(int i) const {
        return "10." + std::to_string(subnet_) + ".0." + std::to_string(i);
    }
    // Drops inbound TCP to `port` on host i, and lifts that again.
    bool block(int i, std::uint16_t port) const;
    bool unblock(int i) const;

  private:
    std::filesystem::path script_;
    std::string name_;
    int count_;
    int subnet_;
    std::string error_;
};

struct DriverConfig {
    std::filesystem::path program;
    // Empty: run in this namespace.
    std::string netns;
    std::string seed_hex;
    std::filesystem::path data;
    std::string bind = "0.0.0.0";
    std::uint16_t port = 39551;
    bool quiet = false;
    // Another program in the driver's place (a hostile host's script): run
    // as given, its readiness the first line starting with `ready_prefix`.
    // Its stderr goes to `data` + ".stderr" too.
    std::vector<std::string> argv;
    std::string ready_prefix = "ready ";
    // NAME=value settings added to the program's environment (through env(1),
    // so they reach the program itself, not the namespace tool before it).
    std::vector<std::string> env;
    // A program the driver runs under (a heap profiler), given with its own
    // arguments before the driver's.
    std::vector<std::string> wrapper;
};

class DriverProcess {
  public:
    using Clock = std::chrono::steady_clock;
    using Match = std::function<bool(const std::string&)>;

    explicit DriverProcess(DriverConfig config);
    // Asks it to quit, then waits (a process that does not go is killed).
    ~DriverProcess();
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // The "ready" line's fields (id, pubkey, port); none if it never came.
    const std::optional<std::map<std::string, std::string>>& ready() const { return ready_; }
    std::string id() const;
    std::string pubkey() const;
    pid_t pid() const { return pid_; }

    void send(const std::string& command);
    // Sends the command and waits for its "ok"/"err" line; true for ok.
    bool command(const std::string& command, std::string* error = nullptr,
                 std::chrono::seconds limit = std::chrono::seconds(30));
    // The first line from `from` on (an index into lines()) that matches.
    std::optional<std::string> wait_for(const Match& match, std::chrono::milliseconds limit,
                                        std::size_t from = 0);
    std::optional<std::string> wait_for_prefix(const std::string& prefix,
                                               std::chrono::milliseconds limit,
                                               std::size_t from = 0);
    std::vector<std::string> lines() const;
    std::size_t line_count() const;
    // Kills it without a word (SIGKILL) and reaps it.
    void kill_now();
    bool running() const { return pid_ > 0; }

  private:
    void read_loop();
    void reap();

    DriverConfig config_;
    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
    std::thread reader_;
    std::optional<std::map<std::string, std::string>> ready_;
};

}  // namespace crvn::hub_driver
