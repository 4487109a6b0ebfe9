/*
 * Times the steps of a benchmark under equal conditions and prints them side by side. Options are
 * read and the CPUs pinned first, since threads and children inherit the CPU set of the thread
 * that starts them. The list of steps then goes to run_rounds, which prepares, settles and runs
 * each in a rotating order and keeps the seconds by step, then by round. print_comparison reads
 * that table with the same list of steps, so both must have the same order, and reduces it to
 * medians and ratios. The durable writes supply the disk's own time for the same bytes, and a
 * failed step or write comes back as a value, not as an exception.
 */
#include "transfer_bench_fair.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace crvn::bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Bytes that no file system can store smaller than they are.
std::vector<std::uint8_t> noise(std::size_t len) {
    std::vector<std::uint8_t> out(len);
    // A fixed start makes every call return the same bytes. It must not be zero: shifts and xors
    // of zero stay zero, and the block would then compress to almost nothing.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i < len; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The last word is cut to what is left: with len 12 the second pass copies 4 bytes, not 8.
        std::memcpy(out.data() + i, &state, std::min<std::size_t>(8, len - i));
    }
    return out;
}

// Writes `bytes` bytes by repeating the block from its start. A short write counts only what was
// taken, and the next one starts at the front of the block again, which is fine because the
// content is only filler. Zero bytes succeed without a write.
bool write_all(int fd, const std::vector<std::uint8_t>& block, std::uint64_t bytes) {
    for (std::uint64_t written = 0; written < bytes;) {
        const auto n =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - written));
        const ssize_t done = ::write(fd, block.data(), n);
        if (done <= 0) {
            return false;
        }
        written += static_cast<std::uint64_t>(done);
    }
    return true;
}

// "0-3,6" as taskset -c and the kernel write CPU lists.
bool parse_cpus(const std::string& list, cpu_set_t& set) {
    CPU_ZERO(&set);
    std::istringstream in(list);
    std::string part;
    // Empty parts are skipped, so a list such as "," parses without error but names no CPU; this
    // flag makes it fail.
    bool any = false;
    while (std::getline(in, part, ',')) {
        if (part.empty()) {
            continue;
        }
        try {
            const auto dash = part.find('-');
            const int first = std::stoi(part.substr(0, dash));
            // A part without a dash is a range of one, so "0-3,6" sets CPUs 0, 1, 2, 3 and 6.
            const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
            // The upper limit keeps CPU_SET within the fixed size of cpu_set_t; a reversed range
            // such as "3-0" is refused too.
            if (first < 0 || last < first || last >= CPU_SETSIZE) {
                return false;
            }
            for (int cpu = first; cpu <= last; ++cpu) {
                CPU_SET(cpu, &set);
                any = true;
            }
        } catch (...) {
            // std::stoi throws on a part that does not start with a number or does not fit an int.
            return false;
        }
    }
    return any;
}

// Takes the CPU list from a /proc status file; 18 is the length of the label, and the blanks after
// it are skipped. A file that cannot be opened gives an empty string, which cpus_differ takes as a
// thread that has ended.
std::string cpus_allowed_of(const fs::path& status) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Cpus_allowed_list:", 0) == 0) {
            const auto start = line.find_first_not_of(" \t", 18);
            return start == std::string::npos ? std::string() : line.substr(start);
        }
    }
    return {};
}

}  // namespace

// Units are powers of two: "64K" parses as 64 with the unit "K" and gives 64 << 10 = 65536. The
// speeds, in contrast, count 10^6 bytes to the MB. Text without a leading number makes std::stoull
// throw, and an unknown unit throws here, so callers need a catch.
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

// Returns true when argv[i] was one of the shared options, with i moved onto its value so that the
// caller's own ++i reaches the next option. An unknown option, or one whose value is missing,
// returns false and leaves i alone; a bad value throws.
bool take_common_option(int argc, char** argv, int& i, CommonOptions& options) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--size" && has_value) {
        options.size = parse_size(argv[++i]);
    } else if (arg == "--rounds" && has_value) {
        options.rounds = std::stoi(argv[++i]);
        if (options.rounds < 1) {
            throw std::invalid_argument("rounds");
        }
    } else if (arg == "--slow-flush" && has_value) {
        options.slow_flush_ms = std::stol(argv[++i]);
        if (options.slow_flush_ms < 0) {
            throw std::invalid_argument("slow flush");
        }
    } else if (arg == "--slow-rate" && has_value) {
        options.slow_rate_bps = std::stod(argv[++i]);
        // Written as a negation so that NaN, which std::stod accepts as "nan", is refused as well.
        if (!(options.slow_rate_bps > 0)) {
            throw std::invalid_argument("slow rate");
        }
    } else if (arg == "--cpus" && has_value) {
        // Only steps over the list: main has already applied it through pin_cpus, before any
        // thread started.
        ++i;
    } else if (arg == "--keep") {
        options.keep = true;
    } else if (arg == "--dir" && has_value) {
        options.dir = argv[++i];
    } else {
        return false;
    }
    return true;
}

// A negative flush time means the option is off, so --slow-flush 0 still counts as slowed and
// loads the shim.
bool slows_receiver(const CommonOptions& options) {
    return options.slow_flush_ms >= 0 || options.slow_rate_bps > 0;
}

std::vector<std::string> slow_disk_env(const CommonOptions& options, const std::string& shim) {
    std::vector<std::string> env;
    if (!slows_receiver(options)) {
        return env;
    }
    env.push_back("LD_PRELOAD=" + shim);
    // With --slow-rate alone the flush time is still negative, and the shim is given 0.
    env.push_back("CRVN_SLOW_FLUSH_MS=" + std::to_string(std::max(0L, options.slow_flush_ms)));
    if (options.slow_rate_bps > 0) {
        char rate[64];
        // Prints a whole number without an exponent, so a rate given as 5e7 reaches the shim as
        // 50000000.
        std::snprintf(rate, sizeof rate, "%.0f", options.slow_rate_bps);
        env.push_back(std::string("CRVN_SLOW_FLUSH_RATE=") + rate);
    }
    return env;
}

double mb_per_s(std::uint64_t bytes, double seconds) {
    // 250000000 bytes in 2 s give 125 MB/s; a time of zero gives 0 instead of a division by zero.
    return seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0.0;
}

// Takes a copy, because sorting the caller's list would break its link between position and round.
// An even count averages the middle two: 1, 2, 3, 4 give 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Puts the machine in the same state before each step: the sync writes out what earlier work left
// dirty, so that it does not land in the next step's time, and the read brings the sources into
// the page cache. A source that cannot be opened is skipped.
void settle(const std::vector<fs::path>& sources) {
    ::sync();
    std::vector<char> block(1 << 20);
    for (const auto& source : sources) {
        const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        while (::read(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
}

// The noise is made before the clock starts and the file is removed after it stops, so the time
// covers open, write, flush and close. Any failure gives -1, which callers must check before using
// the time.
double durable_write_seconds(const fs::path& folder, std::uint64_t bytes) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    const fs::path file = folder / "durable-write.bin";
    const auto block = noise(1 << 20);
    const auto start = Clock::now();
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    // The flush belongs inside the timed part: without it the figure would mostly show the speed
    // of copying into the page cache.
    const bool ok = write_all(fd, block, bytes) && ::fdatasync(fd) == 0;
    ::close(fd);
    const double seconds = seconds_since(start);
    fs::remove(file, ec);
    return ok ? seconds : -1;
}

// Times `sample` files, each written to a temporary name, flushed, renamed and followed by a
// directory flush, then scales up to `count`: 100 files in 0.5 s stand for 10000 in 50 s. The
// whole folder is deleted at the end, so it must hold nothing else of value.
double durable_files_seconds(const fs::path& folder, std::uint64_t size, std::uint64_t count,
                             std::uint64_t sample) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // No larger than one file, so small files do not cost a full 1 MiB of noise.
    const auto block = noise(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1 << 20)));
    // Held open for the fsync after each rename: flushing a file does not by itself make its new
    // name durable.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        return -1;
    }
    // A sample of 0 becomes 1, which also keeps the scaling at the end from dividing by zero.
    sample = std::clamp<std::uint64_t>(sample, 1, count);
    const auto start = Clock::now();
    std::uint64_t done = 0;
    for (; done < sample; ++done) {
        const std::string name = std::to_string(done);
        const fs::path temp = folder / (name + ".tmp");
        const fs::path final_name = folder / (name + ".bin");
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            break;
        }
        bool ok = write_all(fd, block, size) && ::fdatasync(fd) == 0;
        ::close(fd);
        // The order matters: the rename happens only once the data is on disk, so the final name
        // never stands for a partly written file.
        ok = ok && ::rename(temp.c_str(), final_name.c_str()) == 0 && ::fsync(dir_fd) == 0;
        if (!ok) {
            break;
        }
    }
    const double seconds = seconds_since(start);
    ::close(dir_fd);
    fs::remove_all(folder, ec);
    // A break in the loop leaves `done` short of the sample, and a partial time must not be scaled
    // up.
    if (done < sample) {
        return -1;
    }
    return seconds * static_cast<double>(count) / static_cast<double>(sample);
}

bool pin_cpus(const std::string& list, std::string& error) {
    cpu_set_t set;
    if (!parse_cpus(list, set)) {
        error = "--cpus: not a CPU list: " + list;
        return false;
    }
    // Pid 0 means the calling thread; threads already running keep their old set.
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        error = "--cpus " + list + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string own_cpus() {
    return cpus_allowed_of("/proc/self/status");
}

// Returns an empty string when no difference was found, otherwise a message naming the first
// thread that differs. Each thread is checked because affinity is held per thread, and the lists
// are compared as sets, so "0-1" equals "0,1".
std::string cpus_differ(pid_t pid, const std::string& what) {
    cpu_set_t mine;
    const std::string own = own_cpus();
    if (!parse_cpus(own, mine)) {
        return "cannot read this process's CPU set";
    }
    const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
        const std::string theirs = cpus_allowed_of(task.path() / "status");
        cpu_set_t set;
        // A thread that ended between the listing and the read is no matter.
        if (theirs.empty()) {
            continue;
        }
        if (!parse_cpus(theirs, set) || !CPU_EQUAL(&set, &mine)) {
            return what + " (pid " + std::to_string(pid) + ", thread " +
                   task.path().filename().string() + ") runs on CPUs " + theirs + ", not " + own;
        }
    }
    return {};
}

Rounds run_rounds(const std::vector<Step>& steps, int rounds,
                  const std::vector<fs::path>& sources) {
    Rounds out;
    out.seconds.resize(steps.size());
    const std::size_t n = steps.size();
    for (int round = 0; round < rounds; ++round) {
        std::string order;
        for (std::size_t i = 0; i < n; ++i) {
            // Each round starts one step further on: disk, corvane, scp is followed by corvane,
            // scp, disk, so the same step does not go first every time.
            const Step& step = steps[(i + static_cast<std::size_t>(round)) % n];
            if (step.prepare) {
                step.prepare();
            }
            // Comes after prepare, so that the sync also covers what prepare deleted. Neither is
            // part of the figure, since a step reports its own seconds.
            settle(sources);
            std::string why;
            const auto seconds = step.run(why);
            if (!seconds) {
                out.failure = "round " + std::to_string(round + 1) + ", " + step.name + ": " + why;
                // The rounds before stand; this one's figures go.
                for (auto& figures : out.seconds) {
                    // `order` grows only when a round is complete, so its size is the number of
                    // whole rounds. If the second step fails in round 3, the lists hold 3, 2 and 2
                    // figures and are all cut to 2.
                    figures.resize(out.order.size());
                }
                return out;
            }
            // Stored under the step's place in `steps`, not its turn in this round, so a column
            // belongs to one step throughout.
            out.seconds[(i + static_cast<std::size_t>(round)) % n].push_back(*seconds);
            if (!order.empty()) {
                order += ',';
            }
            order += step.name;
        }
        out.order.push_back(order);
    }
    return out;
}

// The folder itself stays, and one that does not exist simply has no entries.
void empty_folder(const fs::path& folder) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        fs::remove_all(entry.path(), ec);
    }
}

}  // namespace crvn::bench

namespace crvn::bench {

bool has_step(const std::vector<Step>& steps, const std::string& name) {
    return std::any_of(steps.begin(), steps.end(), [&](const Step& s) { return s.name == name; });
}

// Needs one list of seconds per step, each with a figure for every entry of `order`. The step
// named "corvane" is the one the others are held against; without it the first step takes that
// place.
void print_comparison(const Work& work, const std::vector<Step>& steps, const Rounds& rounds) {
    const bool many = work.files > 1;
    const double files = static_cast<double>(work.files);
    std::size_t ours = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i].name == "corvane") {
            ours = i;
        }
    }
    std::printf("cpus=%s\n", own_cpus().c_str());
    // What else the machine ran meanwhile: a latency-bound copy (scp's)
    // loses far more than a pipelined one when CPUs are contended.
    {
        std::ifstream loadavg("/proc/loadavg");
        double one_minute = 0;
        if (loadavg >> one_minute) {
            std::printf("load_average=%.1f\n", one_minute);
        }
        std::ifstream pressure("/proc/pressure/cpu");
        std::string word;
        while (pressure >> word) {
            // The first avg60= in the file is the one of the "some" line, the share of time in
            // which at least one task waited for a CPU. Where the file does not exist the figure
            // is left out.
            if (word.rfind("avg60=", 0) == 0) {
                std::printf("cpu_pressure_pct=%s\n", word.substr(6).c_str());
                break;
            }
        }
    }
    std::printf("rounds=%zu\n", rounds.order.size());
    for (std::size_t r = 0; r < rounds.order.size(); ++r) {
        std::printf("round=%zu order=%s", r + 1, rounds.order[r].c_str());
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const double s = rounds.seconds[i][r];
            std::printf(" %s_MBps=%.1f", steps[i].name.c_str(), mb_per_s(work.bytes, s));
            if (many) {
                std::printf(" %s_files_per_s=%.1f", steps[i].name.c_str(), s > 0 ? files / s : 0);
            }
        }
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (i != ours) {
                const double s = rounds.seconds[ours][r];
                // The other step's time over ours, so above 1 means this transfer was faster: 6 s
                // against 3 s prints 2.00.
                std::printf(" vs_%s=%.2f", steps[i].name.c_str(),
                            s > 0 ? rounds.seconds[i][r] / s : 0);
            }
        }
        std::printf("\n");
    }
    std::vector<double> medians;
    // The summary ratios divide these medians, so they need not equal the median of the ratios on
    // the round lines.
    for (const auto& seconds : rounds.seconds) {
        medians.push_back(median(seconds));
    }
    const double seconds = medians[ours];
    const double speed = mb_per_s(work.bytes, seconds);
    // How many times as fast as the other step this transfer was.
    auto against = [&](std::size_t i) { return seconds > 0 ? medians[i] / seconds : 0; };
    std::printf("bytes=%llu\n", static_cast<unsigned long long>(work.bytes));
    if (many) {
        std::printf("files=%llu\n", static_cast<unsigned long long>(work.files));
    }
    std::printf("seconds=%.3f\n", seconds);
    std::printf("throughput_MBps=%.1f\n", speed);
    if (many) {
        std::printf("files_per_s=%.1f\n", seconds > 0 ? files / seconds : 0);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // The name selects which figures are printed; a step with a name not listed here appears
        // only on the round lines.
        const std::string& name = steps[i].name;
        const double other = medians[i];
        if (name == "disk") {
            if (many) {
                std::printf("durable_files_per_s=%.1f\n", other > 0 ? files / other : 0);
                std::printf("files_vs_durable=%.2f\n", against(i));
            } else {
                std::printf("disk_bound_MBps=%.1f\n", mb_per_s(work.bytes, other));
                std::printf("vs_disk_bound=%.2f\n", against(i));
            }
            if (work.slow_flush_ms >= 0 || work.slow_rate_bps > 0) {
                // The bound's own flushes, each as much slower; its bytes
                // written no faster than this disk writes, nor than the
                // slowed rate.
                const double flushes = work.bound_flushes_per_file * files;
                const double writing =
                    work.slow_rate_bps > 0
                        ? std::max(other, static_cast<double>(work.bytes) / work.slow_rate_bps)
                        : other;
                // With 10^9 bytes written in 2 s, a rate of 250000000 and one flush made 500 ms
                // slower, writing takes max(2, 4) = 4 s and the slowed bound is 4.5 s, or 222.2
                // MB/s.
                const double slowed =
                    writing +
                    flushes * static_cast<double>(std::max(0L, work.slow_flush_ms)) / 1000;
                std::printf("slow_flush_ms=%ld\n", std::max(0L, work.slow_flush_ms));
                if (work.slow_rate_bps > 0) {
                    std::printf("slow_rate_Bps=%.0f\n", work.slow_rate_bps);
                }
                std::printf("slowed_bound_MBps=%.1f\n", mb_per_s(work.bytes, slowed));
                if (many) {
                    std::printf("slowed_bound_files_per_s=%.1f\n", files / slowed);
                }
                std::printf("vs_slowed_bound=%.2f\n", seconds > 0 ? slowed / seconds : 0);
            }
        } else if (name == "scp") {
            std::printf("scp_seconds=%.3f\n", other);
            std::printf("scp_MBps=%.1f\n", mb_per_s(work.bytes, other));
            if (many) {
                std::printf("scp_files_per_s=%.1f\n", other > 0 ? files / other : 0);
            }
            std::printf("vs_scp=%.2f\n", against(i));
        } else if (name == "relay") {
            std::printf("relay_seconds=%.3f\n", other);
            std::printf("relay_throughput_MBps=%.1f\n", mb_per_s(work.bytes, other));
            // The other way up from the vs_ ratios: 3 s direct and 4 s relayed print 0.75, the
            // share of the direct speed that the relay keeps.
            std::printf("relay_to_direct=%.2f\n", other > 0 ? seconds / other : 0);
        } else if (name == "loopback") {
            std::printf("loopback_MBps=%.1f\n", mb_per_s(work.bytes, other));
            std::printf("hub_vs_loopback=%.2f\n", against(i));
        }
    }
}

}  // namespace crvn::bench
