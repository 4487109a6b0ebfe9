// Cost of the documents the UI polls every second: the status document, the
// device list and the transfer snapshot, with 100 peers, 20 trusted devices
// and 64 stored tasks. Prints figures, asserts nothing.
#include <crvn/crypto/hash.h>
#include <crvn/engine/engine.h>
#include <crvn/platform/credentials_fake.h>
#include <crvn/session/task_snapshot.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Returns the mean over all rounds, so a single slow call raises it slightly instead of showing up
// separately. fn must return something with size(); for the JSON strings here that is their length
// in bytes.
template <class F>
double micros_per_call(int rounds, F&& fn) {
    std::size_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) sink += fn().size();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Testing the sum makes the results used, so the calls cannot be optimised away. The word is
    // printed only if every result had length zero.
    if (sink == 0) std::puts("empty");
    return std::chrono::duration<double, std::micro>(elapsed).count() / rounds;
}

}  // namespace

int main() {
    using namespace crvn;
    // The process id keeps simultaneous runs out of each other's data directory.
    const auto dir = std::filesystem::temp_directory_path() / ("crvn-ffi-bench-" + std::to_string(getpid()));
    // Declared before the engine, which is given a pointer to it, so it is destroyed after the
    // engine.
    platform::FakeCredentialStore credentials;
    engine::EngineOptions options;
    options.credentials = &credentials;
    engine::Engine e(options);
    if (!e.open_data_dir(dir.string())) return 1;
    for (int i = 0; i < 100; ++i) {
        const std::string id = "peer-" + std::to_string(i);
        const std::string fp = crypto::short_fingerprint(crypto::as_bytes(id));
        (void)e.note_discovered_peer(id, "Device " + std::to_string(i), "192.168.1." + std::to_string(i + 2), 39551,
                                     fp, "linux");
        // Peers 0 to 19 also get a trust row with the same id and fingerprint, so 20 devices are
        // both discovered and trusted and 80 are only discovered.
        if (i < 20) {
            trust_store::TrustRecord row;
            row.id = id;
            row.name = "Device " + std::to_string(i);
            row.fingerprint_suffix = fp;
            row.trusted_at = 1'700'000'000;
            e.trust().records().push_back(row);
        }
    }
    e.hub_state()->task_store()->with([](task_store::TaskStore& store) {
        for (std::uint64_t i = 1; i <= 64; ++i) {
            task::TaskSnapshot t;
            t.id = i;
            // The remainder keeps every task on a trusted peer: task 20 belongs to peer-0 and task
            // 64 to peer-4.
            t.peer_id = "peer-" + std::to_string(i % 20);
            t.state = "completed";
            t.updated_at = static_cast<std::uint64_t>(std::time(nullptr));
            store.upsert(t);
        }
    });
    e.sync_hub_state();
    constexpr int kRounds = 2000;
    // Each timed call both builds the document's data and turns it into JSON.
    const double status = micros_per_call(kRounds, [&] { return engine::status_to_json(e.status()); });
    const double devices = micros_per_call(kRounds, [&] { return engine::devices_to_json(e.list_devices()); });
    const double snapshot =
        micros_per_call(kRounds, [&] { return engine::snapshot_to_json(e.transfer_snapshot()); });
    std::printf("peers=100 trusted=20 tasks=64 rounds=%d\n", kRounds);
    std::printf("status_json_us=%.2f\ndevice_list_json_us=%.2f\nsnapshot_json_us=%.2f\n", status, devices, snapshot);
    std::printf("device_list_entries=%zu\n", e.devices().size());
    std::error_code ec;
    // With the error_code overload a failed removal does not throw, and the exit status stays 0.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
