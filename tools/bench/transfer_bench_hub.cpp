// transfer_bench --hub --size N[K|M|G] [--files F] [--rounds N] [--slow-flush MS]
//                [--slow-rate BPS]
//                 [--cpus LIST] [--keep] [--dir DIR] [--attack [--idle N] [--stalled M]]
//
// Two hosts in network namespaces on a private bridge (tools/netns, root
// only), each running a crvn_hub_driver with its own identity, trust rows
// and data folder. The sender probes, queues one batch of F files of N bytes
// and the receiver accepts the offer; the clock runs from the send command
// to the receiver's session ending completed, every file durable (data
// flushed, moved into place, its folder flushed) before that. Beside it, in
// the same run, a plain TCP copy of the batch's bytes between the same two
// namespaces and the SHA-256 speed of one core.
//
// Side by side, measured fairly as transfer_bench_fair.h says (a `sync` and
// the files read once before each timed step, the steps taking turns over
// --rounds rounds, default 3, one CPU set for every process): the batch
// through the hubs; the bound the disk under DIR sets on one durable commit
// per file (write, fdatasync, rename, folder flush, files of the same size;
// with a single file, the durable write of its bytes); where the OpenSSH
// server and client are installed, the same folder copied by
// scp -r -c aes256-gcm@openssh.com between the same two namespaces
// (transfer_bench_scp.cpp); and with a single file, the same file sent over
// one loopback connection by the per-file sender and receiver alone.
//
// --slow-flush MS preloads crvn_slow_flush.so into the receiving driver,
// so each of its flushes takes MS ms longer, and prints the bound with its
// flushes as much slower beside the figures; --slow-rate BPS makes each
// flush also cost the bytes written since the last one at BPS bytes per
// second, and the bound writes at that rate too. scp and the loopback send
// are left out then.
//
// With --attack a third host joins the bridge and, as a step of its own in
// each round, holds N idle and M stalled connections to the receiver's port
// (tools/netns/hostile_flood.py, default 500 and 20) while the same batch is
// sent again; quiet_seconds=, attack_seconds=, attack_extra_seconds=,
// quiet_MBps= and attack_MBps= are printed side by side.
//
// Prints the figures transfer_bench_fair.h's print_comparison names, then
// sender_cpu_s=, receiver_cpu_s=, raw_tcp_MBps= and sha256_MBps=, one per
// line (MB = 10^6 bytes). A batch that does not complete prints the rounds
// before it, then "transfer failed" with how far the receiver got on stderr,
// and the exit code is 1.

#include "transfer_bench_hub.h"

#include <crvn/crypto/hash.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver_process.h"
#include "transfer_bench_fair.h"
#include "transfer_bench_scp.h"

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
constexpr std::uint16_t kRawPort = 39600;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint64_t> block((1 << 20) / 8);
    std::mt19937_64 gen(seed);
    for (std::uint64_t done = 0; done < size;) {
        for (auto& word : block) {
            word = gen();
        }
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size() * 8, size - done));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// User plus system CPU seconds of a process, from /proc.
double cpu_seconds_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) {
            ticks += std::stod(field);
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double sha256_mb_per_s() {
    std::vector<std::uint8_t> data(256 << 20);
    std::mt19937_64 gen(7);
    for (std::size_t i = 0; i < data.size(); i += 8) {
        const std::uint64_t word = gen();
        std::memcpy(data.data() + i, &word, 8);
    }
    double best = 0;
    for (int round = 0; round < 3; ++round) {
        crypto::Sha256 sha;
        const auto start = Clock::now();
        for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
            sha.update({data.data() + off, std::size_t{1} << 20});
        }
        [[maybe_unused]] const auto digest = sha.finish();
        best = std::max(best, mb_per_s(data.size(), seconds_since(start)));
    }
    return best;
}

// Moves the calling thread into a named network namespace.
bool enter_netns(const std::string& name) {
    const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// A plain copy of `size` bytes from host 1 to host 2 over their bridge.
double raw_tcp_mb_per_s(const NetnsHosts& hosts, std::uint64_t size) {
    using asio::ip::tcp;
    double result = 0;
    std::thread reader([&] {
        if (!enter_netns(hosts.host(2))) {
            return;
        }
        asio::io_context io;
        tcp::acceptor acceptor(io, {asio::ip::make_address(hosts.address(2)), kRawPort});
        std::thread writer([&] {
            if (!enter_netns(hosts.host(1))) {
                return;
            }
            asio::io_context wio;
            tcp::socket socket(wio);
            socket.connect({asio::ip::make_address(hosts.address(2)), kRawPort});
            std::vector<std::uint8_t> out(1 << 20, 0x5A);
            for (std::uint64_t done = 0; done < size;) {
                const auto n =
                    static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - done));
                asio::write(socket, asio::buffer(out.data(), n));
                done += n;
            }
        });
        tcp::socket socket = acceptor.accept();
        const auto start = Clock::now();
        std::vector<std::uint8_t> in(1 << 20);
        std::uint64_t got = 0;
        std::error_code ec;
        while (got < size) {
            const std::size_t n = socket.read_some(asio::buffer(in), ec);
            if (ec) {
                break;
            }
            got += n;
        }
        result = mb_per_s(got, seconds_since(start));
        writer.join();
    });
    reader.join();
    return result;
}

int usage() {
    std::cerr
        << "usage: transfer_bench --hub --size N[K|M|G] [--files F] [--rounds N]\n"
           "                      [--slow-flush MS] [--slow-rate BPS] [--cpus LIST] [--keep]\n"
           "                      [--dir DIR]\n"
           "                      [--attack [--idle N] [--stalled M]]\n";
    return 2;
}

}  // namespace

bool wants_hub_mode(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--hub") {
            return true;
        }
    }
    return false;
}

int run_hub_bench(int argc, char** argv, OneConnectionRun one_connection) {
    CommonOptions options;
    std::uint64_t count = 1;
    bool attack = false;
    std::uint64_t idle = 500;
    std::uint64_t stalled = 20;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        try {
            if (take_common_option(argc, argv, i, options) || arg == "--hub") {
                continue;
            }
            if (arg == "--attack") {
                attack = true;
            } else if (arg == "--idle" && i + 1 < argc) {
                idle = std::stoull(argv[++i]);
            } else if (arg == "--stalled" && i + 1 < argc) {
                stalled = std::stoull(argv[++i]);
            } else if (arg == "--files" && i + 1 < argc) {
                count = std::stoull(argv[++i]);
            } else {
                return usage();
            }
        } catch (...) {
            return usage();
        }
    }
    const std::uint64_t size = options.size;
    const long slow_flush_ms = options.slow_flush_ms;
    const double slow_rate_bps = options.slow_rate_bps;
    fs::path dir = options.dir;
    if (size == 0 || count == 0) {
        return usage();
    }
    if (::geteuid() != 0) {
        std::cerr << "transfer_bench --hub needs root (network namespaces)\n";
        return 1;
    }
    const bool slow = crvn::bench::slows_receiver(options);
    const bool own_dir = dir.empty();
    if (own_dir) {
        dir = fs::temp_directory_path() / ("crvn-hub-bench-" + std::to_string(::getpid()));
    }
    fs::create_directories(dir / "files");
    std::vector<fs::path> files;
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06llu.bin", static_cast<unsigned long long>(i));
        files.push_back(dir / "files" / name);
        write_random_file(files.back(), size, i + 1);
    }
    ::sync();
    std::cerr << "files in " << dir << "\n";
    const std::uint64_t total = size * count;

    // With --attack a third host floods the receiver's transfer port.
    NetnsHosts hosts(CRVN_NETNS_SCRIPT, "tb" + std::to_string(::getpid() % 100000), attack ? 3 : 2,
                     62);
    if (!hosts.error().empty()) {
        std::cerr << hosts.error() << "\n";
        return 1;
    }
    const double sha_speed = sha256_mb_per_s();
    const double raw_speed = raw_tcp_mb_per_s(hosts, total);
    // Enough commits for a steady figure, on the disk the hubs write to, and
    // no more than about 256 MiB of them (a single large file needs one).
    const std::uint64_t durable_count = std::max<std::uint64_t>(
        1, std::min(std::clamp<std::uint64_t>(count, 50, 500), (std::uint64_t{256} << 20) / size));

    auto config = [&](int i) {
        DriverConfig c;
        c.program = CRVN_HUB_DRIVER;
        c.netns = hosts.host(i);
        c.seed_hex = std::string(64, static_cast<char>('0' + i));
        c.data = dir / ("dev" + std::to_string(i));
        c.port = kPort;
        // CRVN_BENCH_LOG=1 keeps the drivers' logs (in DIR/devN.stderr with --keep).
        c.quiet = std::getenv("CRVN_BENCH_LOG") == nullptr;
        return c;
    };
    // The receiving driver, with its flushes made slower when asked.
    auto receiver_config = [&] {
        DriverConfig c = config(2);
        if (slow) {
            c.argv = {"/usr/bin/env"};
            for (auto& var : crvn::bench::slow_disk_env(options, CRVN_SLOW_FLUSH_SHIM)) {
                c.argv.push_back(std::move(var));
            }
            for (std::string arg :
                 {fs::absolute(c.program).string(), std::string("--seed"), c.seed_hex,
                  std::string("--data"), fs::absolute(c.data).string(), std::string("--bind"),
                  c.bind, std::string("--port"), std::to_string(c.port)}) {
                c.argv.push_back(std::move(arg));
            }
            if (c.quiet) {
                c.argv.push_back("--quiet");
            }
        }
        return c;
    };
    int status = 1;
    {
        DriverProcess sender(config(1));
        DriverProcess receiver(receiver_config());
        if (!sender.ready() || !receiver.ready()) {
            std::cerr << "a driver did not start\n";
            return 1;
        }
        const std::string binding(64, 'b');
        const std::string at_sender = hosts.address(1) + " " + std::to_string(kPort);
        const std::string at_receiver = hosts.address(2) + " " + std::to_string(kPort);
        bool ok =
            sender.command("trust " + receiver.id() + " " + receiver.pubkey() + " " + binding) &&
            sender.command("peer " + receiver.id() + " " + at_receiver) &&
            receiver.command("trust " + sender.id() + " " + sender.pubkey() + " " + binding) &&
            receiver.command("peer " + sender.id() + " " + at_sender);
        const std::size_t verdict_from = sender.line_count();
        ok = ok && sender.command("probe " + receiver.id() + " " + at_receiver);
        const auto verdict = sender.wait_for_prefix("verdict ", 20s, verdict_from);
        if (!ok || !verdict || verdict->find("trusted") == std::string::npos ||
            verdict->find("untrusted") != std::string::npos) {
            std::cerr << "devices could not be set up: "
                      << (!ok       ? std::string("a set-up command failed")
                          : verdict ? *verdict
                                    : std::string("no verdict"))
                      << "\n";
            return 1;
        }

        std::string send = "send " + receiver.id() + " " + at_receiver;
        for (const auto& f : files) {
            send += " " + f.string();
        }
        // One send of the batch, from the command to the receiver's session
        // ending: its seconds, or none with why it did not complete.
        auto send_once = [&](std::string& why) -> std::optional<double> {
            const std::size_t from = receiver.line_count();
            const auto start = Clock::now();
            sender.send(send);
            const auto offer = receiver.wait_for_prefix("offer ", 120s, from);
            if (offer) {
                receiver.send("accept");
            }
            const auto end = receiver.wait_for(
                [](const std::string& l) { return l.rfind("session_end ", 0) == 0; }, 24h, from);
            const double seconds = seconds_since(start);
            if (end && fields_of(*end)["phase"] == "completed") {
                return seconds;
            }
            auto fields = end ? fields_of(*end) : std::map<std::string, std::string>{};
            why = (end ? "the receiver's session ended " + fields["phase"] + " after " +
                             std::to_string(seconds) + " s, " + fields["done"] + " of " +
                             fields["total"] + " bytes received"
                       : std::string("no session end"));
            if (std::getenv("CRVN_BENCH_LOG") == nullptr) {
                why += " (CRVN_BENCH_LOG=1 adds the drivers' logs below)";
            }
            // With CRVN_BENCH_LOG set the drivers log: their last lines say why.
            for (const auto* driver : {&sender, &receiver}) {
                const auto lines = driver->lines();
                for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size();
                     ++i) {
                    why +=
                        std::string(driver == &sender ? "\nsender: " : "\nreceiver: ") + lines[i];
                }
            }
            return std::nullopt;
        };
        std::string differ = cpus_differ(sender.pid(), "the sending driver");
        if (differ.empty()) {
            differ = cpus_differ(receiver.pid(), "the receiving driver");
        }
        if (!differ.empty()) {
            std::cerr << differ << "\n";
            return 1;
        }
        // scp flushes nothing, and the loopback receiver is not slowed: beside
        // a slowed receiver neither says anything.
        std::optional<ScpServer> scp;
        if (!slow) {
            scp.emplace(dir, ScpEnds{hosts.host(1), hosts.host(2), hosts.address(2)});
            std::string no_scp = scp->error();
            if (no_scp.empty()) {
                no_scp = cpus_differ(scp->sshd_pid(), "sshd");
            }
            if (!no_scp.empty()) {
                std::fprintf(stderr, "no scp figure: %s\n", no_scp.c_str());
                scp.reset();
            }
        }
        const fs::path inbox = dir / "dev2" / "inbox";
        std::vector<double> sender_cpu, receiver_cpu;
        std::string held;
        std::vector<Step> steps;
        steps.push_back({"disk", nullptr, [&](std::string& why) -> std::optional<double> {
                             const double s =
                                 durable_files_seconds(dir / "durable", size, count, durable_count);
                             if (s < 0) {
                                 why = "the durable commits failed";
                                 return std::nullopt;
                             }
                             return s;
                         }});
        steps.push_back({"corvane", [&] { empty_folder(inbox); },
                         [&](std::string& why) -> std::optional<double> {
                             const double sent = cpu_seconds_of(sender.pid());
                             const double received = cpu_seconds_of(receiver.pid());
                             const auto seconds = send_once(why);
                             sender_cpu.push_back(cpu_seconds_of(sender.pid()) - sent);
                             receiver_cpu.push_back(cpu_seconds_of(receiver.pid()) - received);
                             return seconds;
                         }});
        if (attack) {
            // The same send while the third host holds idle and stalled
            // connections to the receiver.
            steps.push_back({"attack", [&] { empty_folder(inbox); },
                             [&](std::string& why) -> std::optional<double> {
                                 DriverConfig flood;
                                 flood.netns = hosts.host(3);
                                 flood.data = dir / "hostile";
                                 flood.argv = {"/usr/bin/python3", CRVN_HOSTILE_SCRIPT,
                                               "--target",         hosts.address(2),
                                               "--port",           std::to_string(kPort),
                                               "--idle",           std::to_string(idle),
                                               "--stalled",        std::to_string(stalled)};
                                 flood.ready_prefix = "flooding ";
                                 DriverProcess hostile(flood);
                                 if (!hostile.ready()) {
                                     why = "the hostile host did not start";
                                     return std::nullopt;
                                 }
                                 const auto seconds = send_once(why);
                                 if (const auto line = hostile.wait_for_prefix(
                                         "held ", 5s, hostile.line_count())) {
                                     held = *line;
                                 }
                                 return seconds;
                             }});
        }
        if (count == 1 && one_connection && !slow) {
            steps.push_back({"loopback", [&] { empty_folder(dir / "loopback-inbox"); },
                             [&](std::string& why) -> std::optional<double> {
                                 const double s = one_connection(files[0], dir / "loopback-inbox");
                                 if (s < 0) {
                                     why = "the one-connection transfer failed";
                                     return std::nullopt;
                                 }
                                 return s;
                             }});
        }
        if (scp) {
            steps.push_back(
                {"scp", [&] { scp->clear(); },
                 [&](std::string& why) { return scp->copy({dir / "files"}, true, why); }});
        }
        const auto result = run_rounds(steps, options.rounds, files);
        // Threads the drivers started while sending run where the drivers do.
        differ = cpus_differ(sender.pid(), "the sending driver");
        if (differ.empty()) {
            differ = cpus_differ(receiver.pid(), "the receiving driver");
        }
        scp.reset();
        if (!result.failure.empty() && !result.order.empty()) {
            print_comparison({total, count, slow_flush_ms, slow_rate_bps, 2}, steps, result);
            std::fflush(stdout);
        }
        if (!result.failure.empty()) {
            std::cerr << "transfer failed: " << result.failure << "\n";
        } else if (!differ.empty()) {
            std::cerr << differ << "\n";
        } else {
            print_comparison({total, count, slow_flush_ms, slow_rate_bps, 2}, steps, result);
            if (attack) {
                const double quiet = median(result.seconds[1]);
                const double attacked = median(result.seconds[2]);
                std::printf("quiet_seconds=%.3f\n", quiet);
                std::printf("attack_seconds=%.3f\n", attacked);
                std::printf("attack_extra_seconds=%.3f\n", attacked - quiet);
                std::printf("quiet_MBps=%.1f\n", mb_per_s(total, quiet));
                std::printf("attack_MBps=%.1f\n", mb_per_s(total, attacked));
                std::printf("attack_idle=%llu\nattack_stalled=%llu\n",
                            static_cast<unsigned long long>(idle),
                            static_cast<unsigned long long>(stalled));
                if (!held.empty()) {
                    std::printf("attack_%s\n", held.c_str());
                }
            }
            std::printf("sender_cpu_s=%.3f\n", median(sender_cpu));
            std::printf("receiver_cpu_s=%.3f\n", median(receiver_cpu));
            std::printf("raw_tcp_MBps=%.1f\n", raw_speed);
            std::printf("sha256_MBps=%.1f\n", sha_speed);
            status = 0;
        }
    }
    if (!options.keep) {
        std::error_code ec;
        fs::remove_all(dir / "files", ec);
        fs::remove_all(dir / "dev1", ec);
        fs::remove_all(dir / "dev2", ec);
        fs::remove_all(dir / "loopback-inbox", ec);
        fs::remove(dir / "dev1.stderr", ec);
        fs::remove(dir / "dev2.stderr", ec);
        fs::remove(dir / "hostile.stderr", ec);
        if (own_dir) {
            fs::remove_all(dir, ec);
        }
    }
    return status;
}

}  // namespace crvn::bench
