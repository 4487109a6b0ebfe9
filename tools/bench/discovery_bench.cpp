// Discovery figures: datagrams parsed per second on one core, and the time of
// one tick with 256 peers in the table and a full receive queue (an
// in-memory socket, so the figure is the engine's work, not the network's);
// then one host on a fixed port announcing a new id in every beacon, 40,000
// ids at 256 a tick: the id-alias map's size and the tick's time as it goes.
// Prints key=value lines; asserts nothing.

#include <crvn/common/log.h>
#include <crvn/crypto/hash.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/discovery.h>
#include <crvn/platform/clock.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <iostream>
#include <string>
#include <vector>

using namespace crvn::discovery;
using Steady = std::chrono::steady_clock;

namespace {

std::string id_of(int i) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%08x-2222-4333-8444-555555555555", i);
    return buffer;
}
std::string fp(const std::string& id) {
    return crvn::crypto::short_fingerprint(crvn::crypto::as_bytes(id));
}

class QueueSocket final : public DatagramSocket {
  public:
    std::deque<ReceivedDatagram>* queue;
    explicit QueueSocket(std::deque<ReceivedDatagram>* q) : queue(q) {}
    std::error_code send_v4(const std::string&, const Ipv4&, std::uint16_t) override { return {}; }
    std::error_code send_v6(const std::string&, const std::array<std::uint8_t, 16>&, std::uint16_t,
                            bool& b) override {
        b = false;
        return {};
    }
    std::variant<ReceivedDatagram, std::error_code> receive(std::size_t) override {
        if (queue->empty()) {
            return std::make_error_code(std::errc::operation_would_block);
        }
        ReceivedDatagram d = std::move(queue->front());
        queue->pop_front();
        return d;
    }
    std::error_code join_group(const Ipv4&, const Ipv4&) override { return {}; }
    std::error_code set_multicast_loop(bool) override { return {}; }
    std::error_code set_multicast_ttl(int) override { return {}; }
};

std::vector<std::string> sample_datagrams() {
    std::vector<std::string> out;
    for (int i = 0; i < 64; ++i) {
        const std::string id = id_of(i);
        out.push_back("CRVNB1|" + id + "|Desk " + std::to_string(i) + "|39551|" + fp(id) +
                      "|linux");
        out.push_back("CRVNN1|" + id + "|" + id_of(i + 1) + "@10.0.1." + std::to_string(i + 1) +
                      ":39551:linux:" + fp(id_of(i + 1)) + ":Desk");
    }
    return out;
}

}  // namespace

int main() {
    crvn::log::set_max_level(crvn::log::Level::Error);
    const auto samples = sample_datagrams();

    // 1. Parsing on one core.
    std::size_t parsed = 0;
    const auto parse_start = Steady::now();
    std::size_t rounds = 0;
    while (Steady::now() - parse_start < std::chrono::seconds(1)) {
        for (const auto& s : samples) {
            parsed += parse_datagram(s, {"10.0.0.9", false}).has_value() ? 1 : 0;
        }
        ++rounds;
    }
    const double parse_seconds = std::chrono::duration<double>(Steady::now() - parse_start).count();
    std::cout << "datagrams_parsed_per_second="
              << static_cast<long long>(rounds * samples.size() / parse_seconds) << "\n";

    // 2. One tick: 256 peers, the receive queue full (as many as a tick takes).
    crvn::platform::FakeClock clock;
    std::deque<ReceivedDatagram> queue;
    DiscoveryEnv env;
    env.clock = &clock;
    env.interfaces = [] { return std::vector<LanInterface>{}; };
    env.open_udp =
        [&](std::uint16_t) -> std::variant<std::unique_ptr<DatagramSocket>, std::error_code> {
        return std::unique_ptr<DatagramSocket>(std::make_unique<QueueSocket>(&queue));
    };
    env.make_responder =
        [](std::string) -> std::expected<std::unique_ptr<MdnsResponder>, std::string> {
        return std::unexpected(std::string("none"));
    };
    env.allow_loopback = false;
    Discovery d("Bench", std::move(env));
    d.start();
    for (int i = 0; i < 256; ++i) {
        const std::string id = id_of(1000 + i);
        d.upsert_peer({id, "Peer", "10.0.2." + std::to_string(i % 250 + 1), fp(id), "linux",
                       static_cast<std::uint16_t>(40000 + i)});
    }
    std::vector<double> micros;
    for (int round = 0; round < 200; ++round) {
        for (std::size_t i = 0; i < kMaxDatagramsPerTick; ++i) {
            queue.push_back({samples[i % samples.size()], "10.0.0.9", false});
        }
        clock.advance(std::chrono::milliseconds(1100));  // a beacon round is due each tick
        const auto t0 = Steady::now();
        d.tick();
        micros.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
        queue.clear();
        // Keep the table at 256 first-hand peers for the next round.
        for (auto& [id, seen] : d.last_seen) {
            seen = clock.now_steady();
        }
    }
    std::sort(micros.begin(), micros.end());
    std::cout << "tick_peers=" << d.peers.size() << "\n";
    std::cout << "tick_queue_datagrams=" << kMaxDatagramsPerTick << "\n";
    std::cout << "tick_median_us=" << static_cast<long long>(micros[micros.size() / 2]) << "\n";
    std::cout << "tick_p95_us=" << static_cast<long long>(micros[micros.size() * 95 / 100]) << "\n";

    // 3. One host, one port, a new valid id in every beacon.
    constexpr int kIds = 40'000;
    std::vector<double> churn_ms;
    std::size_t most_aliases = 0;
    for (int sent = 0; sent < kIds;) {
        for (std::size_t i = 0; i < kMaxDatagramsPerTick && sent < kIds; ++i, ++sent) {
            const std::string id = id_of(0x100000 + sent);
            queue.push_back(
                {"CRVNB1|" + id + "|Churn|39551|" + fp(id) + "|linux", "10.0.3.7", false});
        }
        clock.advance(std::chrono::milliseconds(1100));
        const auto t0 = Steady::now();
        d.tick();
        churn_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
        most_aliases = std::max(most_aliases, d.id_aliases.size());
    }
    const auto last = churn_ms.end() - std::min<std::ptrdiff_t>(10, churn_ms.size());
    std::cout << "churn_ids=" << kIds << "\n";
    std::cout << "churn_alias_map_most=" << most_aliases << "\n";
    std::cout << "churn_alias_map_end=" << d.id_aliases.size() << "\n";
    std::cout << "churn_first_tick_ms=" << churn_ms.front() << "\n";
    std::cout << "churn_last_ticks_max_ms=" << *std::max_element(last, churn_ms.end()) << "\n";
    return parsed == 0 ? 1 : 0;
}
