// Discovery datagrams arrive from anyone on the network: the parser takes any
// bytes, and the whole pump takes them too without a crash or a peer entry
// that breaks the table's rules.

#include <crvn/common/log.h>
#include <crvn/discovery/datagram.h>
#include <crvn/discovery/discovery.h>
#include <crvn/platform/clock.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

// Aborts so that the fuzzer records the input as a crash. Unlike assert, it stays active when
// NDEBUG is defined, and the do-while form makes it a single statement after an if.
#define CRVN_FUZZ_CHECK(cond)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

using namespace crvn::discovery;

namespace {

// Hands out the fuzz input as datagrams split at NUL bytes; sends go nowhere.
class InputSocket final : public DatagramSocket {
  public:
    // Filled by the fuzz entry point before the socket is handed over; receive() takes from the
    // front, so input order is kept.
    std::deque<std::string> queue;
    std::error_code send_v4(const std::string&, const Ipv4&, std::uint16_t) override { return {}; }
    std::error_code send_v6(const std::string&, const std::array<std::uint8_t, 16>&, std::uint16_t,
                            bool& bind_failed) override {
        bind_failed = false;
        return {};
    }
    std::variant<ReceivedDatagram, std::error_code> receive(std::size_t limit) override {
        // An empty queue reads as a non-blocking socket with nothing waiting, which gives the pump
        // its end.
        if (queue.empty()) {
            return std::make_error_code(std::errc::operation_would_block);
        }
        std::string bytes = std::move(queue.front());
        queue.pop_front();
        // The datagram has already left the queue, so an oversized one is reported once and the
        // next call moves on.
        if (bytes.size() > limit) {
            return std::make_error_code(std::errc::message_size);
        }
        return ReceivedDatagram{std::move(bytes), "192.168.1.9", false};
    }
    std::error_code join_group(const Ipv4&, const Ipv4&) override { return {}; }
    std::error_code set_multicast_loop(bool) override { return {}; }
    std::error_code set_multicast_ttl(int) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = parse_datagram(text, {"192.168.1.9", false});
    if (parsed) {
        CRVN_FUZZ_CHECK(!parsed->host.empty());
        if (const auto* o = std::get_if<OfferDatagram>(&parsed->body)) {
            // The limit is six characters, and UTF-8 uses at most four bytes for each: 6 * 4 = 24.
            CRVN_FUZZ_CHECK(o->sas.size() <= 24);
        }
    }
    (void)reflected_text(text, "10.0.0.1");

    // A static initialiser runs once per process, while this function is called for every input.
    static const bool quiet = [] {
        crvn::log::set_max_level(crvn::log::Level::Error);
        return true;
    }();
    (void)quiet;
    static crvn::platform::FakeClock clock;
    DiscoveryEnv env;
    env.clock = &clock;
    env.interfaces = [] { return std::vector<LanInterface>{}; };
    // The raw pointer is kept only to fill the queue. Ownership passes to the unique_ptr made in
    // open_udp, so that callback may hand the socket out only once.
    auto* socket = new InputSocket;
    std::size_t start = 0;
    // The inclusive bound keeps empty pieces: empty input gives one empty datagram, and "a"
    // followed by NUL gives "a" and then an empty one. min() turns "not found" into the end of the
    // text.
    while (start <= text.size()) {
        const auto end = std::min(text.find('\0', start), text.size());
        socket->queue.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    env.open_udp =
        [socket](std::uint16_t) -> std::variant<std::unique_ptr<DatagramSocket>, std::error_code> {
        return std::unique_ptr<DatagramSocket>(socket);
    };
    env.make_responder =
        [](std::string) -> std::expected<std::unique_ptr<MdnsResponder>, std::string> {
        // No responder is available, so peers can come only from the queued datagrams.
        return std::unexpected(std::string("none"));
    };
    env.send_ack_tcp = [](auto, auto, auto, auto, auto) { return false; };
    env.send_reject_tcp = [](auto, auto, auto, auto) { return false; };
    env.allow_loopback = false;
    Discovery d("Fuzz", std::move(env));
    // A fixed id set before start(), so the check below can tell this device from the peers it
    // heard.
    d.local_id = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    d.start();
    d.pump_udp();
    d.tick();
    // Holds for whatever the input put in the table: an id that is present and not our own, and a
    // fingerprint suffix of at least four bytes other than "0000".
    for (const DiscoveredPeer& p : d.peers) {
        CRVN_FUZZ_CHECK(!p.id.empty());
        CRVN_FUZZ_CHECK(p.id != d.local_id);
        CRVN_FUZZ_CHECK(p.fingerprint_suffix.size() >= 4 && p.fingerprint_suffix != "0000");
    }
    return 0;
}
