/*
 * Runs each test device as a separate process that is steered by text commands and judged by the
 * lines it prints. A scenario calls start, then pair_up and probe, notes line_count on the devices
 * it will watch, issues a command, and waits for lines from the noted position on, so that output
 * of an earlier step cannot satisfy a later wait. The device number fixes the host, seed and data
 * folder, so calling start again with the same number brings the same device back with what it had
 * on disk.
 */
#pragma once
// The devices of the hub scenarios: crvn_hub_driver processes, each in a
// network namespace of its own on a private bridge, and the steps the
// scenarios share (trust, probe, send, wait for a session's end).

#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"

namespace crvn::hub_driver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::uint16_t kPort = 39551;
// Parentheses matter here: with braces this would be a two-character string, not 64 times 'b'.
inline const std::string kBinding(64, 'b');

// Device 1 gets 64 times '1'. Only numbers 0 to 9 give a digit, and a restarted device gets the
// same seed as before.
inline std::string seed_hex(int device) {
    return std::string(64, static_cast<char>('0' + device));
}

// A file that cannot be opened yields the digest of no data, not an error, so it differs from that
// of a non-empty original.
inline std::string digest_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    crypto::Sha256 sha;
    std::vector<char> block(1 << 20);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes still count: 15 MiB + 12345 gives fifteen full blocks, then 12345 bytes, and the
        // loop ends.
        const auto n = static_cast<std::size_t>(in.gcount());
        sha.update({reinterpret_cast<const std::uint8_t*>(block.data()), n});
    }
    return crypto::to_hex(sha.finish());
}

inline fs::path make_file(const fs::path& path, std::size_t size, std::uint32_t seed) {
    std::vector<char> bytes(size);
    std::mt19937 gen(seed);
    for (auto& b : bytes) {
        b = static_cast<char>(gen());
    }
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before its path is handed to a device.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));
    return path;
}

// The phases one session went through, in order, as its device printed them.
inline std::vector<std::string> phases_of(const std::vector<std::string>& lines,
                                          const std::string& id) {
    std::vector<std::string> phases;
    for (const auto& line : lines) {
        // Both prefixes are needed: "session " with its space does not match a "session_end "
        // line, which carries the final phase.
        if (line.rfind("session ", 0) != 0 && line.rfind("session_end ", 0) != 0) {
            continue;
        }
        const auto f = fields_of(line);
        // Repeats in a row count once: preparing, transferring, transferring, completed gives
        // three entries. A return to an earlier phase would show up again.
        if (f.count("id") && f.at("id") == id && f.count("phase") &&
            (phases.empty() || phases.back() != f.at("phase"))) {
            phases.push_back(f.at("phase"));
        }
    }
    return phases;
}

// Looks only at what has been printed so far and does not wait. To show that something did not
// happen, first wait for a line that would come after it.
inline bool any_since(const DriverProcess& device, std::size_t from, const std::string& prefix) {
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
            // A skip here leaves hosts_ null and dir_ empty, and TearDown still runs, so it has to
            // cope with both.
            GTEST_SKIP() << "needs root to make network namespaces";
        }
        static int counter = 0;
        // Process 4321 gives "h843210" for its first test and "h843211" for its second; the name
        // stays within eight characters.
        name_ = "h8" + std::to_string(::getpid() % 100000) + std::to_string(counter++ % 10);
        // host_count is virtual and so is asked here, not in a constructor, where a derived
        // class's answer would not be used yet.
        hosts_ = std::make_unique<NetnsHosts>(CRVN_NETNS_SCRIPT, name_, host_count(), 61);
        if (!hosts_->error().empty()) {
            GTEST_SKIP() << "ip netns failed: " << hosts_->error();
        }
        dir_ = fs::temp_directory_path() / ("crvn-e2e-" + name_);
        // A failed run keeps its folder, so one left under the same name is cleared first.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "files");
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& [i, device] : devices_) {
                const auto lines = device->lines();
                // The last 40 lines: of 100 lines, 60 to 99 are shown. The size check keeps the
                // unsigned subtraction from wrapping.
                const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
                for (std::size_t k = from; k < lines.size(); ++k) {
                    std::cerr << "dev" << i << "| " << lines[k] << "\n";
                }
            }
        }
        // Processes go before the namespaces they run in, and both before the folder they write
        // to.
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

    // `env`: NAME=value settings for the device's process.
    DriverProcess& start(int i, std::vector<std::string> env = {}) {
        DriverConfig config;
        config.env = std::move(env);
        config.program = CRVN_HUB_DRIVER;
        config.netns = hosts_->host(i);
        config.seed_hex = seed_hex(i);
        config.data = dir_ / ("dev" + std::to_string(i));
        config.port = kPort;
        auto& slot = devices_[i];
        // The old process must be gone before the new one is built. Assignment alone would build
        // the new one first, and two would share one port and data folder. References from an
        // earlier dev(i) end here.
        slot.reset();
        slot = std::make_unique<DriverProcess>(config);
        EXPECT_TRUE(slot->ready()) << "device " << i << " did not start";
        return *slot;
    }
    // Throws if device i was never started.
    DriverProcess& dev(int i) { return *devices_.at(i); }
    std::string addr(int i) const { return hosts_->address(i); }
    std::string where(int i) const { return addr(i) + " " + std::to_string(kPort); }
    fs::path inbox(int i) const { return dir_ / ("dev" + std::to_string(i)) / "inbox"; }

    // `self` trusts `peer` (with the shared binding) and knows its address.
    void trust(int self, int peer, bool with_binding = true) {
        // Both devices must be running, since the peer's id and key are read from its process. A
        // failed ASSERT leaves only this helper, not the calling test.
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
            // Taken anew in each round, so the previous round's "unknown" is not read again as the
            // new answer.
            const std::size_t from = dev(self).line_count();
            EXPECT_TRUE(dev(self).command("probe " + dev(peer).id() + " " + where(peer)));
            const auto verdict = dev(self).wait_for_prefix("verdict " + dev(peer).id(), 20s, from);
            const std::string answer = verdict ? verdict->substr(verdict->rfind(' ') + 1) : "none";
            // A missing verdict ends the loop as "none". The deadline is checked only after an
            // answer, so a round begun just before it may still wait its own 20 s.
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
            // Contents depend on position and size alone (seeds 7, 8, ...), so batches of equal
            // sizes hold equal bytes. A prefix of its own keeps a later batch from overwriting
            // these files.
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
                // Matches only the first phase, so `from` has to be noted before the send. A
                // missing field reads as empty and does not match; a timeout gives an empty id.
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
        // nullopt means no end was seen in time, which is different from a session that ended as
        // "failed" or "canceled".
        return line ? std::optional<std::string>(fields_of(*line)["phase"]) : std::nullopt;
    }
    std::map<std::string, std::string> stats(int i) {
        const std::size_t from = dev(i).line_count();
        dev(i).send("stats");
        const auto line = dev(i).wait_for_prefix("stats ", 10s, from);
        // After a timeout the map is empty, so at() on the result throws, while stat reads 0.
        return line ? fields_of(*line) : std::map<std::string, std::string>{};
    }
    std::uint64_t stat(int i, const std::string& key) {
        const auto s = stats(i);
        // A missing counter and a missing reply both read as 0, which polling loops take as "not
        // there yet".
        return s.count(key) ? std::stoull(s.at(key)) : 0;
    }

    std::string name_;
    std::unique_ptr<NetnsHosts> hosts_;
    fs::path dir_;
    // Declared after hosts_, so it is also destroyed before it.
    std::map<int, std::unique_ptr<DriverProcess>> devices_;
};

class HubE2EThree : public HubE2E {
  protected:
    int host_count() const override { return 3; }
};

}  // namespace crvn::hub_driver
