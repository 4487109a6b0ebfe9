// engine_batch_bench [--files N[,N...]] [--size BYTES]
//
// What a large batch costs the engine itself, at each batch size: the send
// request as crvn_send_files_json runs it (the request's JSON read, then
// Engine::send_files_named), all of it under the engine lock, so its time is
// also how long a poll waits meanwhile; then the transfer snapshot the UI
// polls every second (Engine::transfer_snapshot and its JSON) while the batch
// is queued and its session is under way; and the process's resident memory
// before and after. The target is a trusted device at a dead loopback port,
// so the batch waits in its reverse hold: the figures are the engine's alone.
//
// Runs in a network namespace of its own (root only): nothing leaves it.
// Prints key=value lines per size; asserts nothing.

#include <crvn/engine/engine.h>
#include <crvn/engine/records.h>
#include <crvn/platform/credentials_fake.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Resident and peak resident memory of this process, in kB.
std::pair<long, long> rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long rss = 0;
    long peak = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            rss = std::stol(line.substr(6));
        } else if (line.rfind("VmHWM:", 0) == 0) {
            peak = std::stol(line.substr(6));
        }
    }
    return {rss, peak};
}

std::vector<std::uint64_t> parse_sizes(const std::string& text) {
    std::vector<std::uint64_t> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        out.push_back(std::stoull(part));
    }
    return out;
}

int run_one(const fs::path& root, std::uint64_t count, std::uint64_t size) {
    using namespace crvn;
    const fs::path dir = root / ("n" + std::to_string(count));
    fs::create_directories(dir / "files");
    std::vector<std::string> paths;
    paths.reserve(count);
    const std::string content(size, 'x');
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%06llu.bin", static_cast<unsigned long long>(i));
        paths.push_back((dir / "files" / name).string());
        std::ofstream(paths.back(), std::ios::binary) << content;
    }
    nlohmann::json items = nlohmann::json::array();
    for (const auto& p : paths) {
        items.push_back({{"path", p}, {"name", fs::path(p).filename().string()}});
    }
    const std::string request =
        nlohmann::json{{"peerId", "peer-id"}, {"items", std::move(items)}}.dump();

    const auto [rss_before, peak_before] = rss_kb();
    int status = 0;
    {
        platform::FakeCredentialStore credentials;
        engine::EngineOptions options;
        options.credentials = &credentials;
        options.hub_bind_address = "127.0.0.1";
        engine::Engine e(options);
        if (!e.open_data_dir((dir / "data").string())) {
            std::fprintf(stderr, "data dir failed\n");
            return 1;
        }
        trust_store::TrustRecord row;
        row.id = "peer-id";
        row.name = "Peer";
        row.fingerprint_suffix = "1212aaaa1212aaaa";
        row.trusted_at = 1'700'000'000;
        e.trust().records().push_back(row);
        (void)e.note_discovered_peer("peer-id", "Peer", "127.0.0.1", 1, row.fingerprint_suffix,
                                     "linux");
        e.sync_hub_state();
        (void)e.list_devices();

        // The export's work: read the request, then the engine call.
        const auto start = Clock::now();
        const auto body = nlohmann::json::parse(request);
        std::vector<transfer_hub::SendFileItem> given;
        for (const auto& item : body["items"]) {
            given.push_back({item["path"].get<std::string>(), item["name"].get<std::string>()});
        }
        const auto sent = e.send_files_named(given, std::string("peer-id"));
        const double send_ms = ms_since(start);
        if (!sent) {
            std::fprintf(stderr, "send failed: %s\n", sent.error().text.c_str());
            status = 1;
        }
        given.clear();
        given.shrink_to_fit();

        // Until the hub's session for the batch is under way (its file count
        // is set after its names).
        const auto wait_start = Clock::now();
        const auto under_way = [&] {
            for (const auto& session : e.hub_state()->find_sessions(std::nullopt)) {
                if (session->file_count.load() == count) {
                    return true;
                }
            }
            return false;
        };
        while (!under_way() && ms_since(wait_start) < 120000) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        const double under_way_ms = ms_since(start);
        std::vector<double> snapshot_ms;
        std::size_t json_bytes = 0;
        for (int round = 0; round < 7; ++round) {
            const auto t = Clock::now();
            const std::string json = engine::snapshot_to_json(e.transfer_snapshot());
            snapshot_ms.push_back(ms_since(t));
            json_bytes = json.size();
        }
        std::sort(snapshot_ms.begin(), snapshot_ms.end());
        const auto [rss_during, peak_during] = rss_kb();
        std::printf("files=%llu\n", static_cast<unsigned long long>(count));
        std::printf("send_call_ms=%.1f\n", send_ms);
        std::printf("session_under_way_ms=%.1f\n", under_way_ms);
        std::printf("snapshot_median_ms=%.2f\n", snapshot_ms[snapshot_ms.size() / 2]);
        std::printf("snapshot_max_ms=%.2f\n", snapshot_ms.back());
        std::printf("snapshot_json_bytes=%zu\n", json_bytes);
        std::printf(
            "rss_growth_per_file_bytes=%.0f\n",
            static_cast<double>(rss_during - rss_before) * 1024.0 / static_cast<double>(count));
        (void)peak_during;
        (void)peak_before;
        (void)e.cancel_transfer();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::uint64_t> counts = {1000, 10000, 100000};
    std::uint64_t size = 12;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--files" && i + 1 < argc) {
            counts = parse_sizes(argv[++i]);
        } else if (arg == "--size" && i + 1 < argc) {
            size = std::stoull(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: engine_batch_bench [--files N[,N...]] [--size BYTES]\n");
            return 2;
        }
    }
    // A namespace of our own with loopback up: the hub's dial and listener
    // stay in it.
    if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
        std::fprintf(stderr, "engine_batch_bench needs root (a network namespace)\n");
        return 1;
    }
    const fs::path root =
        fs::temp_directory_path() / ("crvn-engine-batch-" + std::to_string(::getpid()));
    int status = 0;
    for (const auto count : counts) {
        status |= run_one(root, count, size);
        std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
}
