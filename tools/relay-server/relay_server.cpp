#include "relay_server.h"

#include <crvn/relay_client/message.h>
#include <crvn/session/stream.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

namespace crvn::relay_server {
namespace {

using asio::ip::tcp;
using nlohmann::json;

struct Conn;

struct Slot {
    std::weak_ptr<Conn> conn;
    std::vector<std::string> candidates;
    bool wants_pipe = false;
};

struct Session {
    Slot initiator;
    Slot responder;
    bool piping = false;
    RelayServer::Clock::time_point last_active;
};

// Fires once when a pipe has ended; waiters that come late see `ended`.
struct PipeEnd {
    explicit PipeEnd(const asio::any_io_executor& ex) : timer(ex) {
        timer.expires_at(asio::steady_timer::time_point::max());
    }
    void finish() {
        ended = true;
        timer.cancel();
    }
    asio::awaitable<void> wait() {
        if (!ended) {
            std::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
    asio::steady_timer timer;
    bool ended = false;
};

struct Conn {
    explicit Conn(tcp::socket s) : stream(std::move(s)), wake(stream.socket().get_executor()) {}
    session::TcpStream stream;
    asio::steady_timer wake;  // a joined device parks here until its pipe opens
    bool paired = false;
    // Set by the partner that opens the pipe; fires when the pipe has ended.
    std::shared_ptr<PipeEnd> pipe_done;
};

std::string new_session_id() {
    unsigned char raw[16];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        std::abort();
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

std::string member(const json& value, const char* name) {
    if (!value.is_object()) {
        return {};
    }
    const auto it = value.find(name);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool live(const Slot& slot) {
    auto conn = slot.conn.lock();
    return conn && conn->stream.socket().is_open();
}

}  // namespace

struct RelayServer::State : std::enable_shared_from_this<RelayServer::State> {
    State(asio::io_context& io, tcp::endpoint listen, ServerConfig cfg)
        : acceptor(io, listen), sweeper(io), config(std::move(cfg)) {}

    tcp::acceptor acceptor;
    asio::steady_timer sweeper;
    ServerConfig config;
    std::map<std::string, Session> sessions;
    std::vector<std::weak_ptr<Conn>> open;  // for stop()
    bool stopped = false;

    std::atomic<std::size_t> n_sessions{0};
    std::atomic<std::size_t> n_connections{0};
    std::atomic<std::size_t> n_pipes{0};
    std::atomic<std::uint64_t> bytes_piped{0};
    std::atomic<std::uint64_t> refused{0};

    bool proof_ok(const std::string& proof) const {
        return proof.size() == config.credential.size() &&
               CRYPTO_memcmp(proof.data(), config.credential.data(), proof.size()) == 0;
    }

    asio::awaitable<bool> reply(Conn& conn, json message) {
        auto sent = co_await relay_client::send_message(conn.stream, message);
        co_return sent.has_value();
    }

    asio::awaitable<bool> refuse(Conn& conn, std::string why) {
        refused.fetch_add(1, std::memory_order_relaxed);
        json message = {{"ok", false}, {"error", std::move(why)}};
        co_return co_await reply(conn, std::move(message));
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            std::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (stopped || ec == asio::error::operation_aborted) {
                    co_return;
                }
                continue;  // e.g. out of descriptors for a moment
            }
            std::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto conn = std::make_shared<Conn>(std::move(socket));
            asio::co_spawn(acceptor.get_executor(), serve(conn), asio::detached);
        }
    }

    asio::awaitable<void> sweep_loop() {
        auto self = shared_from_this();
        while (!stopped) {
            sweeper.expires_after(config.sweep_every);
            std::error_code ec;
            co_await sweeper.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (stopped) {
                co_return;
            }
            sweep(Clock::now());
        }
    }

    void sweep(Clock::time_point now) {
        for (auto it = sessions.begin(); it != sessions.end();) {
            const Session& s = it->second;
            const bool attached = s.piping || live(s.initiator) || live(s.responder);
            if (!attached && now - s.last_active > config.session_idle) {
                it = sessions.erase(it);
            } else {
                ++it;
            }
        }
        n_sessions.store(sessions.size(), std::memory_order_relaxed);
        std::erase_if(open, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
    }

    asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
        auto self = shared_from_this();
        if (n_connections.load(std::memory_order_relaxed) >= config.max_connections) {
            co_await refuse(*conn, std::string(kConnectionLimit));
            conn->stream.close();
            co_return;
        }
        n_connections.fetch_add(1, std::memory_order_relaxed);
        open.push_back(conn);
        struct Count {
            State& s;
            ~Count() { s.n_connections.fetch_sub(1, std::memory_order_relaxed); }
        } count{*this};

        std::string joined_session;
        bool joined_initiator = false;
        while (!stopped) {
            auto message = co_await relay_client::recv_message_within(
                conn->stream, config.control_wait, "request");
            if (!message) {
                if (message.error().kind != relay_client::RelayError::Kind::Io) {
                    co_await refuse(*conn, message.error().to_string());
                }
                break;
            }
            const std::string op = member(*message, "op");
            if (!proof_ok(member(*message, "proof"))) {
                co_await refuse(*conn, std::string(kBadProof));
                break;
            }
            if (op == "allocate") {
                if (sessions.size() >= config.max_sessions) {
                    co_await refuse(*conn, std::string(kSessionLimit));
                    break;
                }
                std::string id = new_session_id();
                sessions[id].last_active = Clock::now();
                n_sessions.store(sessions.size(), std::memory_order_relaxed);
                json ok = {{"ok", true}, {"sessionId", id}};
                if (!co_await reply(*conn, std::move(ok))) {
                    break;
                }
            } else if (op == "join") {
                const std::string id = member(*message, "sessionId");
                const std::string role = member(*message, "role");
                auto it = sessions.find(id);
                if (it == sessions.end()) {
                    co_await refuse(*conn, std::string(kSessionNotFound));
                    break;
                }
                if (role != "initiator" && role != "responder") {
                    co_await refuse(*conn, std::string("invalid role"));
                    break;
                }
                if (it->second.piping) {
                    co_await refuse(*conn, std::string("session busy: pipe in use"));
                    break;
                }
                Slot& slot = role == "initiator" ? it->second.initiator : it->second.responder;
                // Rejoin: a newer join of the same role replaces the older connection.
                if (auto old = slot.conn.lock(); old && old != conn) {
                    old->stream.close();
                    old->wake.cancel();
                }
                slot = Slot{conn, relay_client::string_elements(*message, "candidates"), false};
                it->second.last_active = Clock::now();
                joined_session = id;
                joined_initiator = role == "initiator";
                json ok = {{"ok", true}};
                if (!co_await reply(*conn, std::move(ok))) {
                    break;
                }
            } else if (op == "pipe") {
                const std::string id = member(*message, "sessionId");
                auto it = sessions.find(id);
                if (it == sessions.end()) {
                    co_await refuse(*conn, std::string(kSessionNotFound));
                    break;
                }
                if (id != joined_session) {
                    co_await refuse(*conn, std::string("join the session first"));
                    break;
                }
                co_await open_pipe(conn, id, joined_initiator);
                co_return;
            } else {
                co_await refuse(*conn, std::string("unknown op"));
                break;
            }
        }
        conn->stream.close();
    }

    asio::awaitable<void> open_pipe(std::shared_ptr<Conn> conn, std::string id, bool initiator) {
        if (n_pipes.load(std::memory_order_relaxed) >= config.max_pipes) {
            co_await refuse(*conn, std::string(kPipeLimit));
            conn->stream.close();
            co_return;
        }
        auto it = sessions.find(id);
        Session& s = it->second;
        Slot& mine = initiator ? s.initiator : s.responder;
        Slot& other = initiator ? s.responder : s.initiator;
        if (mine.conn.lock() != conn) {
            co_await refuse(*conn, std::string("replaced by a newer join"));
            conn->stream.close();
            co_return;
        }
        auto peer = other.conn.lock();
        if (!(peer && other.wants_pipe && peer->stream.socket().is_open())) {
            mine.wants_pipe = true;
            conn->wake.expires_after(config.control_wait);
            std::error_code ec;
            co_await conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (!conn->paired) {
                // Timed out, replaced or stopped: the slot is free again.
                auto again = sessions.find(id);
                if (again != sessions.end()) {
                    Slot& slot = initiator ? again->second.initiator : again->second.responder;
                    if (slot.conn.lock() == conn) {
                        slot = Slot{};
                    }
                    again->second.last_active = Clock::now();
                }
                if (!ec && conn->stream.socket().is_open()) {
                    co_await refuse(*conn, std::string("pipe wait timed out"));
                }
                conn->stream.close();
            }
            // The partner's coroutine runs the pipe; this connection stays
            // counted until it ends.
            auto done = conn->pipe_done;
            if (done) {
                co_await done->wait();
            }
            co_return;
        }
        const json ready = {{"ok", true}, {"status", "pipe"}};
        const json to_me = {{"op", "peers"}, {"peerCandidates", other.candidates}};
        const json to_peer = {{"op", "peers"}, {"peerCandidates", mine.candidates}};
        auto done = std::make_shared<PipeEnd>(conn->wake.get_executor());
        peer->pipe_done = done;
        peer->paired = true;
        peer->wake.cancel();
        s.piping = true;
        mine = Slot{};
        other = Slot{};
        n_pipes.fetch_add(1, std::memory_order_relaxed);
        bool ok = co_await reply(*conn, ready);
        ok = ok && co_await reply(*conn, to_me);
        ok = ok && co_await reply(*peer, ready);
        ok = ok && co_await reply(*peer, to_peer);
        if (ok) {
            auto running = std::make_shared<int>(2);
            asio::co_spawn(conn->wake.get_executor(), pump(conn, peer, running, done),
                           asio::detached);
            asio::co_spawn(conn->wake.get_executor(), pump(peer, conn, running, done),
                           asio::detached);
            co_await done->wait();
        } else {
            done->finish();
        }
        conn->stream.close();
        peer->stream.close();
        n_pipes.fetch_sub(1, std::memory_order_relaxed);
        if (auto again = sessions.find(id); again != sessions.end()) {
            again->second.piping = false;
            again->second.last_active = Clock::now();
        }
    }

    // One direction of a pipe: one buffer, read then write, so a slow reader
    // holds back its writer instead of filling memory.
    asio::awaitable<void> pump(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to,
                               std::shared_ptr<int> running, std::shared_ptr<PipeEnd> done) {
        auto self = shared_from_this();
        std::vector<std::uint8_t> buf(config.pipe_buffer);
        bool clean_end = false;
        for (;;) {
            std::error_code ec;
            const std::size_t n = co_await from->stream.socket().async_read_some(
                asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                clean_end = ec == asio::error::eof;
                break;
            }
            co_await asio::async_write(to->stream.socket(), asio::buffer(buf.data(), n),
                                       asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                break;
            }
            bytes_piped.fetch_add(n, std::memory_order_relaxed);
        }
        std::error_code ignored;
        if (clean_end) {
            // Pass the half-close on; the other direction may still be talking.
            to->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        } else {
            from->stream.close();
            to->stream.close();
        }
        if (--*running == 0) {
            done->finish();
        }
    }
};

RelayServer::RelayServer(asio::io_context& io, tcp::endpoint listen, ServerConfig config)
    : state_(std::make_shared<State>(io, listen, std::move(config))) {
    asio::co_spawn(io, state_->accept_loop(), asio::detached);
    asio::co_spawn(io, state_->sweep_loop(), asio::detached);
}

RelayServer::~RelayServer() {
    stop();
}

tcp::endpoint RelayServer::local_endpoint() const {
    return state_->acceptor.local_endpoint();
}

void RelayServer::stop() {
    if (state_->stopped) {
        return;
    }
    state_->stopped = true;
    std::error_code ignored;
    state_->acceptor.close(ignored);
    state_->sweeper.cancel();
    for (auto& weak : state_->open) {
        if (auto conn = weak.lock()) {
            conn->stream.close();
            conn->wake.cancel();
        }
    }
}

void RelayServer::sweep(Clock::time_point now) {
    state_->sweep(now);
}

Stats RelayServer::stats() const {
    return Stats{state_->n_sessions.load(), state_->n_connections.load(), state_->n_pipes.load(),
                 state_->bytes_piped.load(), state_->refused.load()};
}

}  // namespace crvn::relay_server
