#pragma once
// transfer_bench --hub: the same figures through two whole hubs, each a
// crvn_hub_driver process in a network namespace of its own, for a batch of
// --files files of --size bytes each.

#include <filesystem>

namespace crvn::bench {

// One file over one connection on loopback (the per-file sender and receiver
// without the hubs): the seconds it took, negative when it failed.
using OneConnectionRun = double (*)(const std::filesystem::path& source,
                                    const std::filesystem::path& inbox);

// True when the arguments ask for the hub mode.
bool wants_hub_mode(int argc, char** argv);

// Parses the arguments itself; prints key=value figures; 0 on success.
// With a single file, `one_connection` sends it again the plain way for
// hub_vs_loopback=.
int run_hub_bench(int argc, char** argv, OneConnectionRun one_connection);

// --hub --scale N[,N...]: one batch of small files per N through two fresh
// hubs, files/s and memory per N (transfer_bench_scale.cpp).
bool wants_scale_mode(int argc, char** argv);
int run_scale_bench(int argc, char** argv);

}  // namespace crvn::bench
