#pragma once
// The relay server on loopback with the real relay client, and raw
// connections for what the client never sends.

#include <crvn/connected/connected.h>
#include <crvn/relay_client/message.h>
#include <crvn/relay_client/relay_client.h>
#include <crvn/session/stream.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "relay_server.h"

namespace crvn::relay_server::relay_testing {

using namespace std::chrono_literals;
using relay_client::NegotiateRequest;
using relay_client::RelayResult;
using relay_client::Role;
using StreamResult = RelayResult<std::unique_ptr<session::Stream>>;
using asio::ip::tcp;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e)
            out.emplace(std::move(v));
        io.stop();
    });
    io.restart();
    io.run();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

struct Relay {
    explicit Relay(ServerConfig config = {.credential = "cred"})
        : server(io, {asio::ip::address_v4::loopback(), 0}, config) {}
    std::string endpoint() const {
        return "127.0.0.1:" + std::to_string(server.local_endpoint().port());
    }

    RelayResult<std::string> allocate(std::string proof = "cred") {
        return run(io, connected::allocate_relay_session(endpoint(), std::move(proof)));
    }
    NegotiateRequest request(const std::string& session, Role role) const {
        NegotiateRequest r;
        r.endpoint = endpoint();
        r.session_id = session;
        r.credential = "cred";
        r.role = role;
        // Closed loopback ports: dialled and refused at once, nothing leaves the host.
        r.candidates = {role == Role::Initiator ? "127.0.0.1:1" : "127.0.0.1:2"};
        r.policy.allow_loopback = true;
        r.timeouts.reply = 2s;
        r.timeouts.pipe_wait = 10s;
        r.timeouts.candidate = 100ms;
        return r;
    }
    // Both roles negotiate at once; both results.
    std::pair<StreamResult, StreamResult> join_both(const std::string& session) {
        auto both = [this, session]() -> asio::awaitable<std::pair<StreamResult, StreamResult>> {
            using namespace asio::experimental::awaitable_operators;
            auto pair = co_await (relay_client::negotiate(request(session, Role::Initiator)) &&
                                  relay_client::negotiate(request(session, Role::Responder)));
            co_return std::pair(std::move(std::get<0>(pair)), std::move(std::get<1>(pair)));
        };
        return run(io, both());
    }

    asio::io_context io;
    RelayServer server;
};

// A raw connection to the relay from `source`, for what the relay client
// never sends.
struct RawPeer {
    static asio::awaitable<RawPeer> dial(const Relay& relay, const char* source = "127.0.0.1") {
        RawPeer peer{tcp::socket(co_await asio::this_coro::executor)};
        peer.socket.open(tcp::v4());
        peer.socket.bind({asio::ip::make_address(source), 0});
        co_await peer.socket.async_connect(relay.server.local_endpoint(), asio::use_awaitable);
        co_return peer;
    }
    // The relay's first message, or none when it closed without one; waits
    // at most `limit`.
    asio::awaitable<std::optional<std::string>> reply(std::chrono::milliseconds limit) {
        session::TcpStream stream(std::move(socket));
        auto got = co_await relay_client::recv_message_within(stream, limit, "reply");
        socket = std::move(stream.socket());
        if (!got) {
            co_return std::nullopt;
        }
        co_return got->value("error", std::string("ok"));
    }
    asio::awaitable<void> send(std::vector<std::uint8_t> bytes) {
        co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
    }
    // One request with the credential "cred" added, and the relay's answer
    // (empty when it closed without one).
    asio::awaitable<nlohmann::json> ask(nlohmann::json request,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        request["proof"] = "cred";
        co_await send(*relay_client::encode_message(request));
        session::TcpStream stream(std::move(socket));
        auto got = co_await relay_client::recv_message_within(stream, limit, "reply");
        socket = std::move(stream.socket());
        co_return got ? *got : nlohmann::json();
    }
    tcp::socket socket;
};

// {"op":"join", ...} (built outside the coroutines: GCC 12 cannot build a
// json from a braced list inside one).
inline nlohmann::json join_request(const std::string& id, const char* role) {
    nlohmann::json out = {{"op", "join"}, {"sessionId", id}, {"role", role}};
    return out;
}

// A raw connection that joined session `id` as initiator and stays, so the
// session is in use.
inline asio::awaitable<RawPeer> hold_session(const Relay& relay, std::string id) {
    auto peer = co_await RawPeer::dial(relay);
    auto join = join_request(id, "initiator");
    co_await peer.ask(std::move(join));
    co_return peer;
}

// hold_session run on the relay's loop; the connection goes into `into`.
inline void hold(Relay& relay, const std::string& id, std::vector<RawPeer>& into) {
    run(relay.io, [&]() -> asio::awaitable<int> {
        into.push_back(co_await hold_session(relay, id));
        co_return 0;
    }());
}

// Waits (on the loop) until `done` holds; for the relay to see what a test
// did on other connections.
template <class Done>
asio::awaitable<int> settle(Done done) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 2000 && !done(); ++i) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(asio::use_awaitable);
    }
    co_return 0;
}

}  // namespace crvn::relay_server::relay_testing
