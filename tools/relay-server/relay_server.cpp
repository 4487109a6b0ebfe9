#include "relay_server.h"

#include <crvn/common/with_timeout.h>
#include <crvn/relay_client/message.h>
#include <crvn/session/stream.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <unordered_map>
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
    // Who allocated it, for the per-address and per-credential caps.
    std::string owner_address;
    std::size_t owner_credential = 0;
};

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(const std::string& text) {
    Digest out{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

// Counts per key that drop the key at zero, so the maps hold only live keys.
struct Tally {
    std::unordered_map<std::string, std::size_t> counts;
    std::size_t of(const std::string& key) const {
        const auto it = counts.find(key);
        return it == counts.end() ? 0 : it->second;
    }
    void add(const std::string& key) { ++counts[key]; }
    void remove(const std::string& key) {
        if (auto it = counts.find(key); it != counts.end() && --it->second == 0) {
            counts.erase(it);
        }
    }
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
    Conn(tcp::socket s, std::string from)
        : stream(std::move(s)), wake(stream.socket().get_executor()), address(std::move(from)) {}
    session::TcpStream stream;
    asio::steady_timer wake;  // a joined device parks here until its pipe opens
    bool paired = false;
    // Set by the partner that opens the pipe; fires when the pipe has ended.
    std::shared_ptr<PipeEnd> pipe_done;
    std::string address;  // the source address, for its caps
    // Which credential it showed; none until its first valid request.
    std::optional<std::size_t> credential;
};

// One request: a length prefix and a body of at most `max_len` bytes, both
// within `limit`. Nothing is allocated for a body over `max_len`.
asio::awaitable<relay_client::RelayResult<json>> recv_bounded(session::Stream& stream,
                                                              std::chrono::milliseconds limit,
                                                              std::size_t max_len) {
    using relay_client::RelayError;
    auto read = [&stream, max_len]() -> asio::awaitable<relay_client::RelayResult<json>> {
        std::array<std::uint8_t, relay_client::kLengthPrefixLen> prefix{};
        auto got = co_await session::read_exact(stream, prefix);
        if (!got) {
            co_return std::unexpected(RelayError::io(got.error().to_string()));
        }
        auto n = relay_client::decode_length(prefix);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        if (*n > max_len) {
            co_return std::unexpected(RelayError::frame_too_large());
        }
        std::vector<std::uint8_t> body(*n);
        got = co_await session::read_exact(stream, body);
        if (!got) {
            co_return std::unexpected(RelayError::io(got.error().to_string()));
        }
        co_return relay_client::decode_body(body);
    };
    auto bounded = co_await with_timeout(limit, read());
    if (!bounded) {
        co_return std::unexpected(RelayError::timeout("timed out waiting for request after " +
                                                      std::to_string(limit.count()) + " ms"));
    }
    co_return std::move(*bounded);
}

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
        : acceptor(io, listen), sweeper(io), config(std::move(cfg)) {
        credential_digests.push_back(digest_of(config.credential));
        for (const auto& more : config.more_credentials) {
            credential_digests.push_back(digest_of(more));
        }
    }

    tcp::acceptor acceptor;
    asio::steady_timer sweeper;
    ServerConfig config;
    std::map<std::string, Session> sessions;
    std::vector<std::weak_ptr<Conn>> open;  // for stop()
    bool stopped = false;
    std::vector<Digest> credential_digests;
    // Loop thread only.
    Tally unauthenticated_from;
    Tally connections_from;
    Tally sessions_from;
    std::unordered_map<std::size_t, std::size_t> sessions_of_credential;
    std::atomic<std::size_t> n_unauthenticated{0};

    std::atomic<std::size_t> n_sessions{0};
    std::atomic<std::size_t> n_connections{0};
    std::atomic<std::size_t> n_pipes{0};
    std::atomic<std::uint64_t> bytes_piped{0};
    std::atomic<std::uint64_t> refused{0};

    // The credential the proof is, compared in constant time: digests of one
    // length, every credential looked at, so neither the length nor which
    // one matched shows in the time taken.
    std::optional<std::size_t> credential_of(const std::string& proof) const {
        const Digest given = digest_of(proof);
        std::optional<std::size_t> found;
        for (std::size_t i = 0; i < credential_digests.size(); ++i) {
            const bool same =
                CRYPTO_memcmp(given.data(), credential_digests[i].data(), given.size()) == 0;
            if (same && !found) {
                found = i;
            }
        }
        return found;
    }

    std::map<std::string, Session>::iterator erase_session(
        std::map<std::string, Session>::iterator it) {
        sessions_from.remove(it->second.owner_address);
        if (auto owner = sessions_of_credential.find(it->second.owner_credential);
            owner != sessions_of_credential.end() && --owner->second == 0) {
            sessions_of_credential.erase(owner);
        }
        return sessions.erase(it);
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
            const auto remote = socket.remote_endpoint(ec);
            std::string from = ec ? std::string() : remote.address().to_string();
            auto conn = std::make_shared<Conn>(std::move(socket), std::move(from));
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
                it = erase_session(it);
            } else {
                ++it;
            }
        }
        n_sessions.store(sessions.size(), std::memory_order_relaxed);
        std::erase_if(open, [](const std::weak_ptr<Conn>& c) { return c.expired(); });
    }

    asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
        auto self = shared_from_this();
        // Until its first valid request a connection counts only here, for a
        // few seconds at most: it holds no place among the connections of
        // the devices that did show a proof.
        if (n_unauthenticated >= config.max_unauthenticated ||
            unauthenticated_from.of(conn->address) >= config.max_unauthenticated_per_address) {
            co_await refuse(*conn, std::string(n_unauthenticated >= config.max_unauthenticated
                                                   ? kConnectionLimit
                                                   : kAddressLimit));
            conn->stream.close();
            co_return;
        }
        ++n_unauthenticated;
        unauthenticated_from.add(conn->address);
        open.push_back(conn);
        struct Count {
            State& s;
            Conn& conn;
            bool authenticated = false;
            ~Count() {
                if (authenticated) {
                    s.n_connections.fetch_sub(1, std::memory_order_relaxed);
                    s.connections_from.remove(conn.address);
                } else {
                    --s.n_unauthenticated;
                    s.unauthenticated_from.remove(conn.address);
                }
            }
        } count{*this, *conn};

        std::string joined_session;
        bool joined_initiator = false;
        while (!stopped) {
            auto message = co_await recv_bounded(
                conn->stream, conn->credential ? config.control_wait : config.auth_wait,
                conn->credential ? relay_client::kMaxMessageLen : config.max_first_message);
            if (!message) {
                if (message.error().kind != relay_client::RelayError::Kind::Io) {
                    co_await refuse(*conn, message.error().to_string());
                }
                break;
            }
            const std::string op = member(*message, "op");
            const auto credential = credential_of(member(*message, "proof"));
            if (!credential) {
                co_await refuse(*conn, std::string(kBadProof));
                break;
            }
            if (!conn->credential) {
                if (n_connections.load(std::memory_order_relaxed) >= config.max_connections ||
                    connections_from.of(conn->address) >= config.max_connections_per_address) {
                    co_await refuse(*conn,
                                    std::string(n_connections.load() >= config.max_connections
                                                    ? kConnectionLimit
                                                    : kAddressLimit));
                    break;
                }
                --n_unauthenticated;
                unauthenticated_from.remove(conn->address);
                n_connections.fetch_add(1, std::memory_order_relaxed);
                connections_from.add(conn->address);
                count.authenticated = true;
                conn->credential = *credential;
            }
            if (op == "allocate") {
                const char* full = nullptr;
                if (sessions.size() >= config.max_sessions) {
                    full = kSessionLimit;
                } else if (sessions_from.of(conn->address) >= config.max_sessions_per_address) {
                    full = kAddressSessionLimit;
                } else if (sessions_of_credential[*conn->credential] >=
                           config.max_sessions_per_credential) {
                    full = kCredentialSessionLimit;
                }
                if (full) {
                    co_await refuse(*conn, std::string(full));
                    break;
                }
                std::string id = new_session_id();
                Session& made = sessions[id];
                made.last_active = Clock::now();
                made.owner_address = conn->address;
                made.owner_credential = *conn->credential;
                sessions_from.add(conn->address);
                ++sessions_of_credential[*conn->credential];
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
                // A role belongs to the connection that joined it for as long
                // as that connection lasts; a device that lost it joins again
                // once the relay has seen it go.
                if (auto held = slot.conn.lock();
                    held && held != conn && held->stream.socket().is_open()) {
                    co_await refuse(*conn, std::string(kRoleTaken));
                    break;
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
            using namespace asio::experimental::awaitable_operators;
            mine.wants_pipe = true;
            conn->wake.expires_after(config.control_wait);
            std::error_code ec;
            std::error_code gone_ec;
            // Parked, the device must stay silent: the connection becoming
            // readable means it went away (or broke the protocol), and its
            // role is free at once for its next join.
            auto parked = co_await (
                conn->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec)) ||
                conn->stream.socket().async_wait(
                    tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, gone_ec)));
            if (parked.index() == 1 && !conn->paired) {
                ec = asio::error::eof;
            }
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

std::optional<std::string> start_warning(const ServerConfig& config) {
    if (!config.credential.empty()) {
        return std::nullopt;
    }
    return std::string(
        "warning: no credential set (CRVN_RELAY_CREDENTIAL or --credential-file): this relay "
        "serves anyone who sends no proof");
}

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
    return Stats{state_->n_sessions.load(), state_->n_connections.load(),
                 state_->n_pipes.load(),    state_->bytes_piped.load(),
                 state_->refused.load(),    state_->n_unauthenticated.load()};
}

}  // namespace crvn::relay_server
