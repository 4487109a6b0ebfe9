#pragma once
// A small relay service for tests and for people who run their own: hands
// out session ids, lets one initiator and one responder join each session,
// and once both have asked for the pipe, tells each the other's candidates
// and splices their bytes. Everything runs on one event loop; every count it
// keeps is capped, and what passes a cap is refused with a message.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace crvn::relay_server {

struct ServerConfig {
    std::string credential;  // the "proof" every request must carry
    // Further credentials a request may carry instead; each holder's
    // sessions are counted on their own.
    std::vector<std::string> more_credentials = {};
    std::size_t max_sessions = 4096;
    // Connections that have shown a valid proof.
    std::size_t max_connections = 8192;
    std::size_t max_pipes = 256;
    // Shares "per address" below are per source network: the /24 of an IPv4
    // address, the /64 of an IPv6 one, since one host easily holds many
    // addresses of its network.
    //
    // Connections that have not shown one yet, in all and per source
    // address; such a connection must send its first request within
    // `auth_wait`, and that request may be at most `max_first_message` bytes.
    // When all places are taken, the oldest such connection of the network
    // holding the most gives way to the newcomer.
    std::size_t max_unauthenticated = 512;
    std::size_t max_unauthenticated_per_address = 16;
    std::chrono::milliseconds auth_wait{std::chrono::seconds(5)};
    std::size_t max_first_message = 4096;
    // Shown a valid proof, per source address.
    std::size_t max_connections_per_address = 256;
    // Sessions allocated and not yet expired, per source address and per
    // credential. At the overall or a credential's cap, a session nobody is
    // attached to gives way (of the network holding the most, the oldest)
    // before the allocation is refused.
    std::size_t max_sessions_per_address = 256;
    std::size_t max_sessions_per_credential = 1024;
    // Bytes one direction of a pipe holds at a time; a pipe holds two.
    std::size_t pipe_buffer = 64 * 1024;
    // A session with nobody attached expires after this long.
    std::chrono::milliseconds session_idle{std::chrono::minutes(10)};
    // How long a connection may take to send its next control message, and
    // how long a joined device waits for the other to ask for the pipe.
    std::chrono::milliseconds control_wait{std::chrono::minutes(2)};
    std::chrono::milliseconds sweep_every{std::chrono::seconds(1)};
    // A pipe that carries no byte either way for `pipe_idle` is closed: no
    // transfer is silent that long (its longest wait is 2 minutes). With
    // every pipe in use, a new pipe is shared out per source network: a pipe
    // of a network holding at least two more pipes than the newcomer's gives
    // way to it, one of a network holding about as many only once it has
    // been silent for `pipe_yield_idle`, and one of a network holding fewer
    // never.
    std::chrono::milliseconds pipe_idle{std::chrono::seconds(150)};
    std::chrono::milliseconds pipe_yield_idle{std::chrono::seconds(30)};
    // TCP keepalive on every accepted connection, so one whose device
    // vanished without a word (a parked join above all) is seen gone in
    // idle + interval * count, well within the rejoin window.
    std::chrono::seconds keepalive_idle{15};
    std::chrono::seconds keepalive_interval{5};
    int keepalive_count = 3;
};

struct Stats {
    std::size_t sessions = 0;
    std::size_t connections = 0;
    std::size_t pipes = 0;
    std::uint64_t bytes_piped = 0;
    std::uint64_t refused = 0;
    // Connections that have not shown a valid proof yet.
    std::size_t unauthenticated = 0;
};

// Refusal texts, one place.
inline constexpr const char* kSessionNotFound = "session not found";
inline constexpr const char* kBadProof = "invalid proof";
inline constexpr const char* kSessionLimit = "relay full: session limit reached";
inline constexpr const char* kConnectionLimit = "relay full: connection limit reached";
inline constexpr const char* kPipeLimit = "relay busy: pipe limit reached";
inline constexpr const char* kAddressLimit = "relay full: too many connections from this address";
inline constexpr const char* kAddressSessionLimit =
    "relay full: session limit reached for this address";
inline constexpr const char* kCredentialSessionLimit =
    "relay full: session limit reached for this credential";
inline constexpr const char* kRoleTaken = "role already joined";

// What the server has to say when it starts as configured: a warning when
// it has no credential, since it then serves every request that carries no
// proof. None otherwise.
std::optional<std::string> start_warning(const ServerConfig& config);

// Switches the keepalive of `config` on for an accepted connection.
void keep_alive(asio::ip::tcp::socket& socket, const ServerConfig& config);

// The source network a connection's shares are counted under: "a.b.c.0/24"
// for IPv4 (also when mapped into IPv6), the /64 prefix for IPv6.
std::string network_of(const asio::ip::address& address);

class RelayServer {
  public:
    using Clock = std::chrono::steady_clock;

    RelayServer(asio::io_context& io, asio::ip::tcp::endpoint listen, ServerConfig config);
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    asio::ip::tcp::endpoint local_endpoint() const;
    // Stops accepting and closes every connection; call on the loop's thread
    // or once the loop has stopped.
    void stop();
    // Drops sessions idle since before `now - session_idle` (run periodically;
    // tests call it with a moved clock). Loop thread only.
    void sweep(Clock::time_point now);
    Stats stats() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace crvn::relay_server
