#pragma once
// What makes transfer_bench's side-by-side figures fair: every timed step
// starts from the same state (the page cache's dirty data written back by a
// `sync`, the sources read once so each step finds them warm, the outputs of
// the step before removed), the steps take turns over several rounds so none
// always runs first or right after another's writes, every process of every
// step runs on the same CPU set, and the same disk's durable write bound is
// measured in each round beside them.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace crvn::bench {

std::uint64_t parse_size(const std::string& text);

// The options every mode takes: --size N[K|M|G], --rounds N, --slow-flush
// MS, --slow-rate BPS, --cpus LIST (applied by main before anything starts),
// --keep, --dir.
struct CommonOptions {
    std::uint64_t size = 0;
    int rounds = 3;
    // Negative: the receiver's flushes as the disk makes them.
    long slow_flush_ms = -1;
    // Above 0: each flush of the receiver also costs the bytes written since
    // the file's last flush at this many bytes per second.
    double slow_rate_bps = 0;
    bool keep = false;
    std::filesystem::path dir;
};

// The receiver's disk is made slower (--slow-flush or --slow-rate).
bool slows_receiver(const CommonOptions& options);
// The environment that preloads crvn_slow_flush.so (`shim`) as the options
// ask, one VAR=value each.
std::vector<std::string> slow_disk_env(const CommonOptions& options, const std::string& shim);

// Takes argv[i] (and its value, moving i past it) when it is one of those;
// throws on a value that is not one.
bool take_common_option(int argc, char** argv, int& i, CommonOptions& options);
double mb_per_s(std::uint64_t bytes, double seconds);
double median(std::vector<double> values);

// Written back and read once: the state every timed step starts from.
void settle(const std::vector<std::filesystem::path>& sources);

// Seconds to write `bytes` into a fresh file under `folder` and flush it
// (`dd conv=fdatasync`): the bound a receiver that makes one file of that size
// durable cannot beat on this disk. Negative when the disk refused.
double durable_write_seconds(const std::filesystem::path& folder, std::uint64_t bytes);

// Seconds for `count` files of `size` bytes committed one after another the
// way a receiver must at the least: written, flushed, renamed into place,
// the folder flushed. Measures at most `sample` of them and scales.
double durable_files_seconds(const std::filesystem::path& folder, std::uint64_t size,
                             std::uint64_t count, std::uint64_t sample);

// The CPU set: --cpus LIST (as taskset -c takes it) pins this process before
// it starts a thread or a child, and everything started later inherits it;
// without it the caller's set (taskset) is inherited the same way.
bool pin_cpus(const std::string& list, std::string& error);
std::string own_cpus();
// Empty when every thread of `pid` may run on exactly this process's CPU
// set, else what differs.
std::string cpus_differ(pid_t pid, const std::string& what);

// The steps of one comparison, run `rounds` times in turn: round r starts
// with step r mod n, so each step runs first, in the middle and last.
struct Step {
    std::string name;
    // Removes what the step wrote the round before (untimed).
    std::function<void()> prepare;
    // Runs the step: its seconds, or none with `why` set.
    std::function<std::optional<double>(std::string& why)> run;
};

struct Rounds {
    // seconds[step][round], steps as given.
    std::vector<std::vector<double>> seconds;
    // The order of each round, by step name.
    std::vector<std::string> order;
    // Empty when every step of every round ran; else the round that failed
    // and why, and seconds and order hold the rounds before it.
    std::string failure;
};

Rounds run_rounds(const std::vector<Step>& steps, int rounds,
                  const std::vector<std::filesystem::path>& sources);

// What a comparison moved, for its printed figures.
struct Work {
    std::uint64_t bytes = 0;
    // More than one: files per second are printed too.
    std::uint64_t files = 1;
    // At least 0: the receiver's flushes were made this much slower, and so
    // is the bound printed beside it (slowed_bound_MBps=).
    long slow_flush_ms = -1;
    // Above 0: they also wrote at this rate (bytes per second), and so does
    // the bound (slow_rate_Bps=, slowed_bound_MBps=).
    double slow_rate_bps = 0;
    // The flushes the bound makes for each file: one for the durable write,
    // two for a commit (the data, then its folder).
    int bound_flushes_per_file = 1;
};

// Prints cpus=, load_average= and cpu_pressure_pct= (the last minute's, as
// the kernel counts them: how busy the machine was), rounds=, one round= line per round (each
// step's speed and this transfer's against each other's, vs_NAME=), then the medians under the
// names the benchmark has always printed: seconds= and throughput_MBps= for the "corvane" step,
// disk_bound_MBps= and vs_disk_bound= (files: durable_files_per_s= and files_vs_durable=) for
// "disk", scp_seconds=, scp_MBps= and vs_scp= for "scp", relay_seconds=,
// relay_throughput_MBps= and relay_to_direct= for "relay", loopback_MBps=
// and hub_vs_loopback= for "loopback".
void print_comparison(const Work& work, const std::vector<Step>& steps, const Rounds& rounds);

// True when one of the steps is named `name`.
bool has_step(const std::vector<Step>& steps, const std::string& name);

// Removes what a folder holds, keeping the folder itself.
void empty_folder(const std::filesystem::path& folder);

}  // namespace crvn::bench
