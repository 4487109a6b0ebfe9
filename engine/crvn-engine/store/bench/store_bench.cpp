// Cost of the store files at their size limits: a full save (backup copy,
// serialisation, flushed atomic replace) of 64 tasks, 128 peer addresses and
// 100 trusted devices, the hub's per-snapshot task upsert and per-dial
// record_success, and the reading at start-up. Prints key=value lines;
// asserts nothing.

#include <crvn/platform/clock.h>
#include <crvn/store/peer_cache.h>
#include <crvn/store/task_store.h>
#include <crvn/store/trust_store.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace crvn;

constexpr double kMinSeconds = 0.5;

// Runs op once untimed, so first-call costs stay out of the figure, then repeats it until
// min_seconds have passed. The count is divided by the time really taken, not by the minimum: an
// op of 0.2 s stops after 3 runs at 0.6 s and gives 5 per second.
template <typename Op>
double ops_per_second(Op op, double min_seconds = kMinSeconds) {
    op();
    long count = 0;
    const auto start = Clock::now();
    double elapsed = 0;
    do {
        op();
        ++count;
        elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    } while (elapsed < min_seconds);
    return static_cast<double>(count) / elapsed;
}

// Built with += rather than "literal" + to_string(), which GCC 12 at -O3
// flags with a false -Wrestrict.
std::string numbered(const char* prefix, std::uint64_t n) {
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

// Builds a task with eight files whose content depends only on the arguments, so runs are
// comparable.
task::TaskSnapshot snapshot(std::uint64_t id, std::uint64_t at) {
    task::TaskSnapshot t;
    t.id = id;
    t.peer_id = "3f2a9c1e-0b7d-4e5f-8a6b-1c2d3e4f5a6b";
    t.state = "transferring";
    t.updated_at = at;
    std::vector<task::FileTaskSnapshot> files;
    for (int f = 0; f < 8; ++f) {
        // The braces fill the fields by position, so they depend on the struct's member order. 763
        // is 50'000'000 / 65536 rounded up.
        files.push_back({"00112233445566778899aabbccddeeff", numbered("holiday-photo-", f),
                         50'000'000, 65536, 763, std::string(192, 'f'), 25'000'000,
                         "transferring"});
    }
    t.files = std::move(files);
    return t;
}

}  // namespace

int main() {
    std::string pattern = (fs::temp_directory_path() / "crvn-store-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so the string must be writable and names the
    // new directory afterwards.
    if (!::mkdtemp(pattern.data())) {
        return 1;
    }
    const fs::path dir(pattern);
    platform::FakeClock clock(1'800'000'000);

    task_store::TaskStore tasks(clock);
    tasks.set_path(dir / "tasks.json");
    for (std::uint64_t i = 0; i < task_store::kCapacity; ++i) {
        tasks.upsert(snapshot(i, 1'800'000'000 - i));
    }
    // No save() has run yet: the file exists because upsert writes it, and file_size would throw
    // if it did not.
    std::printf("tasks_json_bytes=%ju\n",
                static_cast<std::uintmax_t>(fs::file_size(dir / "tasks.json")));
    std::printf("tasks_save_per_s=%.0f\n", ops_per_second([&] { tasks.save(); }));
    std::uint64_t n = 0;
    // The ids cycle through 0 to 63, which are already stored, so the calls replace tasks and the
    // store does not grow. Building the snapshot is part of the measured time.
    std::printf("tasks_upsert_per_s=%.0f\n",
                ops_per_second([&] { tasks.upsert(snapshot(n++ % 64, 1'800'000'000)); }));
    // A new store for each run, so every load starts from empty; constructing it is timed as well.
    std::printf("tasks_load_per_s=%.0f\n", ops_per_second([&] {
                    task_store::TaskStore fresh(clock);
                    fresh.set_path(dir / "tasks.json");
                    fresh.load();
                }));

    peer_cache::PeerCache peers(clock);
    peers.set_path(dir / "peers.json");
    for (std::size_t i = 0; i < peer_cache::kMaxEntries; ++i) {
        // i / 4 gives each peer four addresses, the limit per peer: entries 0 to 3 belong to
        // peer-0, 124 to 127 to peer-31. This reaches the total of 128 without exceeding either
        // limit.
        peers.record_success(numbered("peer-", i / 4), numbered("192.168.1.", i), 39551,
                             peer_cache::AddrKind::lan);
    }
    std::printf("peers_json_bytes=%ju\n",
                static_cast<std::uintmax_t>(fs::file_size(dir / "peers.json")));
    // Entry 12 of the loop above has this peer and address (12 / 4 = 3), so the call refreshes a
    // known endpoint and adds none.
    std::printf("peers_record_success_per_s=%.0f\n", ops_per_second([&] {
                    peers.record_success("peer-3", "192.168.1.12", 39551,
                                         peer_cache::AddrKind::lan);
                }));
    std::printf("peers_open_per_s=%.0f\n", ops_per_second([&] {
                    peer_cache::PeerCache fresh(clock);
                    fresh.open(dir / "peers.json");
                }));

    trust_store::TrustStore trust(clock);
    trust.set_path(dir / "trust.json");
    for (int i = 0; i < 100; ++i) {
        // Goes straight into the record list, which writes nothing; the save() below must come
        // before the file's size is read.
        trust.records().push_back({numbered("device-", i), numbered("Device ", i), numbered("s", i),
                                   1'700'000'000, "K7P2QX", std::string(64, 'a'), std::nullopt});
    }
    trust.save();
    std::printf("trust_json_bytes=%ju\n",
                static_cast<std::uintmax_t>(fs::file_size(dir / "trust.json")));
    std::printf("trust_save_per_s=%.0f\n", ops_per_second([&] { trust.save(); }));
    std::printf("trust_load_per_s=%.0f\n", ops_per_second([&] {
                    trust_store::TrustStore fresh(clock);
                    fresh.set_path(dir / "trust.json");
                    fresh.load();
                }));

    // With the error code, a failed clean-up neither throws nor changes the exit status.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
