// transfer_bench: one file from a sender (this process) to a receiver (a
// child process) over loopback TCP through the real code path: signed
// handshake, offer, sealed Data frames, Acks, Complete, the receiver's final
// digest and the move onto the target. Beside it, in the same run, a plain
// loopback TCP copy of the same size and the SHA-256 speed of one core over
// the same file read from the page cache, as the whole-file digests read it.
//
//   transfer_bench --size 1G [--rounds N] [--slow-flush MS] [--slow-rate BPS]
//                  [--cpus LIST] [--relay]
//                  [--keep] [--dir DIR]
//   (--relay: the same file through a relay server too, transfer_bench_relay.cpp;
//    adds relay_seconds=, relay_throughput_MBps= and relay_to_direct=)
//   transfer_bench --hub --size 16K --files 1000   (through two hubs; transfer_bench_hub.cpp)
//   transfer_bench --hub --scale 1000,10000,100000 --size 12
//                                                 (files/s and memory per batch size;
//                                                  transfer_bench_scale.cpp)
//
// Every figure printed beside another is measured the same way
// (transfer_bench_fair.h): the source is written and synced first; each
// timed step starts after a `sync` with the source read once; the steps
// (this transfer, the same disk's durable write of the same bytes, scp, the
// relay) take turns over N rounds (default 3); everything runs on one CPU
// set (the caller's, e.g. taskset -c 0-3, or --cpus LIST). Each round's
// figures are printed on a round= line, then the medians.
//
// Prints cpus=, load_average=, cpu_pressure_pct=, rounds=, round=...,
// bytes=, seconds=, throughput_MBps=,
// sender_cpu_s=, receiver_cpu_s=, disk_bound_MBps= and vs_disk_bound=
// (against `dd conv=fdatasync` of the same size on the same disk),
// raw_tcp_MBps= and sha256_MBps=, one per line (MB = 10^6 bytes); where the
// OpenSSH server and client are installed, also scp_seconds=, scp_MBps= and
// vs_scp= for the same file copied by scp -c aes256-gcm@openssh.com over
// loopback (transfer_bench_scp.cpp).
//
// --slow-flush MS runs the receiver with crvn_slow_flush.so preloaded, so
// each of its flushes to the disk takes MS ms longer
// (engine/test-support/shims/slow_flush.cpp),
// and prints slow_flush_ms=, slowed_bound_MBps= (the durable write with its
// one flush made as much slower) and vs_slowed_bound=. --slow-rate BPS makes
// each flush also cost the bytes written since the file's last flush at BPS
// bytes per second (a disk that writes slowly), and the bound writes no faster
// than that rate (slow_rate_Bps=); the two add up. scp, which flushes
// nothing, is left out then. A transfer that fails prints the rounds before
// it, then "transfer failed" with the error and how far it got on stderr,
// and the exit code is 1.
//
// The files go to DIR (default: a fresh folder in the temporary directory)
// and are removed afterwards unless --keep is given.

#include <crvn/crypto/hash.h>
#include <crvn/crypto/hex.h>
#include <crvn/crypto/keys.h>
#include <crvn/crypto/random.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transfer_bench_fair.h"
#include "transfer_bench_hub.h"
#include "transfer_bench_relay.h"
#include "transfer_bench_scp.h"
#include "xfer_peer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using crvn::bench::mb_per_s;
namespace harness = crvn::tcp_transfer::harness;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(const rusage& usage) {
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void fill(std::uint8_t* out, std::size_t len, std::uint64_t& state) {
    for (std::size_t i = 0; i < len; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out + i, &state, std::min<std::size_t>(8, len - i));
    }
}

void write_random_file(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<std::uint8_t> block(1 << 20);
    std::uint64_t state = crvn::crypto::random_u64() | 1;
    for (std::uint64_t done = 0; done < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        fill(block.data(), n, state);
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

// SHA-256 on one core over the source file as the digest passes meet it: in
// the page cache, read in 64 KiB blocks. Passes over at least 256 MiB; the
// best of two rounds.
double sha256_mb_per_s(const fs::path& file, std::uint64_t size) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::vector<std::uint8_t> block(65536);
    const std::uint64_t want = std::max<std::uint64_t>(size, 256 << 20);
    double best = 0;
    for (int round = 0; round < 2; ++round) {
        crvn::crypto::Sha256 sha;
        std::uint64_t hashed = 0;
        const auto start = Clock::now();
        while (hashed < want) {
            for (std::uint64_t offset = 0; offset < size && hashed < want;) {
                const ssize_t n =
                    ::pread(fd, block.data(), block.size(), static_cast<off_t>(offset));
                if (n <= 0) {
                    break;
                }
                sha.update({block.data(), static_cast<std::size_t>(n)});
                offset += static_cast<std::uint64_t>(n);
                hashed += static_cast<std::uint64_t>(n);
            }
        }
        [[maybe_unused]] const auto digest = sha.finish();
        best = std::max(best, mb_per_s(hashed, seconds_since(start)));
    }
    ::close(fd);
    return best;
}

// A plain copy of `size` bytes through a loopback TCP connection, one thread
// writing and one reading.
double raw_tcp_mb_per_s(std::uint64_t size) {
    using asio::ip::tcp;
    asio::io_context io;
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto endpoint = acceptor.local_endpoint();
    std::vector<std::uint8_t> out(1 << 20, 0x5A);
    const auto start = Clock::now();
    std::thread writer([&] {
        asio::io_context wio;
        tcp::socket socket(wio);
        socket.connect(endpoint);
        for (std::uint64_t done = 0; done < size;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size - done));
            asio::write(socket, asio::buffer(out.data(), n));
            done += n;
        }
    });
    tcp::socket socket = acceptor.accept();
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
    const double seconds = seconds_since(start);
    writer.join();
    return mb_per_s(got, seconds);
}

// The receiving child: this program again, in its serving role.
struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string buffer;

    std::string line() {
        for (;;) {
            if (const auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string l = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return l;
            }
            char chunk[4096];
            const ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0) {
                return {};
            }
            buffer.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

// How the receiving child runs: with --slow-flush or --slow-rate its
// flushes are made slower by the preloaded shim, and it reports its progress
// so a failure says how far it got.
struct ReceiverSetup {
    crvn::bench::CommonOptions disk;
};

Child spawn_receiver(const fs::path& inbox, const harness::Identity& identity,
                     const ReceiverSetup& setup) {
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return {};
    }
    std::vector<std::string> args = {self, "--serve", inbox.string(),
                                     crvn::crypto::to_hex(identity.seed),
                                     crvn::crypto::public_key_hex(identity.peer_public_key)};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        env.emplace_back(*e);
    }
    if (crvn::bench::slows_receiver(setup.disk)) {
        args.emplace_back("progress");
        for (auto& var : crvn::bench::slow_disk_env(setup.disk, CRVN_SLOW_FLUSH_SHIM)) {
            env.push_back(std::move(var));
        }
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        child.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    child.out = pipe_fds[0];
    return child;
}

int serve(int argc, char** argv) {
    if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "progress")) {
        return 2;
    }
    const auto seed = crvn::crypto::parse_key_hex(argv[3]);
    const auto peer = crvn::crypto::parse_key_hex(argv[4]);
    if (!seed || !peer) {
        return 2;
    }
    harness::ListenConfig config;
    config.inbox = argv[2];
    config.identity = {*seed, *peer};
    config.progress = argc == 6;
    return harness::run_listener(config, std::cout);
}

// The error text of the first "result=error" line in `text`, if any.
std::string error_in(const std::string& text) {
    const auto at = text.find("result=error error=");
    if (at == std::string::npos) {
        return {};
    }
    const auto from = at + std::strlen("result=error error=");
    return text.substr(from, text.find('\n', from) - from);
}

// One transfer of `source` into `inbox`; through a relay bridge when asked.
struct Run {
    bool ok = false;
    double seconds = 0;
    double sender_cpu = 0;
    double receiver_cpu = 0;
    std::string failure;
    // The receiver's report of the file ("received ... result=ok").
    std::string receiver_line;
};

Run transfer_once(const fs::path& source, const fs::path& inbox, bool via_relay,
                  const ReceiverSetup& setup = {}) {
    Run run;
    fs::create_directories(inbox);
    crvn::crypto::Key32 sender_seed{}, receiver_seed{};
    crvn::crypto::random_bytes(sender_seed);
    crvn::crypto::random_bytes(receiver_seed);
    const auto sender_public = crvn::crypto::identity_key_from_seed(sender_seed).public_key();
    const auto receiver_public = crvn::crypto::identity_key_from_seed(receiver_seed).public_key();

    Child child = spawn_receiver(inbox, {receiver_seed, sender_public}, setup);
    if (child.pid <= 0) {
        run.failure = "cannot start the receiver";
        return run;
    }
    auto stop_child = [&] {
        ::kill(child.pid, SIGKILL);
        ::waitpid(child.pid, nullptr, 0);
        ::close(child.out);
    };
    const std::string port_line = child.line();
    if (port_line.rfind("port=", 0) != 0) {
        run.failure = "receiver: " + port_line;
        stop_child();
        return run;
    }
    if (auto differ = crvn::bench::cpus_differ(child.pid, "the receiver"); !differ.empty()) {
        run.failure = differ;
        stop_child();
        return run;
    }
    harness::ConnectConfig config;
    config.port = static_cast<std::uint16_t>(std::stoul(port_line.substr(5)));
    std::unique_ptr<crvn::bench::RelayBridge> bridge;
    if (via_relay) {
        bridge = crvn::bench::RelayBridge::start(config.port, run.failure);
        if (!bridge) {
            stop_child();
            return run;
        }
        config.port = bridge->sender_port();
    }
    config.files = {source};
    config.identity = {sender_seed, receiver_public};

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    std::ostringstream sender_out;
    int sender_code = 1;
    std::thread sender([&] { sender_code = harness::run_connector(config, sender_out); });
    std::string received;
    std::string progress = "0";
    for (std::string l = child.line(); !l.empty(); l = child.line()) {
        if (l.rfind("received ", 0) == 0) {
            received = l;
            break;
        }
        if (l.rfind("progress bytes=", 0) == 0) {
            progress = l.substr(std::strlen("progress bytes="));
        } else if (l.find("result=error") != std::string::npos) {
            received = l;
        }
    }
    const double seconds = seconds_since(start);
    sender.join();
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    while (!child.line().empty()) {
    }
    int status = 0;
    rusage child_usage{};
    ::wait4(child.pid, &status, 0, &child_usage);
    ::close(child.out);

    run.ok = received.find("result=ok") != std::string::npos && sender_code == 0;
    if (!run.ok) {
        std::string why = error_in(sender_out.str());
        if (why.empty()) {
            why = error_in(received);
        }
        std::error_code ec;
        run.failure = "\"" + (why.empty() ? std::string("no result") : why) + "\" after " +
                      std::to_string(seconds) + " s, " + progress + " of " +
                      std::to_string(fs::file_size(source, ec)) +
                      " bytes received\nreceiver: " + received + "\nsender: " + sender_out.str();
    }
    run.receiver_line = received;
    run.seconds = seconds;
    run.sender_cpu = cpu_seconds(after) - cpu_seconds(before);
    run.receiver_cpu = cpu_seconds(child_usage);
    return run;
}

int usage() {
    std::cerr
        << "usage: transfer_bench --size N[K|M|G] [--rounds N] [--slow-flush MS] [--slow-rate BPS] "
           "[--cpus LIST] [--relay] [--keep] [--dir DIR]\n"
           "       transfer_bench --hub --size N[K|M|G] [--files F] ... (see --hub)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--serve") {
        return serve(argc, argv);
    }
    // Before any thread or child starts, so every one of them inherits it.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string error;
        if (std::string(argv[i]) == "--cpus" && !crvn::bench::pin_cpus(argv[i + 1], error)) {
            std::cerr << error << "\n";
            return 2;
        }
    }
    if (crvn::bench::wants_hub_mode(argc, argv) && crvn::bench::wants_scale_mode(argc, argv)) {
        return crvn::bench::run_scale_bench(argc, argv);
    }
    if (crvn::bench::wants_hub_mode(argc, argv)) {
        return crvn::bench::run_hub_bench(argc, argv,
                                          [](const fs::path& source, const fs::path& inbox) {
                                              const Run run = transfer_once(source, inbox, false);
                                              return run.ok ? run.seconds : -1.0;
                                          });
    }
    crvn::bench::CommonOptions options;
    bool via_relay = false;
    for (int i = 1; i < argc; ++i) {
        try {
            if (crvn::bench::take_common_option(argc, argv, i, options)) {
                continue;
            }
            if (std::string(argv[i]) != "--relay") {
                return usage();
            }
            via_relay = true;
        } catch (...) {
            return usage();
        }
    }
    if (options.size == 0) {
        return usage();
    }
    const std::uint64_t size = options.size;
    const ReceiverSetup setup{options};
    fs::path dir = options.dir;
    const bool slow = crvn::bench::slows_receiver(options);
    const bool own_dir = dir.empty();
    if (own_dir) {
        dir = fs::temp_directory_path() / ("crvn-transfer-bench-" + std::to_string(::getpid()));
    }
    const fs::path inbox = dir / "inbox";
    const fs::path relay_inbox = dir / "inbox-relay";
    fs::create_directories(inbox);
    const fs::path source = dir / "source.bin";
    write_random_file(source, size);
    ::sync();
    std::cerr << "files in " << dir << "\n";

    const double sha_speed = sha256_mb_per_s(source, size);
    const double raw_speed = raw_tcp_mb_per_s(size);

    // scp flushes nothing, so beside a slowed receiver it says nothing.
    std::optional<crvn::bench::ScpServer> scp;
    std::string no_scp = "--slow-flush and --slow-rate slow only this transfer's receiver";
    if (!slow) {
        scp.emplace(dir, crvn::bench::ScpEnds{});
        no_scp = scp->error();
        if (no_scp.empty()) {
            no_scp = crvn::bench::cpus_differ(scp->sshd_pid(), "sshd");
        }
        if (!no_scp.empty()) {
            scp.reset();
        }
    }
    std::vector<double> sender_cpu, receiver_cpu;
    std::vector<crvn::bench::Step> steps;
    steps.push_back({"disk", nullptr, [&](std::string& why) -> std::optional<double> {
                         const double s = crvn::bench::durable_write_seconds(dir / "durable", size);
                         if (s < 0) {
                             why = "the durable write failed";
                             return std::nullopt;
                         }
                         return s;
                     }});
    auto corvane = [&](const fs::path& into, bool relayed) {
        return [&, into, relayed](std::string& why) -> std::optional<double> {
            const Run run = transfer_once(source, into, relayed, setup);
            if (!run.ok) {
                why = run.failure;
                return std::nullopt;
            }
            if (!relayed) {
                sender_cpu.push_back(run.sender_cpu);
                receiver_cpu.push_back(run.receiver_cpu);
                // How often the receiver's disk held the stream back.
                std::fprintf(stderr, "receiver: %s\n", run.receiver_line.c_str());
            }
            return run.seconds;
        };
    };
    steps.push_back({"corvane", [&] { crvn::bench::empty_folder(inbox); }, corvane(inbox, false)});
    if (via_relay) {
        steps.push_back(
            {"relay", [&] { crvn::bench::empty_folder(relay_inbox); }, corvane(relay_inbox, true)});
    }
    if (scp) {
        steps.push_back({"scp", [&] { scp->clear(); },
                         [&](std::string& why) { return scp->copy({source}, false, why); }});
    }
    const auto result = crvn::bench::run_rounds(steps, options.rounds, {source});
    scp.reset();
    if (!options.keep) {
        std::error_code ec;
        fs::remove(source, ec);
        fs::remove_all(inbox, ec);
        fs::remove_all(relay_inbox, ec);
        fs::remove_all(dir / "durable", ec);
        if (own_dir) {
            fs::remove_all(dir, ec);
        }
    }
    if (!result.order.empty()) {
        crvn::bench::print_comparison({size, 1, options.slow_flush_ms, options.slow_rate_bps},
                                      steps, result);
    }
    if (!result.failure.empty()) {
        std::fflush(stdout);
        std::cerr << "transfer failed: " << result.failure << "\n";
        return 1;
    }
    std::printf("sender_cpu_s=%.3f\n", crvn::bench::median(sender_cpu));
    std::printf("receiver_cpu_s=%.3f\n", crvn::bench::median(receiver_cpu));
    std::printf("raw_tcp_MBps=%.1f\n", raw_speed);
    std::printf("sha256_MBps=%.1f\n", sha_speed);
    if (!crvn::bench::has_step(steps, "scp")) {
        std::fprintf(stderr, "no scp figure: %s\n", no_scp.c_str());
    }
    return 0;
}
