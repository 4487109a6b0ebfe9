#pragma once
// transfer_bench --hub: the same figures through two whole hubs, each a
// crvn_hub_driver process in a network namespace of its own, for a batch of
// --files files of --size bytes each.

namespace crvn::bench {

// True when the arguments ask for the hub mode.
bool wants_hub_mode(int argc, char** argv);

// Parses the arguments itself; prints key=value figures; 0 on success.
int run_hub_bench(int argc, char** argv);

}  // namespace crvn::bench
