// transfer_bench --hub --size N[K|M|G] [--files F] [--keep] [--dir DIR]
//                 [--attack [--idle N] [--stalled M]]
//
// Two hosts in network namespaces on a private bridge (tools/netns, root
// only), each running a crvn_hub_driver with its own identity, trust rows
// and data folder. The sender probes, queues one batch of F files of N bytes
// and the receiver accepts the offer; the clock runs from the send command
// to the receiver's session ending completed. Beside it, in the same run, a
// plain TCP copy of the batch's bytes between the same two namespaces and
// the SHA-256 speed of one core.
//
// Also measured in the same run: durable_files_per_s=, the bound the disk
// under DIR sets on one durable commit per file (write, fdatasync, rename,
// folder flush, files of the same size), and with a single file
// hub_vs_loopback=, the hub's throughput against the same file sent over one
// loopback connection by the per-file sender and receiver alone.
//
// With --attack a third host joins the bridge; after the quiet send it holds
// N idle and M stalled connections to the receiver's port
// (tools/netns/hostile_flood.py, default 500 and 20) while the same batch is
// sent again, and quiet_seconds=, attack_seconds=, attack_extra_seconds=,
// quiet_MBps= and attack_MBps= are printed side by side.
//
// Prints bytes=, files=, seconds=, throughput_MBps=, files_per_s=,
// durable_files_per_s=, files_vs_durable=, sender_cpu_s=, receiver_cpu_s=,
// raw_tcp_MBps=, sha256_MBps= and, with one file, loopback_MBps= and
// hub_vs_loopback=, one per line (MB = 10^6 bytes). Where the OpenSSH server
// and client are installed, also scp_seconds=, scp_MBps= and vs_scp= for the
// same files copied by scp -c aes256-gcm@openssh.com between the same two
// namespaces in the same run (transfer_bench_scp.cpp).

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

double mb_per_s(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

std::uint64_t parse_size(const std::string& text) {
    std::size_t used = 0;
    const std::uint64_t n = std::stoull(text, &used);
    const std::string unit = text.substr(used);
    if (unit.empty()) {
        return n;
    }
    switch (unit[0]) {
        case 'K':
        case 'k':
            return n << 10;
        case 'M':
        case 'm':
            return n << 20;
        case 'G':
        case 'g':
            return n << 30;
        default:
            throw std::invalid_argument("size unit");
    }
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

// Files of `size` bytes committed one after another the way a receiver must
// at the least: written, flushed, renamed into place, the folder flushed.
double durable_files_per_s(const fs::path& folder, std::uint64_t size, std::uint64_t count) {
    fs::create_directories(folder);
    std::vector<std::uint8_t> bytes(
        static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)), 0xA5);
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return 0;
    }
    const auto start = Clock::now();
    std::uint64_t done = 0;
    for (; done < count; ++done) {
        const fs::path temp = folder / ("d" + std::to_string(done) + ".tmp");
        const fs::path final_name = folder / ("d" + std::to_string(done) + ".bin");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            break;
        }
        bool ok = true;
        for (std::uint64_t written = 0; ok && written < size;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), size - written));
            ok = ::write(fd, bytes.data(), n) == static_cast<ssize_t>(n);
            written += n;
        }
        ok = ok && ::fdatasync(fd) == 0;
        ::close(fd);
        ok = ok && ::rename(temp.c_str(), final_name.c_str()) == 0 && ::fsync(dir_fd) == 0;
        if (!ok) {
            break;
        }
    }
    const double seconds = seconds_since(start);
    ::close(dir_fd);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return seconds > 0 ? static_cast<double>(done) / seconds : 0.0;
}

int usage() {
    std::cerr << "usage: transfer_bench --hub --size N[K|M|G] [--files F] [--keep] [--dir DIR]\n"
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
    std::uint64_t size = 0;
    std::uint64_t count = 1;
    bool keep = false;
    bool attack = false;
    std::uint64_t idle = 500;
    std::uint64_t stalled = 20;
    fs::path dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        try {
            if (arg == "--hub") {
            } else if (arg == "--attack") {
                attack = true;
            } else if (arg == "--idle" && i + 1 < argc) {
                idle = std::stoull(argv[++i]);
            } else if (arg == "--stalled" && i + 1 < argc) {
                stalled = std::stoull(argv[++i]);
            } else if (arg == "--size" && i + 1 < argc) {
                size = parse_size(argv[++i]);
            } else if (arg == "--files" && i + 1 < argc) {
                count = std::stoull(argv[++i]);
            } else if (arg == "--keep") {
                keep = true;
            } else if (arg == "--dir" && i + 1 < argc) {
                dir = argv[++i];
            } else {
                return usage();
            }
        } catch (...) {
            return usage();
        }
    }
    if (size == 0 || count == 0) {
        return usage();
    }
    if (::geteuid() != 0) {
        std::cerr << "transfer_bench --hub needs root (network namespaces)\n";
        return 1;
    }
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
    const double durable_speed = durable_files_per_s(dir / "durable", size, durable_count);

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
    int status = 1;
    double hub_speed = 0;
    {
        DriverProcess sender(config(1));
        DriverProcess receiver(config(2));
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
            std::cerr << "devices could not be set up\n";
            return 1;
        }

        std::string send = "send " + receiver.id() + " " + at_receiver;
        for (const auto& f : files) {
            send += " " + f.string();
        }
        // One send of the batch, from the command to the receiver's session
        // ending: its seconds, negative when it did not complete.
        auto send_once = [&]() -> double {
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
            std::cerr << "transfer failed: " << (end ? *end : std::string("no end")) << "\n";
            // With CRVN_BENCH_LOG set the drivers log: their last lines say why.
            for (const auto* driver : {&sender, &receiver}) {
                const auto lines = driver->lines();
                for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size();
                     ++i) {
                    std::cerr << (driver == &sender ? "sender: " : "receiver: ") << lines[i]
                              << "\n";
                }
            }
            return -1;
        };
        const double seconds = send_once();
        const bool completed = seconds >= 0;
        const double sender_cpu = cpu_seconds_of(sender.pid());
        const double receiver_cpu = cpu_seconds_of(receiver.pid());
        if (completed && attack) {
            // The same send again while the third host holds idle and
            // stalled connections to the receiver, side by side with the
            // quiet one.
            DriverConfig flood;
            flood.netns = hosts.host(3);
            flood.data = dir / "hostile";
            flood.argv = {
                "/usr/bin/python3", CRVN_HOSTILE_SCRIPT,    "--target", hosts.address(2),
                "--port",           std::to_string(kPort),  "--idle",   std::to_string(idle),
                "--stalled",        std::to_string(stalled)};
            flood.ready_prefix = "flooding ";
            DriverProcess hostile(flood);
            if (!hostile.ready()) {
                std::cerr << "the hostile host did not start\n";
                return 1;
            }
            const double attacked = send_once();
            const auto held = hostile.wait_for_prefix("held ", 5s, hostile.line_count());
            if (attacked < 0) {
                return 1;
            }
            std::printf("quiet_seconds=%.3f\n", seconds);
            std::printf("attack_seconds=%.3f\n", attacked);
            std::printf("attack_extra_seconds=%.3f\n", attacked - seconds);
            std::printf("quiet_MBps=%.1f\n", mb_per_s(total, seconds));
            std::printf("attack_MBps=%.1f\n", mb_per_s(total, attacked));
            std::printf("attack_idle=%llu\nattack_stalled=%llu\n",
                        static_cast<unsigned long long>(idle),
                        static_cast<unsigned long long>(stalled));
            if (held) {
                std::printf("attack_%s\n", held->c_str());
            }
        }
        if (completed) {
            std::printf("bytes=%llu\n", static_cast<unsigned long long>(total));
            std::printf("files=%llu\n", static_cast<unsigned long long>(count));
            std::printf("seconds=%.3f\n", seconds);
            hub_speed = mb_per_s(total, seconds);
            std::printf("throughput_MBps=%.1f\n", hub_speed);
            const double files_speed = static_cast<double>(count) / seconds;
            std::printf("files_per_s=%.1f\n", files_speed);
            std::printf("durable_files_per_s=%.1f\n", durable_speed);
            std::printf("files_vs_durable=%.2f\n",
                        durable_speed > 0 ? files_speed / durable_speed : 0.0);
            std::printf("sender_cpu_s=%.3f\n", sender_cpu);
            std::printf("receiver_cpu_s=%.3f\n", receiver_cpu);
            std::printf("raw_tcp_MBps=%.1f\n", raw_speed);
            std::printf("sha256_MBps=%.1f\n", sha_speed);
            std::string no_scp;
            const auto scp =
                scp_seconds(files, dir, {hosts.host(1), hosts.host(2), hosts.address(2)}, no_scp);
            crvn::bench::print_scp_figures(total, seconds, scp, no_scp);
            status = 0;
        }
    }
    if (status == 0 && count == 1 && one_connection) {
        const double loop_seconds = one_connection(files[0], dir / "loopback-inbox");
        if (loop_seconds < 0) {
            std::cerr << "the one-connection transfer failed\n";
            status = 1;
        } else {
            const double loop_speed = mb_per_s(total, loop_seconds);
            std::printf("loopback_MBps=%.1f\n", loop_speed);
            std::printf("hub_vs_loopback=%.2f\n", loop_speed > 0 ? hub_speed / loop_speed : 0.0);
        }
    }
    if (!keep) {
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
