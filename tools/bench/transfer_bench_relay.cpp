/*
 * Carries a plain TCP transfer through a relay server running in this same process.
 * RelayBridge::start builds a Bridge, whose begin() starts the relay's thread, allocates one
 * session and launches a coroutine for each side on a second thread. The sender then dials
 * sender_port(), and each side negotiates its pipe and splices it with its TCP connection until
 * the transfer ends. Relay and bridges have an io_context and a thread each, which the destructor
 * stops and joins before the members go.
 */
#include "transfer_bench_relay.h"

#include <crvn/connected/connected.h>
#include <crvn/relay_client/relay_client.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "relay_server.h"

namespace crvn::bench {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
const std::string kCredential = "bench-credential";

asio::awaitable<void> copy(session::Stream& from, session::Stream& to) {
    std::vector<std::uint8_t> buf(256 * 1024);
    for (;;) {
        auto n = co_await from.read_some(buf);
        if (!n || !co_await session::write_all(to, std::span(buf.data(), *n))) {
            break;
        }
    }
    // Closing both streams makes the opposite copy's pending read or write end too, so the && in
    // splice can finish. A half-close is therefore not carried over: the end of one direction ends
    // both.
    from.close();
    to.close();
}

// Owns both streams, so they outlive the two copies that hold references to them.
asio::awaitable<void> splice(std::unique_ptr<session::Stream> a,
                             std::unique_ptr<session::Stream> b) {
    using namespace asio::experimental::awaitable_operators;
    co_await (copy(*a, *b) && copy(*b, *a));
}

class Bridge final : public RelayBridge {
  public:
    Bridge()
        : server_(relay_io_, {asio::ip::address_v4::loopback(), 0},
                  relay_server::ServerConfig{.credential = kCredential}),
          acceptor_(bridge_io_, {asio::ip::address_v4::loopback(), 0}) {}
    ~Bridge() override {
        // The work guards keep run() from returning by itself, so a join without these stops would
        // hang. The joinable() tests cover a begin() that failed before the bridge thread existed.
        relay_io_.stop();
        bridge_io_.stop();
        if (relay_thread_.joinable())
            relay_thread_.join();
        if (bridge_thread_.joinable())
            bridge_thread_.join();
    }

    bool begin(std::uint16_t receiver_port, std::string& error) {
        // The relay must already be running here, because the allocation below waits for its
        // answer.
        relay_thread_ = std::thread([this] {
            auto guard = asio::make_work_guard(relay_io_);
            relay_io_.run();
        });
        // The server was bound to port 0, so the port the system picked has to be read back.
        endpoint_ = "127.0.0.1:" + std::to_string(server_.local_endpoint().port());
        auto id = connected::run_on_relay_runtime(
            connected::allocate_relay_session(endpoint_, kCredential));
        if (!id) {
            error = id.error().to_string();
            return false;
        }
        asio::co_spawn(bridge_io_, responder(*id, receiver_port), asio::detached);
        asio::co_spawn(bridge_io_, initiator(*id), asio::detached);
        bridge_thread_ = std::thread([this] {
            auto guard = asio::make_work_guard(bridge_io_);
            bridge_io_.run();
        });
        return true;
    }

    // The acceptor listens from construction on, so a sender may connect before initiator()
    // reaches its accept.
    std::uint16_t sender_port() const override { return acceptor_.local_endpoint().port(); }
    std::uint64_t bytes_piped() const override { return server_.stats().bytes_piped; }

  private:
    relay_client::NegotiateRequest request(const std::string& id, relay_client::Role role) const {
        relay_client::NegotiateRequest r;
        r.endpoint = endpoint_;
        r.session_id = id;
        r.credential = kCredential;
        r.role = role;
        return r;
    }

    asio::awaitable<void> responder(std::string id, std::uint16_t receiver_port) {
        auto pipe = co_await relay_client::negotiate(request(id, relay_client::Role::Responder));
        if (!pipe)
            co_return;
        auto receiver = co_await relay_client::connect_address(
            {asio::ip::address_v4::loopback(), receiver_port}, 10s);
        if (!receiver)
            co_return;
        co_await splice(std::move(*pipe), std::move(*receiver));
    }

    asio::awaitable<void> initiator(std::string id) {
        auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
        socket.set_option(tcp::no_delay(true));
        auto sender = std::make_unique<session::TcpStream>(std::move(socket));
        auto pipe = co_await relay_client::negotiate(request(id, relay_client::Role::Initiator));
        if (!pipe)
            co_return;
        co_await splice(std::move(sender), std::move(*pipe));
    }

    // The contexts are declared ahead of the server and acceptor built on them, and so are
    // destroyed after them.
    asio::io_context relay_io_{1};
    asio::io_context bridge_io_{1};
    relay_server::RelayServer server_;
    tcp::acceptor acceptor_;
    std::string endpoint_;
    std::thread relay_thread_;
    std::thread bridge_thread_;
};

}  // namespace

std::unique_ptr<RelayBridge> RelayBridge::start(std::uint16_t receiver_port, std::string& error) {
    auto bridge = std::make_unique<Bridge>();
    if (!bridge->begin(receiver_port, error)) {
        return nullptr;
    }
    return bridge;
}

}  // namespace crvn::bench
