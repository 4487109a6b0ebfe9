// relay_bench: the relay server under load on loopback. Starts
// crvn_relay_server as a child process, parks --waiting sessions with one
// device joined and waiting for its pipe, then runs --piping sessions that
// pipe --bytes each way at once, every byte checked at the far end. Then a
// second server with small caps shows what passes them being refused.
//
//   relay_bench [--waiting 1000] [--piping 50] [--bytes 64M]
//
// Prints key=value lines: rss_kib_idle=, rss_kib_waiting=, bytes_per_waiting_session=,
// piped_bytes=, pipe_seconds=, piped_MBps=, server_cpu_s=, piped_MBps_per_core=,
// intact=, and the refusal texts (MB = 10^6 bytes).

#include <crvn/connected/connected.h>
#include <crvn/relay_client/relay_client.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Plays both ends of the relay protocol against a child server process and reads that server's
// memory and CPU use from /proc. main starts the server, allocates session ids, parks the first
// group of sessions and then pipes data through the rest. The coroutines run on an io_context
// driven by the main thread alone, so the counters they share need no lock. Memory is sampled
// before allocation and after parking, CPU time before and after piping. A second server and
// context then try the caps.
extern char** environ;

namespace {

using namespace crvn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
const std::string kCredential = "bench-credential";

// Owns the child process: the constructor starts it and waits for its first output line, the
// destructor stops and reaps it. An empty endpoint means that it did not start or did not announce
// itself.
struct Server {
    pid_t pid = -1;
    std::string endpoint;

    Server(const std::vector<std::string>& extra) {
        // Port 0 lets the system choose a free port, which the server's first line then tells.
        // argv points into these strings, so they must stay unchanged until the spawn.
        std::vector<std::string> args = {CRVN_RELAY_SERVER, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string env_cred = "CRVN_RELAY_CREDENTIAL=" + kCredential;
        std::vector<char*> env;
        for (char** e = environ; *e; ++e)
            env.push_back(*e);
        env.push_back(env_cred.data());
        env.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        std::string line;
        char c;
        // Reads byte by byte up to the newline. The parent's copy of the write end is closed by
        // now, so a child that exits without a word gives end of file instead of an endless wait.
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(fds[0]);
        // The prefix is 10 characters long, so "listening host:4000" leaves host:4000.
        if (line.rfind("listening ", 0) == 0)
            endpoint = line.substr(10);
    }
    ~Server() {
        // kill with pid -1 would signal every process the user may signal, so a failed start must
        // not get that far.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Resident memory in KiB, or -1 without a VmRSS line; stol skips the leading blanks and stops
    // before the unit.
    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        }
        return -1;
    }
    double cpu_seconds() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // The second field, the program name in parentheses, may itself hold spaces or
        // parentheses. Counting therefore starts after the last ')', at field 3; fields 14 and 15
        // are user and system time in clock ticks.
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            if (i == 15)
                stime = std::stoull(field);
        }
        // At 100 ticks per second, 200 + 50 ticks give 2.5 s.
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
};

// Suffixes are powers of two: 64M is 64 << 20 = 67,108,864. Without a suffix the number is taken
// as bytes.
std::uint64_t parse_size(const std::string& text) {
    std::size_t used = 0;
    std::uint64_t n = std::stoull(text, &used);
    const char unit = used < text.size() ? text[used] : ' ';
    if (unit == 'K' || unit == 'k')
        n <<= 10;
    if (unit == 'M' || unit == 'm')
        n <<= 20;
    if (unit == 'G' || unit == 'g')
        n <<= 30;
    return n;
}

// Runs one coroutine to its end on a context with nothing else to do and returns its value.
// restart() is needed because a context that ran out of work stays stopped.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr, T v) { out.emplace(std::move(v)); });
    io.restart();
    io.run();
    return std::move(*out);
}

relay_client::NegotiateRequest request(const std::string& endpoint, const std::string& session,
                                       relay_client::Role role) {
    relay_client::NegotiateRequest r;
    r.endpoint = endpoint;
    r.session_id = session;
    r.credential = kCredential;
    r.role = role;
    r.timeouts.pipe_wait = 10min;
    return r;
}

// Allocates one after another and stops at the first refusal, so a short list is the sign of
// failure that callers check by size.
asio::awaitable<std::vector<std::string>> allocate_many(std::string endpoint, std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) {
        auto id = co_await connected::allocate_relay_session(endpoint, kCredential);
        if (!id) {
            std::cerr << "allocate: " << id.error().to_string() << "\n";
            break;
        }
        ids.push_back(*id);
    }
    co_return ids;
}

// One device joined and waiting for its pipe: join, then ask for the pipe
// and hold the connection.
struct Waiter {
    std::unique_ptr<session::TcpStream> stream;
};

// The strings are taken by value, so they live in the coroutine frame across suspensions; w and
// parked are references and must outlive it.
asio::awaitable<bool> park(std::string endpoint, std::string session, Waiter& w,
                           std::size_t& parked) {
    auto stream = co_await relay_client::connect_endpoint(endpoint, 10s);
    if (!stream)
        co_return false;
    w.stream = std::move(*stream);
    nlohmann::json join = {{"op", "join"},
                           {"sessionId", session},
                           {"proof", kCredential},
                           {"role", "responder"},
                           {"candidates", nlohmann::json::array()}};
    if (!co_await relay_client::send_message(*w.stream, join))
        co_return false;
    auto reply = co_await relay_client::recv_message(*w.stream);
    if (!reply || !relay_client::check_reply(*reply))
        co_return false;
    nlohmann::json pipe = {{"op", "pipe"}, {"sessionId", session}, {"proof", kCredential}};
    // No reply is read, as no partner joins this session; it counts as parked once the request is
    // sent.
    if (!co_await relay_client::send_message(*w.stream, pipe))
        co_return false;
    ++parked;
    co_return true;
}

// The byte at `offset` of pipe `seed`'s stream.
inline std::uint8_t pattern(std::uint64_t seed, std::uint64_t offset) {
    // Eight neighbouring offsets share one mixed 64-bit word and each takes a byte of it: offset
    // 13 is byte 5 of word 1, a shift of 40. The receiver can thus work out every expected byte
    // without a copy of the data.
    std::uint64_t x = (offset >> 3) * 0x9E3779B97F4A7C15ULL ^ seed;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 29;
    return static_cast<std::uint8_t>(x >> ((offset & 7) * 8));
}

asio::awaitable<bool> pump_out(session::Stream& s, std::uint64_t seed, std::uint64_t bytes) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
        for (std::size_t i = 0; i < n; ++i)
            buf[i] = pattern(seed, done + i);
        if (!co_await session::write_all(s, std::span(buf.data(), n)))
            co_return false;
        done += n;
    }
    co_return true;
}

// A read may return fewer bytes than asked, so done advances by the real count and gives the
// offset for the check. Reading goes on after a mismatch, so the sender is not left with a full
// pipe.
asio::awaitable<bool> pump_in(session::Stream& s, std::uint64_t seed, std::uint64_t bytes) {
    std::vector<std::uint8_t> buf(256 * 1024);
    bool intact = true;
    for (std::uint64_t done = 0; done < bytes;) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), bytes - done));
        auto n = co_await s.read_some(std::span(buf.data(), want));
        if (!n)
            co_return false;
        for (std::size_t i = 0; i < *n; ++i)
            intact &= buf[i] == pattern(seed, done + i);
        done += *n;
    }
    co_return intact;
}

asio::awaitable<void> one_pipe(std::string endpoint, std::string session, std::uint64_t bytes,
                               std::size_t index, std::size_t& ok, std::size_t& done) {
    using namespace asio::experimental::awaitable_operators;
    // Both roles are negotiated at the same time, since each side needs the other to arrive.
    auto both = co_await (
        relay_client::negotiate(request(endpoint, session, relay_client::Role::Initiator)) &&
        relay_client::negotiate(request(endpoint, session, relay_client::Role::Responder)));
    auto& a = std::get<0>(both);
    auto& b = std::get<1>(both);
    if (a && b) {
        // All four transfers run together; sending everything before reading could stall once the
        // buffers were full. Seeds 2i and 2i + 1 give each pipe and direction its own bytes, so
        // mixed-up streams show as not intact.
        auto r =
            co_await (pump_out(**a, index * 2, bytes) && pump_in(**b, index * 2, bytes) &&
                      pump_out(**b, index * 2 + 1, bytes) && pump_in(**a, index * 2 + 1, bytes));
        if (std::get<0>(r) && std::get<1>(r) && std::get<2>(r) && std::get<3>(r))
            ++ok;
    } else {
        std::cerr << "negotiate: " << (a ? b.error() : a.error()).to_string() << "\n";
    }
    // Raised on failure too, because main waits on done.
    ++done;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t waiting = 1000;
    std::size_t piping = 50;
    std::uint64_t bytes = 64ull << 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--waiting")
            waiting = std::stoul(argv[i + 1]);
        else if (arg == "--piping")
            piping = std::stoul(argv[i + 1]);
        else if (arg == "--bytes")
            bytes = parse_size(argv[i + 1]);
        else {
            std::cerr << "usage: relay_bench [--waiting N] [--piping N] [--bytes N[K|M|G]]\n";
            return 2;
        }
    }
    // Raises the soft limit to the hard one, before the spawn so that the child inherits it.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    Server server({"--max-sessions", std::to_string(waiting + piping + 16), "--max-pipes",
                   std::to_string(piping), "--max-connections",
                   std::to_string(2 * (waiting + piping) + 64)});
    if (server.endpoint.empty()) {
        std::cerr << "relay server did not start\n";
        return 1;
    }
    asio::io_context io(1);
    const long rss_idle = server.rss_kib();
    auto ids = run(io, allocate_many(server.endpoint, waiting + piping));
    if (ids.size() != waiting + piping)
        return 1;

    // Sized once, as the coroutines hold references to the elements.
    std::vector<Waiter> waiters(waiting);
    std::size_t parked = 0;
    for (std::size_t i = 0; i < waiting; ++i) {
        asio::co_spawn(io, park(server.endpoint, ids[i], waiters[i], parked), asio::detached);
    }
    io.restart();
    // Ends early when nothing happens for 30 s or when all coroutines have finished, so a failed
    // park cannot hang the run.
    while (parked < waiting && io.run_one_for(30s) > 0) {
    }
    // Let the server take in the last pipe requests before measuring.
    io.run_for(300ms);
    const long rss_waiting = server.rss_kib();

    const double cpu_before = server.cpu_seconds();
    std::size_t ok = 0, done = 0;
    const auto start = Clock::now();
    io.restart();
    for (std::size_t i = 0; i < piping; ++i) {
        asio::co_spawn(io, one_pipe(server.endpoint, ids[waiting + i], bytes, i, ok, done),
                       asio::detached);
    }
    while (done < piping && io.run_one_for(60s) > 0) {
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double server_cpu = server.cpu_seconds() - cpu_before;
    // Both directions, computed from the arguments: by default 2 * 67,108,864 * 50 = 6,710,886,400
    // bytes.
    const double piped = static_cast<double>(2 * bytes * piping);
    std::printf("waiting_sessions=%zu\npiping_sessions=%zu\n", parked, piping);
    std::printf("rss_kib_idle=%ld\nrss_kib_waiting=%ld\n", rss_idle, rss_waiting);
    // A growth of 10,000 KiB over 1,000 sessions prints as 10240.
    std::printf("bytes_per_waiting_session=%.0f\n",
                waiting ? static_cast<double>(rss_waiting - rss_idle) * 1024.0 /
                              static_cast<double>(waiting)
                        : 0.0);
    std::printf("piped_bytes=%.0f\npipe_seconds=%.3f\npiped_MBps=%.1f\n", piped, seconds,
                piped / 1e6 / seconds);
    std::printf("server_cpu_s=%.3f\npiped_MBps_per_core=%.1f\n", server_cpu,
                server_cpu > 0 ? piped / 1e6 / server_cpu : 0.0);
    std::printf("intact=%zu/%zu\n", ok, piping);
    waiters.clear();

    // Caps: a server with room for 2 sessions and 1 pipe.
    Server small({"--max-sessions", "2", "--max-pipes", "1"});
    asio::io_context io2(1);
    auto two = run(io2, allocate_many(small.endpoint, 2));
    // Two sessions already fill the cap when this third one is asked for.
    auto third = run(io2, connected::allocate_relay_session(small.endpoint, kCredential));
    std::printf("session_cap_refusal=%s\n", third ? "none" : third.error().to_string().c_str());
    std::size_t ok2 = 0, done2 = 0;
    if (two.size() == 2) {
        asio::co_spawn(io2, one_pipe(small.endpoint, two[0], 1 << 20, 0, ok2, done2),
                       asio::detached);
        asio::co_spawn(io2, one_pipe(small.endpoint, two[1], 1 << 20, 1, ok2, done2),
                       asio::detached);
        io2.restart();
        io2.run();
    }
    std::printf("pipes_under_cap_of_1=%zu/2\n", ok2);
    // At this point only the piping result decides the exit status; the parked count and the cap
    // figures are just printed.
    return ok == piping ? 0 : 1;
}
