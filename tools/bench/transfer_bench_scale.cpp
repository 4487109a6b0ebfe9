// transfer_bench --hub --scale N[,N...] --size BYTES [--limit SECONDS] [--dir DIR] [--keep]
//
// How the cost of a file grows with its batch: for each N, two fresh hubs
// (crvn_hub_driver processes in network namespaces of their own, as --hub
// runs them) and one batch of N files of BYTES each, sent and accepted. Per
// N it prints, one key=value per line with the prefix "nN_":
//   offer_s       from the send command to the receiver seeing the offer
//   seconds       from the accept to the receiver's session ending completed
//   files_per_s   files over those seconds (the rate once running)
//   sender_peak_kb / receiver_peak_kb     peak resident memory (VmHWM)
//   sender_peak_kb_per_file / receiver_peak_kb_per_file
//                 the peak beyond the resident memory before the batch, per file
//   sender_kb_per_file / receiver_kb_per_file
//                 resident memory a second after the batch beyond that before
//                 it, per file (what the batch did not give back)
//   sender_at_peak_*_kb
//                 where the sender's resident memory lay at the highest of
//                 its samples (one each 100 ms while the batch runs), from
//                 /proc/PID/smaps: main_arena ([heap]), thread_arenas (the
//                 64 MiB-aligned heaps of glibc's per-thread arenas), stacks,
//                 other_anon (blocks mapped one by one), files (code and
//                 data of the program and its libraries); and beside it the
//                 allocator's own account at that moment (the driver's
//                 "heap" line: in_use, free_main, free_threads, mmapped);
//                 sender_at_peak_s, when that was (from the send command)
// and at the end rate_ratio= (the largest batch's files_per_s over the
// smallest one's). A batch still running after --limit seconds (default
// 3600) is stopped: it prints the files landed so far, the rate that makes,
// and incomplete=1.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "transfer_bench_hub.h"

namespace crvn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using hub_driver::DriverConfig;
using hub_driver::DriverProcess;
using hub_driver::fields_of;
using hub_driver::NetnsHosts;

constexpr std::uint16_t kPort = 39551;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM), 0 when unreadable.
long status_kb(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stol(line.substr(key.size() + 1));
        }
    }
    return 0;
}

std::uint64_t files_in(const fs::path& dir) {
    std::uint64_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (it->is_regular_file(ec) && name.find(".crvn.") == std::string::npos) {
            ++n;
        }
    }
    return n;
}

// Resident kB of one process, by kind of mapping.
struct Residence {
    long rss = 0;
    long main_arena = 0;
    long thread_arenas = 0;
    long stacks = 0;
    long other_anon = 0;
    long files = 0;
};

Residence residence_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    Residence r;
    long* kind = nullptr;
    std::uint64_t previous_end = 0;
    bool previous_guard = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
            line.find('-') < line.find(' ')) {
            std::istringstream head(line);
            std::string range, perms, offset, dev, inode, path;
            head >> range >> perms >> offset >> dev >> inode;
            std::getline(head >> std::ws, path);
            const auto dash = range.find('-');
            const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
            const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
            const bool guarded = previous_guard && previous_end == start;
            if (path == "[heap]") {
                kind = &r.main_arena;
            } else if (path == "[stack]") {
                kind = &r.stacks;
            } else if (!path.empty()) {
                kind = &r.files;
            } else if (start % (std::uint64_t{64} << 20) == 0) {
                // glibc places each per-thread arena heap on a 64 MiB boundary.
                kind = &r.thread_arenas;
            } else if (guarded && end - start >= (std::uint64_t{8} << 20) - 4096) {
                // A thread's stack: its size (8 MiB) right above a guard page.
                kind = &r.stacks;
            } else {
                kind = &r.other_anon;
            }
            previous_guard = perms.rfind("---", 0) == 0 && end - start == 4096;
            previous_end = end;
        } else if (line.rfind("Rss:", 0) == 0 && kind != nullptr) {
            const long kb = std::stol(line.substr(4));
            *kind += kb;
            r.rss += kb;
        }
    }
    return r;
}

struct ScaleRun {
    double offer_s = -1;
    double seconds = -1;
    std::uint64_t landed = 0;
    bool complete = false;
    long sender_peak_kb = 0;
    long receiver_peak_kb = 0;
    double sender_kb_per_file = 0;
    double receiver_kb_per_file = 0;
    double sender_peak_kb_per_file = 0;
    double receiver_peak_kb_per_file = 0;
    Residence sender_at_peak;
    double sender_peak_s = 0;
    std::map<std::string, std::string> heap_at_peak;
};

std::optional<ScaleRun> run_batch(const NetnsHosts& hosts, const fs::path& dir, std::uint64_t count,
                                  std::uint64_t size, double limit_s) {
    fs::create_directories(dir / "files");
    std::string send;
    const std::string content(size, 'x');
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06llu.bin", static_cast<unsigned long long>(i));
        const fs::path path = dir / "files" / name;
        std::ofstream(path, std::ios::binary) << content;
        send += " " + path.string();
    }
    ::sync();
    auto config = [&](int i) {
        DriverConfig c;
        // CRVN_BENCH_DRIVER: another build's driver (one kept from before a change).
        const char* driver = std::getenv("CRVN_BENCH_DRIVER");
        c.program = driver != nullptr ? driver : CRVN_HUB_DRIVER;
        c.netns = hosts.host(i);
        c.seed_hex = std::string(64, static_cast<char>('0' + i));
        c.data = dir / ("dev" + std::to_string(i));
        c.port = kPort;
        c.quiet = std::getenv("CRVN_BENCH_LOG") == nullptr;
        // CRVN_BENCH_HEAPTRACK=DIR: both drivers run under heaptrack, its
        // files in DIR (the memory figures are then heaptrack's own process).
        if (const char* heap = std::getenv("CRVN_BENCH_HEAPTRACK")) {
            c.wrapper = {
                "heaptrack", "-o",
                (fs::path(heap) / ("n" + std::to_string(count) + "-dev" + std::to_string(i)))
                    .string()};
        }
        return c;
    };
    DriverProcess sender(config(1));
    DriverProcess receiver(config(2));
    if (!sender.ready() || !receiver.ready()) {
        std::cerr << "a driver did not start\n";
        return std::nullopt;
    }
    const std::string binding(64, 'b');
    const std::string at_sender = hosts.address(1) + " " + std::to_string(kPort);
    const std::string at_receiver = hosts.address(2) + " " + std::to_string(kPort);
    bool ok = sender.command("trust " + receiver.id() + " " + receiver.pubkey() + " " + binding) &&
              sender.command("peer " + receiver.id() + " " + at_receiver) &&
              receiver.command("trust " + sender.id() + " " + sender.pubkey() + " " + binding) &&
              receiver.command("peer " + sender.id() + " " + at_sender);
    const std::size_t verdict_from = sender.line_count();
    ok = ok && sender.command("probe " + receiver.id() + " " + at_receiver);
    const auto verdict = sender.wait_for_prefix("verdict ", 20s, verdict_from);
    if (!ok || !verdict || verdict->find(" trusted") == std::string::npos) {
        std::cerr << "devices could not be set up: "
                  << (!ok       ? std::string("a set-up command failed")
                      : verdict ? *verdict
                                : std::string("no verdict"))
                  << "\n";
        return std::nullopt;
    }
    ScaleRun run;
    const long sender_before = status_kb(sender.pid(), "VmRSS");
    const long receiver_before = status_kb(receiver.pid(), "VmRSS");
    const std::size_t from = receiver.line_count();
    const auto start = Clock::now();
    sender.send("send " + receiver.id() + " " + at_receiver + send);
    send.clear();
    send.shrink_to_fit();
    // The sender's memory while the batch runs; at each new high, the
    // allocator's account too (the sampler is the only writer to the sender
    // until it stops).
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
        while (sampling.load()) {
            const Residence now = residence_of(sender.pid());
            if (now.rss > run.sender_at_peak.rss) {
                run.sender_at_peak = now;
                run.sender_peak_s = seconds_since(start);
                const std::size_t heap_from = sender.line_count();
                if (sender.command("heap", nullptr, 10s)) {
                    if (const auto line = sender.wait_for_prefix("heap ", 1s, heap_from)) {
                        run.heap_at_peak = fields_of(*line);
                    }
                }
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto stop_sampling = [&] {
        if (sampler.joinable()) {
            sampling.store(false);
            sampler.join();
        }
    };
    const auto offer = receiver.wait_for_prefix("offer ", 600s, from);
    if (!offer) {
        stop_sampling();
        std::cerr << "no offer\n";
        return std::nullopt;
    }
    run.offer_s = seconds_since(start);
    const auto accepted = Clock::now();
    receiver.send("accept");
    const auto limit = std::chrono::milliseconds(static_cast<long long>(limit_s * 1000));
    const auto end = receiver.wait_for(
        [](const std::string& l) { return l.rfind("session_end ", 0) == 0; }, limit, from);
    run.seconds = seconds_since(accepted);
    stop_sampling();
    run.complete = end && fields_of(*end)["phase"] == "completed";
    run.landed = run.complete ? count : files_in(dir / "dev2" / "inbox");
    if (!end) {
        sender.send("cancel");
    }
    // Memory after the batch, once the hubs have let go of it.
    std::this_thread::sleep_for(1s);
    run.sender_peak_kb = status_kb(sender.pid(), "VmHWM");
    run.receiver_peak_kb = status_kb(receiver.pid(), "VmHWM");
    const auto per_file = [&](long before, long after) {
        return static_cast<double>(after - before) /
               static_cast<double>(std::max<std::uint64_t>(count, 1));
    };
    run.sender_peak_kb_per_file = per_file(sender_before, run.sender_peak_kb);
    run.receiver_peak_kb_per_file = per_file(receiver_before, run.receiver_peak_kb);
    run.sender_kb_per_file = per_file(sender_before, status_kb(sender.pid(), "VmRSS"));
    run.receiver_kb_per_file = per_file(receiver_before, status_kb(receiver.pid(), "VmRSS"));
    return run;
}

}  // namespace

bool wants_scale_mode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--scale") {
            return true;
        }
    }
    return false;
}

int run_scale_bench(int argc, char** argv) {
    std::vector<std::uint64_t> counts;
    std::uint64_t size = 12;
    double limit_s = 3600;
    fs::path dir;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        try {
            if (arg == "--hub") {
                continue;
            }
            if (arg == "--scale" && i + 1 < argc) {
                std::stringstream in(argv[++i]);
                std::string part;
                while (std::getline(in, part, ',')) {
                    counts.push_back(std::stoull(part));
                }
            } else if (arg == "--size" && i + 1 < argc) {
                size = std::stoull(argv[++i]);
            } else if (arg == "--limit" && i + 1 < argc) {
                limit_s = std::stod(argv[++i]);
            } else if (arg == "--dir" && i + 1 < argc) {
                dir = argv[++i];
            } else if (arg == "--keep") {
                keep = true;
            } else if (arg == "--cpus" && i + 1 < argc) {
                ++i;  // applied by main
            } else {
                throw std::invalid_argument(arg);
            }
        } catch (...) {
            std::cerr << "usage: transfer_bench --hub --scale N[,N...] [--size BYTES] "
                         "[--limit SECONDS] [--dir DIR] [--keep]\n";
            return 2;
        }
    }
    if (counts.empty()) {
        counts = {1000, 10000, 100000};
    }
    if (::geteuid() != 0) {
        std::cerr << "transfer_bench --hub needs root (network namespaces)\n";
        return 1;
    }
    const bool own_dir = dir.empty();
    if (own_dir) {
        dir = fs::temp_directory_path() / ("crvn-scale-bench-" + std::to_string(::getpid()));
    }
    NetnsHosts hosts(CRVN_NETNS_SCRIPT, "ts" + std::to_string(::getpid() % 100000), 2, 63);
    if (!hosts.error().empty()) {
        std::cerr << hosts.error() << "\n";
        return 1;
    }
    std::printf("size=%llu\n", static_cast<unsigned long long>(size));
    std::vector<double> rates;
    int status = 0;
    for (const auto count : counts) {
        const fs::path run_dir = dir / ("n" + std::to_string(count));
        const auto run = run_batch(hosts, run_dir, count, size, limit_s);
        if (!keep) {
            std::error_code ec;
            fs::remove_all(run_dir, ec);
        }
        if (!run) {
            status = 1;
            continue;
        }
        const double rate = static_cast<double>(run->landed) / std::max(run->seconds, 1e-9);
        rates.push_back(rate);
        const std::string p = "n" + std::to_string(count) + "_";
        std::printf("%soffer_s=%.2f\n", p.c_str(), run->offer_s);
        std::printf("%sseconds=%.2f\n", p.c_str(), run->seconds);
        std::printf("%sfiles_landed=%llu\n", p.c_str(),
                    static_cast<unsigned long long>(run->landed));
        std::printf("%sfiles_per_s=%.1f\n", p.c_str(), rate);
        std::printf("%ssender_peak_kb=%ld\n", p.c_str(), run->sender_peak_kb);
        std::printf("%sreceiver_peak_kb=%ld\n", p.c_str(), run->receiver_peak_kb);
        std::printf("%ssender_peak_kb_per_file=%.3f\n", p.c_str(), run->sender_peak_kb_per_file);
        std::printf("%sreceiver_peak_kb_per_file=%.3f\n", p.c_str(),
                    run->receiver_peak_kb_per_file);
        std::printf("%ssender_kb_per_file=%.3f\n", p.c_str(), run->sender_kb_per_file);
        std::printf("%sreceiver_kb_per_file=%.3f\n", p.c_str(), run->receiver_kb_per_file);
        const auto& at = run->sender_at_peak;
        for (const auto& [key, kb] :
             {std::pair{"rss", at.rss}, std::pair{"main_arena", at.main_arena},
              std::pair{"thread_arenas", at.thread_arenas}, std::pair{"stacks", at.stacks},
              std::pair{"other_anon", at.other_anon}, std::pair{"files", at.files}}) {
            std::printf("%ssender_at_peak_%s_kb=%ld\n", p.c_str(), key, kb);
        }
        std::printf("%ssender_at_peak_s=%.2f\n", p.c_str(), run->sender_peak_s);
        for (const char* key : {"arenas", "in_use", "free_main", "free_threads", "mmapped"}) {
            const auto it = run->heap_at_peak.find(key);
            if (it == run->heap_at_peak.end()) {
                continue;
            }
            const long long value = std::atoll(it->second.c_str());
            if (std::string(key) == "arenas") {
                std::printf("%ssender_at_peak_arenas=%lld\n", p.c_str(), value);
            } else {
                std::printf("%ssender_at_peak_heap_%s_kb=%lld\n", p.c_str(), key, value / 1024);
            }
        }
        if (!run->complete) {
            std::printf("%sincomplete=1\n", p.c_str());
        }
        std::fflush(stdout);
    }
    if (rates.size() >= 2 && rates.front() > 0) {
        std::printf("rate_ratio=%.3f\n", rates.back() / rates.front());
    }
    if (own_dir && !keep) {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return status;
}

}  // namespace crvn::bench
